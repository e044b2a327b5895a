#pragma once
// Artwork the drop worker set aside as unusable (unreadable, or past the size limits) waits in
// the rejected/ folder of the account's archive. It counts against the account's upload
// storage, is kept at most kRejectedKeepDays after it was set aside and at most
// kRejectedMaxBytes all together (the oldest go first), and the artist can list and delete it.
#include <filesystem>
#include <string>
#include <vector>

namespace tovrane::shared {

inline constexpr const char* kRejectedFolder = "rejected";
inline constexpr long long kRejectedKeepDays = 7;
inline constexpr long long kRejectedMaxBytes = 2LL * 1024 * 1024 * 1024;

struct RejectedFile {
  std::string name;
  long long bytes = 0;
  double rejected_at = 0;  // epoch seconds: when it was set aside (the file's modification time)
};

// The regular files of the folder, oldest first; none when it does not exist.
std::vector<RejectedFile> list_rejected(const std::filesystem::path& dir);
// Removes the files set aside more than `keep_seconds` before `now`, then the oldest until the
// rest take at most `max_bytes`. Returns the bytes removed.
long long prune_rejected(const std::filesystem::path& dir, double now,
                         long long keep_seconds = kRejectedKeepDays * 86400, long long max_bytes = kRejectedMaxBytes);
// Removes the named files of the folder (a name is a plain file name; anything else names
// nothing). Returns the names removed and adds their bytes to `bytes`.
std::vector<std::string> remove_rejected(const std::filesystem::path& dir, const std::vector<std::string>& names,
                                         long long& bytes);

}  // namespace tovrane::shared
