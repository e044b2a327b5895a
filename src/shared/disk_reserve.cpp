#include "shared/disk_reserve.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::shared {

namespace fs = std::filesystem;

namespace {

constexpr long long kMiB = 1024 * 1024;
// A writer that goes on taking bytes has the volume asked again after this many, so the writes
// of other processes (the drop worker, a second upload elsewhere) are seen while it streams.
constexpr long long kAskAgainBytes = 1 * kMiB;
// How old the figures data_volume_space answers with may be.
constexpr auto kFiguresMaxAge = std::chrono::seconds(1);

fs::path nearest_existing(const fs::path& folder) {
  std::error_code ec;
  fs::path p = fs::absolute(folder, ec);
  if (ec) p = folder;
  while (!p.empty()) {
    if (fs::exists(p, ec)) return p;
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  return fs::path("/");
}

std::string probe_file() { return text::trim(env_or("TOVRANE_DISK_PROBE_FILE")); }

long long reserve_for(long long size_bytes) {
  if (auto mb = parse_int(text::trim(env_or("TOVRANE_DISK_RESERVE_MB"))); mb && *mb >= 0) return *mb * kMiB;
  return std::min(kDefaultDiskReserveMb * kMiB, size_bytes / 10);
}

// The volume's own figures (or the probe file's), without this process's bookkeeping.
VolumeSpace ask_volume(const fs::path& folder) {
  VolumeSpace s;
  if (const auto fake = probe_file(); !fake.empty()) {
    long long free_bytes = 0, size_bytes = 0;
    const auto text = read_text_file(fake);
    if (text && std::sscanf(text->c_str(), "%lld %lld", &free_bytes, &size_bytes) == 2 && free_bytes >= 0 &&
        size_bytes > 0) {
      s.known = true;
      s.free_bytes = free_bytes;
      s.size_bytes = size_bytes;
    }
  } else {
    struct statvfs v {};
    if (::statvfs(folder.c_str(), &v) == 0 && v.f_frsize > 0) {
      s.known = true;
      s.free_bytes = static_cast<long long>(v.f_bavail) * static_cast<long long>(v.f_frsize);
      s.size_bytes = static_cast<long long>(v.f_blocks) * static_cast<long long>(v.f_frsize);
    }
  }
  if (s.known) s.reserve_bytes = reserve_for(s.size_bytes);
  return s;
}

}  // namespace

struct VolumeClaim::Volume {
  std::mutex mu;
  fs::path folder;            // a folder on the volume, to ask it
  VolumeSpace asked;          // as last asked
  long long taken_since = 0;  // bytes this process took there since (not yet in `asked`)
  long long since_ask = 0;    // bytes taken since the last ask, to know when to ask again
  int open = 0;               // claims open now
  std::chrono::steady_clock::time_point asked_at{};
  bool stale = true;  // a write there failed for room, or a take was refused, since the last ask

  // What space() gives and whether it must be asked again, for readers that take no lock
  // (data_volume_space): written by publish() after every change made under `mu`, between two
  // steps of `seq`, which is odd while they are written.
  std::atomic<unsigned> seq{0};
  std::atomic<bool> seen_known{false}, seen_stale{true};
  std::atomic<long long> seen_free{0}, seen_size{0}, seen_reserve{0};
  std::atomic<std::chrono::steady_clock::rep> seen_asked_at{0};

  // Asks the volume again. Its figures already count what was written before; with a probe file
  // the same figures mean nothing was seen to change, and what was taken stays counted.
  void ask_again() {
    asked_at = std::chrono::steady_clock::now();
    stale = false;
    auto now = ask_volume(folder);
    const bool same = !probe_file().empty() && now.known == asked.known && now.free_bytes == asked.free_bytes &&
                      now.size_bytes == asked.size_bytes;
    if (!same) taken_since = 0;
    asked = now;
    since_ask = 0;
    publish();
  }
  VolumeSpace space() const {
    VolumeSpace s = asked;
    s.free_bytes = std::max(0LL, s.free_bytes - taken_since);
    return s;
  }
  // Under `mu`, after a change.
  void publish() {
    const auto s = space();
    const auto n = seq.load(std::memory_order_relaxed);
    seq.store(n + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    seen_known.store(s.known, std::memory_order_relaxed);
    seen_stale.store(stale, std::memory_order_relaxed);
    seen_free.store(s.free_bytes, std::memory_order_relaxed);
    seen_size.store(s.size_bytes, std::memory_order_relaxed);
    seen_reserve.store(s.reserve_bytes, std::memory_order_relaxed);
    seen_asked_at.store(asked_at.time_since_epoch().count(), std::memory_order_relaxed);
    seq.store(n + 2, std::memory_order_release);
  }
  // Without the lock: space() as last published, when it was asked less than
  // kFiguresMaxAge before `now` and nothing since has it asked again; else nothing.
  std::optional<VolumeSpace> recent_space(std::chrono::steady_clock::time_point now) const {
    const auto before = seq.load(std::memory_order_acquire);
    if (before & 1) return std::nullopt;
    VolumeSpace s;
    s.known = seen_known.load(std::memory_order_relaxed);
    s.free_bytes = seen_free.load(std::memory_order_relaxed);
    s.size_bytes = seen_size.load(std::memory_order_relaxed);
    s.reserve_bytes = seen_reserve.load(std::memory_order_relaxed);
    const bool ask = seen_stale.load(std::memory_order_relaxed);
    const std::chrono::steady_clock::time_point at{
        std::chrono::steady_clock::duration{seen_asked_at.load(std::memory_order_relaxed)}};
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq.load(std::memory_order_relaxed) != before || ask || now - at >= kFiguresMaxAge) return std::nullopt;
    return s;
  }
};

namespace {

std::mutex g_volumes_mu;

// One record per volume of this process: by device, or the probe file standing for one.
std::shared_ptr<VolumeClaim::Volume> volume_of(const fs::path& folder) {
  const auto where = nearest_existing(folder);
  std::string key = probe_file();
  if (key.empty()) {
    struct stat st {};
    key = ::stat(where.c_str(), &st) == 0 ? "dev:" + std::to_string(static_cast<unsigned long long>(st.st_dev))
                                          : "path:" + where.string();
  }
  static std::map<std::string, std::shared_ptr<VolumeClaim::Volume>> volumes;
  std::lock_guard lock(g_volumes_mu);
  auto& v = volumes[key];
  if (!v) v = std::make_shared<VolumeClaim::Volume>();
  std::lock_guard vlock(v->mu);
  v->folder = where;
  return v;
}

std::string megabytes(long long bytes) {
  char text[48];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / static_cast<double>(kMiB));
  return text;
}

}  // namespace

