#pragma once
// An exclusive advisory lock on a lock file, held for the life of the object. It serialises
// read-change-write of state files that the web process and the worker both write: two
// holders in one process or in two processes exclude each other (flock on separate opens).
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace tovrane::shared {

class FileLock {
 public:
  // Blocks until the lock is held. Creates the lock file (and its folder). Throws
  // std::runtime_error when the file cannot be opened (std::system_error, with the system's
  // error) or locked.
  explicit FileLock(const std::filesystem::path& lock_path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock only when nobody holds it; nullptr when held elsewhere.
  static std::unique_ptr<FileLock> try_lock(const std::filesystem::path& lock_path);
  // The same, telling apart a lock held elsewhere (nullptr, `error` clear) from one that cannot
  // be taken at all (nullptr, `error` set: the file cannot be opened, or its file system has no
  // locks).
  static std::unique_ptr<FileLock> try_lock(const std::filesystem::path& lock_path, std::error_code& error);
  // The same on a folder itself, opened close-on-exec (the programs a holder starts do not hold
  // it): nothing done to the files inside it, a lock file removed or replaced, frees it. Every
  // path to the folder (a symbolic link, "dir/../dir", a bind mount) meets the same lock.
  static std::unique_ptr<FileLock> try_lock_folder(const std::filesystem::path& dir, std::error_code& error);

  // Replaces what the lock file holds with the text: a holder that names itself there is
  // named to whoever finds the lock taken. Throws std::runtime_error when it cannot write.
  void record(const std::string& text);
  // The open lock file (or folder), for a caller that must know which one it holds.
  int descriptor() const { return fd_; }

 private:
  FileLock() = default;
  // Locks an open lock file without waiting (the file is closed when it cannot).
  static std::unique_ptr<FileLock> lock_now(int fd, std::error_code& error);
  int fd_ = -1;
};

// The lock of one kind of state in a data directory (an account's folder when hosted):
// "<dir>/.<name>.lock". `name` is a fixed word of the caller ("coach", "shipping", ...).
std::filesystem::path account_lock_path(const std::filesystem::path& dir, const std::string& name);

// The process that holds an flock on the file or folder, as the kernel lists it (/proc/locks);
// nullopt when none is listed there or the list cannot be read.
std::optional<pid_t> flock_holder(const std::filesystem::path& path);

}  // namespace tovrane::shared
