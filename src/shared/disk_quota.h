#pragma once
// Disk quotas that concurrent requests cannot pass together. An area (one account's import
// folder, its upload folders) has a byte limit and a limit on its entries (import sessions);
// every writer holds a reservation and takes bytes from it before it writes them, under the
// area's one lock.
//
// The area is measured on disk when its first reservation opens; while any reservation of it
// is open, what was taken and given back is added to that measure, so writers that overlap
// see each other's bytes at once. When the last one closes, the next is measured afresh (the
// files written, moved or removed meanwhile are then counted as they are).
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tovrane::shared {

class VolumeClaim;

struct DiskUsage {
  long long bytes = 0;
  long long entries = 0;
};

struct DiskLimits {
  long long max_bytes = 0;
  long long max_entries = 0;  // 0: entries are not limited
};

class DiskReservation {
 public:
  struct Area;
  DiskReservation(std::shared_ptr<Area> area, long long entries);
  ~DiskReservation();
  DiskReservation(const DiskReservation&) = delete;
  DiskReservation& operator=(const DiskReservation&) = delete;

  // Takes bytes about to be written: false, and nothing taken, when they would pass the limit.
  bool take(long long bytes);
  // Takes as much of `bytes` as there is room for; the amount taken.
  long long take_up_to(long long bytes);
  // Bytes taken before and removed again (or never written).
  void give_back(long long bytes);
  // The entry counted when the reservation opened was not made after all.
  void drop_entry();
  // Bytes the area still has room for.
  long long room() const;

  // From now on the bytes are also taken from the data volume that holds `folder`, which keeps
  // its free-space reserve (shared/disk_reserve.h): a take it has no room for is refused (or cut
  // short) like one past the area's limit, and short_of_volume() then tells the two apart.
  void keep_volume_reserve(const std::filesystem::path& folder);
  bool short_of_volume() const { return short_of_volume_; }
  // The refusal to show when short of the volume, naming what was refused.
  std::string volume_refusal(const std::string& what) const;

 private:
  std::shared_ptr<Area> area_;
  long long entries_;
  std::shared_ptr<VolumeClaim> volume_;
  std::atomic<bool> short_of_volume_{false};
};

struct DiskReserveResult {
  std::shared_ptr<DiskReservation> reservation;  // null when the area is full
  std::string full;                              // "entries" or "bytes" when refused
  DiskUsage usage;                               // what the area holds, as counted
};

// Opens a reservation on the area `key` that will add `entries` entries. `measure` counts the
// area on disk (called under the area's lock, only when no reservation of it is open). Refused
// when the entries would pass max_entries or no byte is left.
DiskReserveResult reserve_disk(const std::string& key, const DiskLimits& limits,
                               const std::function<DiskUsage()>& measure, long long entries = 0);

// Bytes and entries removed from an area by something that holds no reservation (a discard):
// counted at once while reservations of the area are open.
void disk_area_released(const std::string& key, long long bytes, long long entries);

}  // namespace tovrane::shared
