/*
 * Keeps byte and entry counts per key in memory, so that writers sharing a key are held to one
 * limit. reserve_disk finds the key's shared record, measures it if no reservation is open and
 * hands out a reservation pointing at that record. Taking and giving back then adjust its counts
 * under its mutex. With a volume claim attached, bytes must also fit there, and the area's count
 * is corrected when they don't.
 */
#include "shared/disk_quota.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "shared/disk_reserve.h"

namespace tovrane::shared {

struct DiskReservation::Area {
  std::mutex mu;
  DiskLimits limits;
  int open = 0;     // reservations open now
  DiskUsage usage;  // measured when the first of them opened, then kept up to date
};

namespace {

std::mutex g_areas_mu;
std::map<std::string, std::shared_ptr<DiskReservation::Area>>& areas() {
  static std::map<std::string, std::shared_ptr<DiskReservation::Area>> m;
  return m;
}

// The map's lock covers only the lookup and is released before a caller locks the area's own
// mutex. Records are not erased, so a key keeps one record and one mutex.
std::shared_ptr<DiskReservation::Area> area_of(const std::string& key) {
  std::lock_guard lock(g_areas_mu);
  auto& a = areas()[key];
  if (!a) a = std::make_shared<DiskReservation::Area>();
  return a;
}

}  // namespace

DiskReservation::DiskReservation(std::shared_ptr<Area> area, long long entries)
    : area_(std::move(area)), entries_(entries) {}

DiskReservation::~DiskReservation() {
  std::lock_guard lock(area_->mu);
  --area_->open;
}

bool DiskReservation::take(long long bytes) {
  if (bytes <= 0) return true;
  {
    std::lock_guard lock(area_->mu);
    if (area_->usage.bytes + bytes > area_->limits.max_bytes) return false;
    area_->usage.bytes += bytes;
  }
  // The area's lock is dropped before the volume is asked, so the bytes are already counted and a
  // refusal has to subtract them again.
  if (volume_ && !volume_->take(bytes)) {
    short_of_volume_ = true;
    std::lock_guard lock(area_->mu);
    area_->usage.bytes -= bytes;
    return false;
  }
  return true;
}

long long DiskReservation::take_up_to(long long bytes) {
  if (bytes <= 0) return 0;
  long long n;
  {
    std::lock_guard lock(area_->mu);
    // With a limit of 100 and 70 used, a request for 50 gets 30; if usage is already 120, the
    // negative room becomes 0. Should the volume then grant only 20 of the 30, the other 10 are
    // returned below.
    n = std::clamp(area_->limits.max_bytes - area_->usage.bytes, 0LL, bytes);
    area_->usage.bytes += n;
  }
  if (volume_ && n > 0) {
    const long long on_volume = volume_->take_up_to(n);
    if (on_volume < n) {
      short_of_volume_ = true;
      std::lock_guard lock(area_->mu);
      area_->usage.bytes -= n - on_volume;
      n = on_volume;
    }
  }
  return n;
}

void DiskReservation::give_back(long long bytes) {
  if (bytes <= 0) return;
  {
    std::lock_guard lock(area_->mu);
    area_->usage.bytes -= bytes;
  }
  if (volume_) volume_->give_back(bytes);
}

void DiskReservation::keep_volume_reserve(const std::filesystem::path& folder) {
  volume_ = std::make_shared<VolumeClaim>(folder);
}

std::string DiskReservation::volume_refusal(const std::string& what) const {
  return volume_ ? volume_->refusal(what) : std::string();
}

void DiskReservation::drop_entry() {
  std::lock_guard lock(area_->mu);
  // Stops at the entries this reservation counted, so extra calls cannot lower the area's count
  // further.
  if (entries_ <= 0) return;
  --entries_;
  --area_->usage.entries;
}

long long DiskReservation::room() const {
  std::lock_guard lock(area_->mu);
  return std::max(0LL, area_->limits.max_bytes - area_->usage.bytes);
}

DiskReserveResult reserve_disk(const std::string& key, const DiskLimits& limits,
                               const std::function<DiskUsage()>& measure, long long entries) {
  auto area = area_of(key);
  DiskReserveResult out;
  std::lock_guard lock(area->mu);
  area->limits = limits;
  if (area->open == 0) area->usage = measure();
  out.usage = area->usage;
  if (limits.max_entries > 0 && entries > 0 && area->usage.entries + entries > limits.max_entries) {
    out.full = "entries";
    return out;
  }
  if (area->usage.bytes >= limits.max_bytes) {
    out.full = "bytes";
    return out;
  }
  // Both checks come first, so a refusal leaves the counts and `open` untouched.
  area->usage.entries += entries;
  ++area->open;
  out.reservation = std::make_shared<DiskReservation>(area, entries);
  return out;
}

void disk_area_released(const std::string& key, long long bytes, long long entries) {
  auto area = area_of(key);
  std::lock_guard lock(area->mu);
  if (area->open == 0) return;  // the next reservation measures the area afresh
  area->usage.bytes -= bytes;
  area->usage.entries -= entries;
}

}  // namespace tovrane::shared
