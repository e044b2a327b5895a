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
#include <thread>

namespace tovrane::shared {

namespace {

struct Held {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> watching{false}, lost{false};
  // Set once, before `watching`; never changed after.
  std::string path;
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

}  // namespace tovrane::shared