VolumeSpace volume_space(const fs::path& folder) {
  auto v = volume_of(folder);
  std::lock_guard lock(v->mu);
  v->ask_again();
  return v->space();
}

VolumeSpace data_volume_space() {
  const auto now = std::chrono::steady_clock::now();
  // Where the data folder lies is looked up again as seldom as the volume's figures. Records of
  // volumes are never freed while the process runs, so the one found may be read without a lock.
  static std::atomic<VolumeClaim::Volume*> found{nullptr};
  static std::atomic<std::chrono::steady_clock::rep> found_until{0};
  // A poll within the second reads the figures the last asking published, taking no lock.
  if (auto* seen = found.load(std::memory_order_acquire);
      seen && now.time_since_epoch().count() < found_until.load(std::memory_order_relaxed)) {
    if (auto s = seen->recent_space(now)) return *s;
  }
  std::shared_ptr<VolumeClaim::Volume> v;
  {
    static std::mutex mu;
    static std::shared_ptr<VolumeClaim::Volume> known;
    static std::chrono::steady_clock::time_point known_at;
    std::lock_guard lock(mu);
    if (!known || now - known_at >= kFiguresMaxAge) {
      known = volume_of(get_app_dir());
      known_at = now;
      found.store(known.get(), std::memory_order_release);
      found_until.store((now + kFiguresMaxAge).time_since_epoch().count(), std::memory_order_relaxed);
    }
    v = known;
  }
  std::lock_guard lock(v->mu);
  if (v->stale || now - v->asked_at >= kFiguresMaxAge) v->ask_again();
  return v->space();
}

std::string below_reserve_text(const VolumeSpace& space) {
  return "The data volume is almost full (" + megabytes(space.free_bytes) + " free, " + megabytes(space.reserve_bytes) +
         " kept in reserve for orders and settings): uploads and imports are refused until disk space is freed.";
}

VolumeClaim::VolumeClaim(const fs::path& folder) : volume_(volume_of(folder)) {
  std::lock_guard lock(volume_->mu);
  // The first writer asks afresh; later ones share what the open writers keep up to date.
  if (volume_->open++ == 0) volume_->ask_again();
}

VolumeClaim::~VolumeClaim() {
  std::lock_guard lock(volume_->mu);
  --volume_->open;
}

// How much of `bytes` there is room for above the reserve (all or nothing unless `in_part`),
// taken when `take_them`.
long long VolumeClaim::room_for(long long bytes, bool take_them, bool in_part) {
  if (bytes <= 0) return 0;
  std::lock_guard lock(volume_->mu);
  if (take_them && volume_->since_ask >= kAskAgainBytes) volume_->ask_again();
  const auto s = volume_->space();
  long long n = bytes;
  if (s.known && s.reserve_bytes > 0) n = std::clamp(s.free_bytes - s.reserve_bytes, 0LL, bytes);
  if (n < bytes) volume_->stale = true;  // readers of the figures ask again at once
  if (n < bytes && !in_part) {
    volume_->publish();
    return 0;
  }
  if (take_them) {
    volume_->taken_since += n;
    volume_->since_ask += n;
  }
  if (take_them || n < bytes) volume_->publish();
  return n;
}

bool VolumeClaim::fits(long long bytes) { return bytes <= 0 || room_for(bytes, false, false) == bytes; }

bool VolumeClaim::take(long long bytes) { return bytes <= 0 || room_for(bytes, true, false) == bytes; }

long long VolumeClaim::take_up_to(long long bytes) { return room_for(bytes, true, true); }

void VolumeClaim::give_back(long long bytes) {
  if (bytes <= 0) return;
  std::lock_guard lock(volume_->mu);
  volume_->taken_since = std::max(0LL, volume_->taken_since - bytes);
  volume_->publish();
}

void VolumeClaim::write_failed(int error) {
  if (error != ENOSPC && error != EDQUOT) return;
  std::lock_guard lock(volume_->mu);
  volume_->stale = true;
  volume_->publish();
}

VolumeSpace VolumeClaim::space() const {
  std::lock_guard lock(volume_->mu);
  return volume_->space();
}

std::string VolumeClaim::refusal(const std::string& what) const {
  const auto s = space();
  return "Not enough disk space for " + what + ": the data volume has " + megabytes(s.free_bytes) + " free and keeps " +
         megabytes(s.reserve_bytes) +
         " in reserve for orders and settings. Nothing was saved; free some disk space and try again.";
}

}  // namespace tovrane::shared
