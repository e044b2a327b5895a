/*
 * Remembers one folder by an open descriptor and its device and inode, and routes folder creation
 * and opening by whether a path lies below it. watch_held_folder fills the shared record once and
 * starts a thread that repeats check_held_folder; the first check to find the path naming
 * something else sets a flag that is not cleared again, and the thread then runs the callback and
 * ends. make_folders and open_folder ask below_held first: paths below go step by step from the
 * descriptor, others go by path through make_outside.
 */
#include "shared/held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tovrane::shared {

namespace {

struct Held {
  std::mutex mu;
  std::condition_variable cv;
  // `watching` is stored with release order after the plain fields below are filled, so a reader
  // that loads it true with acquire order may read them without taking `mu`.
  std::atomic<bool> watching{false}, lost{false};
  // Set once, before `watching`; never changed after.
  std::string path;
  std::filesystem::path absolute;  // `path` made absolute and normal
  dev_t dev = 0;
  ino_t ino = 0;
  int fd = -1;
};

Held& held() {
  // Never destroyed: the watch's thread may still read it while the process exits.
  static Held* h = new Held;
  return *h;
}

void mark_lost() {
  auto& h = held();
  // Only the first caller goes on. Taking and dropping `mu` after setting the flag means the
  // watch's thread is either already waiting or will see the flag before it waits, so the
  // notification cannot fall in between.
  if (h.lost.exchange(true)) return;
  { std::lock_guard lock(h.mu); }
  h.cv.notify_all();
}

}  // namespace

void watch_held_folder(const std::filesystem::path& dir, int held_fd, std::function<void(const std::string&)> on_lost,
                       double interval_seconds) {
  auto& h = held();
  std::lock_guard lock(h.mu);
  if (h.watching.load()) return;
  int fd =
      held_fd >= 0 ? ::fcntl(held_fd, F_DUPFD_CLOEXEC, 0) : ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot open the data folder " + dir.string() + ": " + std::strerror(err));
  }
  h.path = dir.string();
  std::error_code ec;
  h.absolute = std::filesystem::absolute(dir, ec).lexically_normal();
  // A path given as "/srv/data/" keeps an empty last name after normalising; its parent is
  // "/srv/data", the form the comparisons below need.
  if (!h.absolute.has_filename()) h.absolute = h.absolute.parent_path();
  h.dev = st.st_dev;
  h.ino = st.st_ino;
  h.fd = fd;
  h.watching.store(true, std::memory_order_release);
  const auto interval = std::chrono::duration<double>(interval_seconds > 0 ? interval_seconds : 1);
  std::thread([on_lost = std::move(on_lost), interval] {
    auto& h = held();
    for (;;) {
      {
        std::unique_lock lock(h.mu);
        h.cv.wait_for(lock, interval, [&] { return h.lost.load(); });
      }
      if (!check_held_folder()) break;
    }
    on_lost(held_folder_message());
  }).detach();
}

bool held_folder_lost() { return held().lost.load(std::memory_order_acquire); }

bool check_held_folder() {
  auto& h = held();
  if (!h.watching.load(std::memory_order_acquire)) return true;
  if (h.lost.load(std::memory_order_acquire)) return false;
  struct stat st {};
  if (::stat(h.path.c_str(), &st) == 0) {
    // Inode numbers are unique only within one file system, so the device has to match too.
    if (st.st_dev == h.dev && st.st_ino == h.ino) return true;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return true;
  }
  mark_lost();
  return false;
}

void require_held_folder() {
  if (!check_held_folder()) throw HeldFolderLost(held_folder_message());
}

const std::string& held_folder_path() {
  static const std::string none;
  auto& h = held();
  return h.watching.load(std::memory_order_acquire) ? h.path : none;
}

std::string held_folder_message() {
  auto& h = held();
  if (!h.watching.load(std::memory_order_acquire)) return "";
  return "The data folder " + h.path +
         " is no longer the folder this process locked when it started (it was moved, removed or replaced): "
         "nothing more is written through it";
}

