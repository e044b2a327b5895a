#pragma once
// Gives the memory that large requests freed back to the system. glibc keeps freed blocks in
// its per-thread arenas for reuse, so a process that once parsed a large catalogue or order
// book stays that large; malloc_trim returns the free pages of every arena. Two triggers:
// after requests, at most once a second, when the arenas hold much free memory; and after a
// quiet spell that followed activity.
#include <cstddef>

namespace tovrane::web {

class Router;

// Free memory held by the allocator above which a request's end trims (bytes).
inline constexpr std::size_t kTrimFreeBytes = 32u << 20;
// Blocks of this size and more are mapped on their own and unmapped when freed. glibc
// otherwise raises the bound to the largest block freed so far (up to 32 MB), after which a
// request's large buffers (an order book's file text, a 2 MB home page) are carved from the
// arenas, where the small blocks that outlive them pin their pages and no trim returns them.
inline constexpr std::size_t kMapOwnBytes = 4u << 20;
// Arenas the allocator may make: by default eight per core, one for each request thread of a
// busy moment, each keeping its own free and pinned pages afterwards.
inline constexpr int kMaxArenas = 8;
// Seconds without requests after which the idle trim runs (once per quiet spell).
inline constexpr double kIdleTrimSeconds = 10.0;

// Fixes the mapping bound, adds the after-request hook and starts the background trimmer
// (once).
void install_memory_release(Router& router);
void stop_memory_release();
// Trims now; the bytes the allocator held free before (0 where it cannot tell).
std::size_t release_free_memory();
// Fixes the mapping bound and the number of arenas (above) for the whole process; the web
// application does it when it installs the release, other roles at their start.
void bound_allocator();

}  // namespace tovrane::web
