#pragma once
// A fingerprint of a file's bytes: XXH3-128, read in large blocks straight from the file (never
// whole in memory), so a 600 MB master costs about what reading it costs. For telling one
// artwork file from another, not for security (anyone can make two files with one fingerprint).
#include <filesystem>
#include <optional>
#include <string>

namespace tovrane::shared {

// The XXH3-128 of the file's bytes as 32 lower-case hex digits (the high 64 bits first), or
// nothing when the file cannot be opened or read to its end.
std::optional<std::string> file_content_hash(const std::filesystem::path& path);
// The same of a file already open for reading, read from its start (the descriptor's offset is
// left alone and it stays open): a file opened before it is moved or renamed is still read.
std::optional<std::string> file_content_hash(int fd);

}  // namespace tovrane::shared
