#include "shared/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tovrane::shared {

namespace fs = std::filesystem;

namespace {

int open_lock_file(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open lock file " + path.string());
  return fd;
}

}  // namespace

FileLock::FileLock(const fs::path& lock_path) : fd_(open_lock_file(lock_path)) {
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot lock " + lock_path.string());
  }
}

std::unique_ptr<FileLock> FileLock::try_lock(const fs::path& lock_path) {
  int fd = open_lock_file(lock_path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<FileLock> lock(new FileLock());
  lock->fd_ = fd;
  return lock;
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

fs::path account_lock_path(const fs::path& dir, const std::string& name) { return dir / ("." + name + ".lock"); }

}  // namespace tovrane::shared
