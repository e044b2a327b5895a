// The rejected-artwork folder: what it keeps, for how long, and what a delete may touch.
#include "shared/rejected_uploads.h"

#include <gtest/gtest.h>

#include <chrono>

#include "kit/temp_dir.h"

namespace tovrane::shared {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Seconds in a day: ages in these tests are given in days, while the clock values they are taken
// from are in seconds.
constexpr double kDay = 86400;

// A file set aside `days_ago` days before `now`.
void set_aside(const TempDir& dir, const std::string& name, std::size_t bytes, double now, double days_ago) {
  auto p = dir.write("rejected/" + name, std::string(bytes, 'x'));
  const auto when =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(now - days_ago * kDay)));
  // The file clock may count from another epoch than the system clock, so the age is carried over
  // as a difference: two days ago becomes the file clock's now minus 172800 seconds.
  fs::last_write_time(p, fs::file_time_type::clock::now() + (when - std::chrono::system_clock::now()));
}

// Keeps the order list_rejected gives, so comparing with a list also checks that the oldest file
// comes first.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& f : list_rejected(dir)) out.push_back(f.name);
  return out;
}

TEST(RejectedUploads, KeptForABoundedTimeAndSizeOldestFirst) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Four files of 100 bytes each. a.tif is a day past the keeping time and goes in every case,
  // leaving 300 bytes. A limit of 250 also takes b.tif, so 200 bytes are freed; a limit of 100
  // takes c.tif as well, so 300 are.
  struct Case {
    std::string what;
    long long max_bytes;
    std::vector<std::string> kept;
    long long freed;
  } cases[] = {
      {"past the keeping time", 1 << 20, {"b.tif", "c.tif", "d.tif"}, 100},
      {"and past the size, oldest first", 250, {"c.tif", "d.tif"}, 200},
      {"everything but the newest", 100, {"d.tif"}, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Pruning deletes files, so each case starts with a folder of its own.
    TempDir dir;
    set_aside(dir, "a.tif", 100, now, kRejectedKeepDays + 1);
    set_aside(dir, "b.tif", 100, now, kRejectedKeepDays - 1);
    set_aside(dir, "c.tif", 100, now, 2);
    set_aside(dir, "d.tif", 100, now, 0);
    ASSERT_EQ(names(dir / "rejected"), (std::vector<std::string>{"a.tif", "b.tif", "c.tif", "d.tif"}));
    EXPECT_EQ(prune_rejected(dir / "rejected", now, kRejectedKeepDays * 86400, c.max_bytes), c.freed);
    EXPECT_EQ(names(dir / "rejected"), c.kept);
  }
  // A folder that does not exist counts as empty and is not an error.
  TempDir none;
  EXPECT_EQ(prune_rejected(none / "missing", now), 0);
  EXPECT_TRUE(list_rejected(none / "missing").empty());
}

TEST(RejectedUploads, DeleteTouchesOnlyNamedFilesOfTheFolder) {
  TempDir dir;
  dir.write("archive/rejected/moon.tif", "12345");
  dir.write("archive/rejected/moon.jpg", "123");
  dir.write("archive/master/keep.tif", "master");
  fs::create_directories(dir / "archive/rejected/sub");
  long long bytes = 0;
  // Names with a path, a subfolder, the parent, an empty name and a missing file are passed over
  // without stopping the call. Only moon.tif is removed and reported, and its five bytes are
  // counted.
  auto removed =
      remove_rejected(dir / "archive/rejected",
                      {"../master/keep.tif", "/etc/passwd", "sub", "..", "", "nothing.tif", "moon.tif"}, bytes);
  EXPECT_EQ(removed, std::vector<std::string>{"moon.tif"});
  EXPECT_EQ(bytes, 5);
  EXPECT_TRUE(fs::exists(dir / "archive/master/keep.tif"));
  EXPECT_TRUE(fs::exists(dir / "archive/rejected/moon.jpg"));
  EXPECT_TRUE(fs::is_directory(dir / "archive/rejected/sub"));
}

}  // namespace
}  // namespace tovrane::shared
