#include "shared/disk_quota.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/temp_dir.h"

namespace tovrane::shared {
namespace {

namespace fs = std::filesystem;

DiskUsage folder_usage(const fs::path& dir) {
  DiskUsage u;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++u.entries;
    u.bytes += static_cast<long long>(fs::file_size(e.path()));
  }
  return u;
}

TEST(DiskQuotaTest, WritersThatOverlapCannotPassTheLimitTogether) {
  testkit::TempDir dir;
  const std::string key = dir.path().string();
  const DiskLimits limits{1 << 20, 0};
  std::atomic<int> measured{0};
  auto measure = [&] {
    ++measured;
    return folder_usage(dir.path());
  };
  std::vector<std::thread> writers;
  std::atomic<long long> refused{0};
  for (int i = 0; i < 16; ++i)
    writers.emplace_back([&, i] {
      auto r = reserve_disk(key, limits, measure);
      if (!r.reservation) {
        ++refused;
        return;
      }
      std::ofstream out(dir / ("f" + std::to_string(i)), std::ios::binary);
      const std::string chunk(16 << 10, 'x');
      for (int c = 0; c < 8; ++c) {  // 128 KiB each: 2 MiB wanted, 1 MiB allowed
        if (!r.reservation->take(static_cast<long long>(chunk.size()))) {
          ++refused;
          break;
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    });
  for (auto& t : writers) t.join();
  EXPECT_LE(folder_usage(dir.path()).bytes, 1 << 20);
  EXPECT_GT(refused.load(), 0);
  EXPECT_GE(measured.load(), 1);
}

TEST(DiskQuotaTest, EntriesBytesGivenBackAndAFreshMeasureOnceAllClose) {
  testkit::TempDir dir;
  const std::string key = dir.path().string();
  const DiskLimits limits{1000, 2};
  int measured = 0;
  DiskUsage on_disk{100, 0};
  auto measure = [&] {
    ++measured;
    return on_disk;
  };
  auto a = reserve_disk(key, limits, measure, 1);
  ASSERT_TRUE(a.reservation);
  EXPECT_EQ(a.reservation->room(), 900);
  // The second entry fills the area's entries; the measure is not taken again while one is open.
  auto b = reserve_disk(key, limits, measure, 1);
  ASSERT_TRUE(b.reservation);
  auto c = reserve_disk(key, limits, measure, 1);
  EXPECT_FALSE(c.reservation);
  EXPECT_EQ(c.full, "entries");
  EXPECT_EQ(c.usage.entries, 2);
  b.reservation->drop_entry();
  b.reservation->drop_entry();  // only the entry it counted
  EXPECT_TRUE(reserve_disk(key, limits, measure, 1).reservation);
  EXPECT_EQ(measured, 1);

  EXPECT_EQ(a.reservation->take_up_to(2000), 900);
  EXPECT_FALSE(b.reservation->take(1));
  EXPECT_EQ(reserve_disk(key, limits, measure, 0).full, "bytes");
  a.reservation->give_back(300);
  EXPECT_TRUE(b.reservation->take(300));
  // A discard elsewhere counts at once while writers are open.
  disk_area_released(key, 200, 1);
  EXPECT_EQ(b.reservation->room(), 200);

  // Once every reservation closed, the next one sees the disk as it is.
  a.reservation.reset();
  b.reservation.reset();
  on_disk = {0, 0};
  auto d = reserve_disk(key, limits, measure, 1);
  ASSERT_TRUE(d.reservation);
  EXPECT_EQ(d.reservation->room(), 1000);
  EXPECT_EQ(measured, 2);
}

}  // namespace
}  // namespace tovrane::shared
