/*
 * Fingerprints a file by feeding its bytes block by block into a streaming XXH3-128 state. The
 * path overload only opens and closes the file around the descriptor overload, which does the
 * reading.
 */
#include "shared/content_hash.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <memory>

namespace tovrane::shared {

namespace {

// Large enough that the system calls cost nothing beside the hashing, small enough to stay in
// the caches between the read and the hash.
constexpr size_t kHashBlock = 1 << 20;

struct XxhStateFree {
  void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
};

}  // namespace

std::optional<std::string> file_content_hash(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto hash = file_content_hash(fd);
  ::close(fd);
  return hash;
}

std::optional<std::string> file_content_hash(int fd) {
  if (fd < 0) return std::nullopt;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<XXH3_state_t, XxhStateFree> state(XXH3_createState());
  const auto buffer = std::make_unique_for_overwrite<char[]>(kHashBlock);
  bool ok = state && XXH3_128bits_reset(state.get()) == XXH_OK;
  off_t offset = 0;
  // A short read is harmless, since the offset advances by what was really read. A file of 2.5 MiB
  // may take reads of 1, 1 and 0.5 MiB, then one of 0 that ends the loop as a success.
  while (ok) {
    const ssize_t n = ::pread(fd, buffer.get(), kHashBlock, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    offset += n;
    ok = XXH3_128bits_update(state.get(), buffer.get(), static_cast<size_t>(n)) == XXH_OK;
  }
  if (!ok) return std::nullopt;
  const XXH128_hash_t h = XXH3_128bits_digest(state.get());
  // Each half is padded to 16 digits, so leading zeros are kept and the length stays 32.
  return fmt::format("{:016x}{:016x}", h.high64, h.low64);
}

}  // namespace tovrane::shared
