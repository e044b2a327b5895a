// The fingerprint of a file's bytes: read in blocks, it is the XXH3-128 of the whole file.
#include "shared/content_hash.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include <filesystem>
#include <random>

#include "kit/temp_dir.h"

namespace tovrane::shared {
namespace {

// The digest of the bytes taken in one piece, as 32 hex digits (high half first).
std::string one_piece(const std::string& bytes) {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return fmt::format("{:016x}{:016x}", h.high64, h.low64);
}

TEST(ContentHash, IsTheDigestOfTheWholeFileWhateverItsSize) {
  testkit::TempDir dir;
  // The published digest of no bytes.
  EXPECT_EQ(file_content_hash(dir.write("empty", "")), "99aa06d3014798d86001c324468d497f");
  std::mt19937 rng(7);
  // Sizes around the blocks the file is read in (1 MiB).
  for (size_t size : {size_t{1}, size_t{1} << 20, (size_t{1} << 20) + 1, (size_t{3} << 20) + 17}) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    const auto name = "file-" + std::to_string(size);
    const auto before = file_content_hash(dir.write(name, bytes));
    EXPECT_EQ(before, one_piece(bytes)) << size << " bytes";
    // One bit changed gives another fingerprint.
    bytes[size / 2] = static_cast<char>(bytes[size / 2] ^ 1);
    const auto after = file_content_hash(dir.write(name, bytes));
    EXPECT_EQ(after, one_piece(bytes)) << size << " bytes, one bit changed";
    EXPECT_NE(after, before) << size << " bytes";
  }
  EXPECT_EQ(file_content_hash(dir / "missing"), std::nullopt);
  EXPECT_EQ(file_content_hash(dir.path()), std::nullopt) << "a folder is not a file";
}

// A file opened before it is moved is read whole from its start, wherever its offset stands;
// the descriptor stays open for its owner.
TEST(ContentHash, OpenFileIsReadWholeAfterItWasMoved) {
  testkit::TempDir dir;
  std::string bytes((size_t{2} << 20) + 5, '\0');
  std::mt19937 rng(11);
  for (auto& c : bytes) c = static_cast<char>(rng());
  const auto path = dir.write("master.tif", bytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::filesystem::rename(path, dir / "archived.tif");
  ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
  EXPECT_EQ(file_content_hash(fd), one_piece(bytes));
  EXPECT_EQ(file_content_hash(fd), one_piece(bytes)) << "read again from its start";
  EXPECT_EQ(::close(fd), 0) << "left open";
  EXPECT_EQ(file_content_hash(-1), std::nullopt);
}

}  // namespace
}  // namespace tovrane::shared
