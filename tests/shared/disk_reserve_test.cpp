#include "shared/disk_reserve.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "kit/temp_dir.h"
#include "shared/tovrane_utils.h"

namespace tovrane::shared {
namespace {

namespace fs = std::filesystem;

constexpr long long kMiB = 1 << 20;

// The data folder's volume: its figures come from a probe file ("<free> <size>"), its reserve is
// 10 MiB.
class VolumeFigures : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* dir = std::getenv("TOVRANE_DATA_DIR")) data_dir_ = dir;
    setenv("TOVRANE_DATA_DIR", dir_.path().c_str(), 1);
    setenv("TOVRANE_DISK_PROBE_FILE", (dir_ / "figures").c_str(), 1);
    setenv("TOVRANE_DISK_RESERVE_MB", "10", 1);
    set_free(100 * kMiB);
  }
  void TearDown() override {
    unsetenv("TOVRANE_DISK_PROBE_FILE");
    unsetenv("TOVRANE_DISK_RESERVE_MB");
    if (data_dir_)
      setenv("TOVRANE_DATA_DIR", data_dir_->c_str(), 1);
    else
      unsetenv("TOVRANE_DATA_DIR");
  }
  void set_free(long long bytes) {
    write_text_atomic(dir_ / "figures", std::to_string(bytes) + " " + std::to_string(1000 * kMiB));
  }
  // The figures a polled route reads, once they show `free_bytes` (bounded wait).
  VolumeSpace recent_once_free(long long free_bytes) {
    VolumeSpace s;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      s = data_volume_space();
      if (s.free_bytes == free_bytes) break;
    }
    return s;
  }
  testkit::TempDir dir_;
  std::optional<std::string> data_dir_;
};

// A polled route's figures are kept up to a second, so a change of the volume reaches it within
// a bounded time; a refused take and a write that failed for room have it asked at once.
TEST_F(VolumeFigures, PolledFiguresFollowTheVolume) {
  auto s = data_volume_space();
  ASSERT_TRUE(s.known);
  EXPECT_EQ(s.free_bytes, 100 * kMiB);
  EXPECT_EQ(s.reserve_bytes, 10 * kMiB);
  EXPECT_FALSE(s.below_reserve());

  set_free(5 * kMiB);
  s = recent_once_free(5 * kMiB);
  EXPECT_EQ(s.free_bytes, 5 * kMiB);
  EXPECT_TRUE(s.below_reserve());

  // A writer opened now asks the volume itself; what it is refused is seen by the next reader.
  set_free(100 * kMiB);
  VolumeClaim claim(dir_.path());
  EXPECT_EQ(data_volume_space().free_bytes, 100 * kMiB);
  // What the writers of this process take and give back is seen at once, within the second.
  EXPECT_TRUE(claim.take(30 * kMiB));
  EXPECT_EQ(data_volume_space().free_bytes, 70 * kMiB);
  claim.give_back(30 * kMiB);
  EXPECT_EQ(data_volume_space().free_bytes, 100 * kMiB);
  set_free(4 * kMiB);
  EXPECT_FALSE(claim.take(95 * kMiB));
  EXPECT_TRUE(data_volume_space().below_reserve());

  set_free(3 * kMiB);
  claim.write_failed(ENOSPC);
  EXPECT_EQ(data_volume_space().free_bytes, 3 * kMiB);
  set_free(2 * kMiB);
  claim.write_failed(EDQUOT);
  EXPECT_EQ(data_volume_space().free_bytes, 2 * kMiB);
}

}  // namespace
}  // namespace tovrane::shared
