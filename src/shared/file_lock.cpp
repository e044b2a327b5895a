#include "shared/file_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "shared/held_folder.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_lock.h"

namespace tovrane::shared {

namespace fs = std::filesystem;

namespace {

// Opens (creating) the lock file through its folder as held_folder.h opens it: a lock file in
// the data folder is the one in the folder this process holds, and neither the data folder nor
// a folder above it is made again once it was moved away. Throws std::system_error (with the
// system's error) when it cannot.
int open_lock_file(const fs::path& path) {
  const int dfd = open_folder(path.has_parent_path() ? path.parent_path() : fs::path("."), true);
  int fd = dfd < 0 ? -1 : ::openat(dfd, path.filename().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  const int err = errno;
  if (dfd >= 0) ::close(dfd);
  if (fd < 0) throw std::system_error(err, std::generic_category(), "cannot open lock file " + path.string());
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

std::unique_ptr<FileLock> FileLock::lock_now(int fd, std::error_code& error) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EWOULDBLOCK) error = std::error_code(errno, std::generic_category());
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<FileLock> lock(new FileLock());
  lock->fd_ = fd;
  return lock;
}

std::unique_ptr<FileLock> FileLock::try_lock(const fs::path& lock_path) {
  std::error_code ignored;
  return lock_now(open_lock_file(lock_path), ignored);
}

std::unique_ptr<FileLock> FileLock::try_lock(const fs::path& lock_path, std::error_code& error) {
  error.clear();
  int fd = -1;
  try {
    fd = open_lock_file(lock_path);
  } catch (const std::system_error& e) {
    error = e.code();
    return nullptr;
  }
  return lock_now(fd, error);
}

std::unique_ptr<FileLock> FileLock::try_lock_folder(const fs::path& dir, std::error_code& error) {
  error.clear();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = std::error_code(errno, std::generic_category());
    return nullptr;
  }
  return lock_now(fd, error);
}

void FileLock::record(const std::string& text) {
  if (::ftruncate(fd_, 0) != 0) throw std::runtime_error("cannot write the lock file");
  size_t done = 0;
  while (done < text.size()) {
    auto n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write the lock file");
    done += static_cast<size_t>(n);
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

fs::path account_lock_path(const fs::path& dir, const std::string& name) { return dir / ("." + name + ".lock"); }

std::optional<pid_t> flock_holder(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::ifstream in("/proc/locks");
  std::string line;
  // "1: FLOCK  ADVISORY  WRITE 4242 fd:00:1234 0 EOF" (the device's major and minor in hex).
  while (std::getline(in, line)) {
    if (line.find("->") != std::string::npos) continue;  // a request waiting behind a holder
    std::istringstream fields(line);
    std::string id, kind, mode, access, where;
    long long pid = 0;
    if (!(fields >> id >> kind)) continue;
    if (kind != "FLOCK" || !(fields >> mode >> access >> pid >> where)) continue;
    unsigned int major_no = 0, minor_no = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_no, &minor_no, &inode) != 3) continue;
    if (major_no == major(st.st_dev) && minor_no == minor(st.st_dev) && inode == st.st_ino && pid > 0)
      return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

fs::path worker_lock_path(const fs::path& dir) { return account_lock_path(dir, "worker"); }
fs::path worker_process_path(const fs::path& dir) { return dir / "worker_process.json"; }

std::unique_ptr<FileLock> take_worker_lock(const fs::path& dir, double wait_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
  for (;;) {
    if (auto lock = FileLock::try_lock(worker_lock_path(dir))) {
      // Blanks after the record keep its blocks: on a volume that takes no new file, a worker
      // started there still names itself, over the last one's record.
      const std::string text = nlohmann::json{{"pid", static_cast<long long>(::getpid())}}.dump();
      try {
        write_text_atomic(worker_process_path(dir), text + std::string(64, ' '));
      } catch (const WriteError&) {
        if (!rewrite_file_in_place(worker_process_path(dir), text)) throw;
      }
      return lock;
    }
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

// Is the process there and not a zombie waiting to be reaped?
bool process_is_live(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  const auto stat = read_text_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return true;  // no /proc to ask: the signal check stands
  const auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() ||
         ((*stat)[close + 2] != 'Z' && (*stat)[close + 2] != 'X');
}

// Is the lock file held by a process? Asked read-only, with a shared lock taken and given back
// at once: a worker that waits on a read-only volume still holds it, and the question must not
// need the file (or the folder) to be writable. nullopt when it cannot be told.
std::optional<bool> lock_file_held(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    if (flock_holder(path)) return true;
    return std::nullopt;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);  // lets go of the shared lock
  if (rc == 0) return false;
  if (err == EWOULDBLOCK) return true;
  if (flock_holder(path)) return true;
  return std::nullopt;
}

}  // namespace

std::optional<pid_t> running_worker_pid(const fs::path& dir) {
  const auto held = lock_file_held(worker_lock_path(dir));
  if (!held) throw std::runtime_error("cannot tell whether a worker holds " + worker_lock_path(dir).string());
  if (!*held) return std::nullopt;
  auto rec = read_json_state(worker_process_path(dir), nlohmann::json::object());
  auto pid = rec.is_object() ? rec.value("pid", 0LL) : 0LL;
  // A record naming a process that is gone (or only a zombie) is the last holder's: the new one has
  // not named itself yet.
  if (pid > 0 && !process_is_live(static_cast<pid_t>(pid))) pid = 0;
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

}  // namespace tovrane::shared
