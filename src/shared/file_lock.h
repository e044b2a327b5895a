#pragma once
// An exclusive advisory lock on a lock file, held for the life of the object. It serialises
// read-change-write of state files that the web process and the worker both write: two
// holders in one process or in two processes exclude each other (flock on separate opens).
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tovrane::shared {

class FileLock {
 public:
  // Blocks until the lock is held. Creates the lock file (and its folder). Throws
  // std::runtime_error when the file cannot be opened or locked.
  explicit FileLock(const std::filesystem::path& lock_path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock only when nobody holds it; nullptr when held elsewhere.
  static std::unique_ptr<FileLock> try_lock(const std::filesystem::path& lock_path);

 private:
  FileLock() = default;
  int fd_ = -1;
};

// The lock of one kind of state in a data directory (an account's folder when hosted):
// "<dir>/.<name>.lock". `name` is a fixed word of the caller ("coach", "shipping", ...).
std::filesystem::path account_lock_path(const std::filesystem::path& dir, const std::string& name);

// One drop worker per data directory. The worker holds "<dir>/.worker.lock" while it runs and
// names its process in "<dir>/worker_process.json"; the control panel asks before it starts one.
std::filesystem::path worker_lock_path(const std::filesystem::path& dir);
std::filesystem::path worker_process_path(const std::filesystem::path& dir);
// Takes the directory's worker lock and records this process in it, waiting up to
// `wait_seconds` for a moment's holder (a control panel asking whether a worker runs) to let
// go; nullptr when another worker holds it.
std::unique_ptr<FileLock> take_worker_lock(const std::filesystem::path& dir, double wait_seconds = 5);
// The process id of the worker that holds the directory's lock: nullopt when no worker runs
// there, 0 when one runs but has not named itself yet.
std::optional<pid_t> running_worker_pid(const std::filesystem::path& dir);

}  // namespace tovrane::shared
