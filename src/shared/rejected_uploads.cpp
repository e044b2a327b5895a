/*
 * Lists, prunes and deletes files in one folder. Pruning relies on the listing's oldest-first
 * order, while deletion by name checks each name itself. File system errors are absorbed: an
 * affected file is skipped or left uncounted.
 */
#include "shared/rejected_uploads.h"

#include <algorithm>
#include <chrono>

namespace tovrane::shared {

namespace fs = std::filesystem;

namespace {

// The file clock may have another epoch than the system clock, so the time is carried over as an
// offset from now: a file 90 seconds old becomes system time minus 90 seconds.
double epoch_of(fs::file_time_type t) {
  const auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      t - fs::file_time_type::clock::now() + std::chrono::system_clock::now());
  return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

}  // namespace

std::vector<RejectedFile> list_rejected(const fs::path& dir) {
  std::vector<RejectedFile> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    RejectedFile f;
    f.name = it->path().filename().string();
    const auto size = it->file_size(fec);
    if (fec) continue;
    f.bytes = static_cast<long long>(size);
    const auto when = it->last_write_time(fec);
    // An unreadable time becomes 0, which sorts the file first.
    f.rejected_at = fec ? 0 : epoch_of(when);
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(), [](const RejectedFile& a, const RejectedFile& b) {
    return a.rejected_at != b.rejected_at ? a.rejected_at < b.rejected_at : a.name < b.name;
  });
  return out;
}

long long prune_rejected(const fs::path& dir, double now, long long keep_seconds, long long max_bytes) {
  auto files = list_rejected(dir);
  long long total = 0;
  for (const auto& f : files) total += f.bytes;
  long long removed = 0;
  for (const auto& f : files) {  // oldest first
    // Stops at the first file that is young enough once the total fits, as later ones are no
    // older. With sizes 4, 3 and 2, all recent, and a limit of 5, only the first goes.
    if (now - f.rejected_at <= static_cast<double>(keep_seconds) && total <= max_bytes) break;
    std::error_code ec;
    if (fs::remove(dir / f.name, ec)) {
      removed += f.bytes;
      total -= f.bytes;
    }
  }
  return removed;
}

std::vector<std::string> remove_rejected(const fs::path& dir, const std::vector<std::string>& names, long long& bytes) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    const fs::path p(name);
    // "a/b" differs from its last component and is skipped; the dot names equal theirs, so they
    // are tested separately.
    if (name.empty() || p.filename() != p || name == "." || name == "..") continue;
    std::error_code ec;
    const auto target = dir / p;
    // symlink_status does not follow links, so a link is skipped.
    if (!fs::is_regular_file(fs::symlink_status(target, ec))) continue;
    const auto size = fs::file_size(target, ec);
    if (!ec && fs::remove(target, ec)) {
      bytes += static_cast<long long>(size);
      out.push_back(name);
    }
  }
  return out;
}

}  // namespace tovrane::shared
