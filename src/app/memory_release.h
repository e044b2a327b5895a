#pragma once
// Gives the memory that large requests freed back to the system. glibc keeps freed blocks in
// its per-thread arenas for reuse, so a process that once parsed a large catalogue or order
// book stays that large; malloc_trim returns the free pages of every arena. Two triggers:
// after requests, at most once a second, when the arenas hold much free memory; and after a
// quiet spell that followed activity.
#include <cstddef>

namespace tovrane::app {

class Router;

// Free memory held by the allocator above which a request's end trims (bytes).
inline constexpr std::size_t kTrimFreeBytes = 32u << 20;
// Seconds without requests after which the idle trim runs (once per quiet spell).
inline constexpr double kIdleTrimSeconds = 10.0;

// Adds the after-request hook and starts the background trimmer (once).
void install_memory_release(Router& router);
void stop_memory_release();
// Trims now; the bytes the allocator held free before (0 where it cannot tell).
std::size_t release_free_memory();

}  // namespace tovrane::app