namespace {

namespace fs = std::filesystem;

fs::path normal_absolute(const fs::path& p) {
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  if (ec) return {};
  abs = abs.lexically_normal();
  if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
  return abs;
}

// The names leading from the held folder down to `p`: empty for the held folder itself, nullopt
// when `p` is not at or below it (or no folder is watched).
std::optional<std::vector<std::string>> below_held(const fs::path& p) {
  auto& h = held();
  if (!h.watching.load(std::memory_order_acquire)) return std::nullopt;
  const auto abs = normal_absolute(p);
  if (abs.empty()) return std::nullopt;
  // With "/srv/data" held, "/srv/data/a/b" gives "a/b" and the names a and b, the folder itself
  // gives "." and an empty list, and "/srv/other" gives "../other", which ends in nullopt.
  const auto rel = abs.lexically_relative(h.absolute);
  if (rel.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& part : rel) {
    const auto name = part.string();
    if (name == "..") return std::nullopt;
    if (name.empty() || name == ".") continue;
    names.push_back(name);
  }
  return names;
}

// Is `dir` the held folder or one above it?
bool holds_held_folder(const fs::path& dir) {
  auto& h = held();
  if (!h.watching.load(std::memory_order_acquire)) return false;
  // The relation the other way round: seen from "/srv" the held "/srv/data" is "data", so true;
  // seen from "/srv/data/a" it is "..", so false.
  const auto rel = h.absolute.lexically_relative(normal_absolute(dir));
  return !rel.empty() && *rel.begin() != "..";
}

// Opens the folder `names` leads to from the held folder's descriptor, making what is missing
// when `make`. -1 with errno set on failure.
int walk_from_held(const std::vector<std::string>& names, bool make) {
  // Works on a duplicate, because each step closes the descriptor it came from and the held one
  // must stay open. With no names the duplicate itself is returned.
  int fd = ::fcntl(held().fd, F_DUPFD_CLOEXEC, 0);
  for (const auto& name : names) {
    if (fd < 0) return -1;
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make) {
      // EEXIST means the folder was made by someone else after the first openat; opening it again
      // is then enough.
      if (::mkdirat(fd, name.c_str(), 0755) == 0 || errno == EEXIST)
        next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    const int err = errno;
    ::close(fd);
    errno = err;
    fd = next;
  }
  return fd;
}

// Outside the held folder: makes the missing folders by path unless one of them is the held
// folder or a folder above it.
bool make_outside(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  // Climbs from `dir` to the nearest folder that exists. With "/srv/a/data" held and "/srv/a"
  // moved away, a request for "/srv/a/logs" meets the missing "/srv/a" on the way up and fails
  // there.
  for (auto missing = normal_absolute(dir); !missing.empty(); missing = missing.parent_path()) {
    std::error_code probe;
    if (fs::exists(missing, probe) || probe) break;
    if (holds_held_folder(missing)) {
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return false;
    }
    if (missing == missing.root_path()) break;
  }
  fs::create_directories(dir, ec);
  // create_directories also returns false when the folder was already there, so success is read
  // from `ec`.
  return !ec;
}

}  // namespace

bool make_folders(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  if (auto names = below_held(dir)) {
    const int fd = walk_from_held(*names, true);
    if (fd < 0) {
      ec = std::error_code(errno, std::generic_category());
      return false;
    }
    ::close(fd);
    return true;
  }
  return make_outside(dir, ec);
}

void make_folders(const fs::path& dir) {
  std::error_code ec;
  if (!make_folders(dir, ec)) throw fs::filesystem_error("cannot create directories", dir, ec);
}

int open_folder(const fs::path& dir, bool make) {
  if (auto names = below_held(dir)) return walk_from_held(*names, make);
  if (make) {
    std::error_code ec;
    if (!make_outside(dir, ec)) {
      errno = ec.value() ? ec.value() : ENOENT;
      return -1;
    }
  }
  return ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace tovrane::shared
