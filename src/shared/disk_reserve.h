#pragma once
// The data volume's free-space reserve. What outside input sizes (artwork uploads, catalogue
// imports and their hand-off files) is written only while the volume keeps more free space than
// the reserve, so the writes every shop and account depends on (orders, settings saves, state
// files) still find room when someone tries to fill the disk.
//
// The reserve is TOVRANE_DISK_RESERVE_MB (0: none), else the smaller of 512 MB and a tenth of the
// volume's size. TOVRANE_DISK_PROBE_FILE names a file holding "<free bytes> <size bytes>" that is
// read in place of the volume's own figures (for tests: a small volume without mounting one).
#include <filesystem>
#include <memory>
#include <string>

namespace tovrane::shared {

struct VolumeSpace {
  bool known = false;        // false: the volume could not be asked, and nothing is refused
  long long free_bytes = 0;  // what the program may still write there
  long long size_bytes = 0;
  long long reserve_bytes = 0;
  bool below_reserve() const { return known && reserve_bytes > 0 && free_bytes < reserve_bytes; }
};

constexpr long long kDefaultDiskReserveMb = 512;

// The volume that holds `folder` (or its nearest existing parent), as it stands now.
VolumeSpace volume_space(const std::filesystem::path& folder);

// The figures of the data folder's volume (get_app_dir()), asked at most once a second (at once
// after a refused take or a write that failed for room, see VolumeClaim), and the folder looked
// up as seldom: for routes polled often, such as the panel's status.
VolumeSpace data_volume_space();

// What a volume below its reserve means for the artist, with its figures.
std::string below_reserve_text(const VolumeSpace& space);

// A writer's hold on the volume of a folder. The writer takes bytes before it writes them and
// gives back what it removes again; a take that would leave the volume below its reserve is
// refused and takes nothing. Writers of one process see each other's bytes at once; the volume
// is asked again as bytes are taken, so other processes' writes are seen too.
class VolumeClaim {
 public:
  explicit VolumeClaim(const std::filesystem::path& folder);
  ~VolumeClaim();
  VolumeClaim(const VolumeClaim&) = delete;
  VolumeClaim& operator=(const VolumeClaim&) = delete;

  // Would `bytes` more leave the reserve? Nothing is taken (a declared length, checked before a
  // body is read).
  bool fits(long long bytes);
  bool take(long long bytes);
  // Takes as much of `bytes` as the volume has room for above its reserve; the amount taken.
  long long take_up_to(long long bytes);
  void give_back(long long bytes);
  // A write there failed with `error` (an errno value): no space or quota left has the volume
  // asked again by the next reader of its figures.
  void write_failed(int error);
  // The volume as last asked, with this process's bytes taken since counted as used.
  VolumeSpace space() const;
  // The refusal of a write that did not fit: what is free, what is kept, and that nothing was
  // written.
  std::string refusal(const std::string& what) const;

  struct Volume;

 private:
  long long room_for(long long bytes, bool take_them, bool in_part);
  std::shared_ptr<Volume> volume_;
};

}  // namespace tovrane::shared
