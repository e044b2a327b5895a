#include "web/memory_release.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "web/router.h"

namespace tovrane::web {

namespace {

using Clock = std::chrono::steady_clock;

struct Trimmer {
  std::mutex mu;
  std::condition_variable cv;
  bool check = false;  // a request ended: look at the free memory
  bool stopping = false;
  std::thread thread;
  std::atomic<bool> active{false};  // requests since the last idle trim
  std::atomic<long long> last_check_ms{0};
};

Trimmer& trimmer() {
  static auto* t = new Trimmer;  // never destroyed: the thread may outlive static teardown
  return *t;
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

std::size_t free_bytes() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  auto info = mallinfo2();
  return info.fordblks;
#else
  return 0;
#endif
}

void run() {
  auto& t = trimmer();
  std::unique_lock<std::mutex> lock(t.mu);
  while (!t.stopping) {
    bool woke =
        t.cv.wait_for(lock, std::chrono::duration<double>(kIdleTrimSeconds), [&] { return t.check || t.stopping; });
    if (t.stopping) return;
    if (woke) {
      t.check = false;
      lock.unlock();
      if (free_bytes() > kTrimFreeBytes) release_free_memory();
      lock.lock();
    } else if (t.active.exchange(false)) {
      // A quiet spell after requests: whatever they left free goes back.
      lock.unlock();
      release_free_memory();
      lock.lock();
    }
  }
}

// Runs on the request's thread after its handler: only a flag and, at most once a second, a
// wake-up of the trimmer, so no request waits for a trim.
void after_request(Request&, Response&) {
  auto& t = trimmer();
  auto now = now_ms();
  auto last = t.last_check_ms.load(std::memory_order_relaxed);
  bool wake = now - last >= 1000 && t.last_check_ms.compare_exchange_strong(last, now);
  t.active.store(true, std::memory_order_relaxed);
  if (!wake) return;
  {
    std::lock_guard<std::mutex> g(t.mu);
    t.check = true;
  }
  t.cv.notify_one();
}

}  // namespace

std::size_t release_free_memory() {
  auto before = free_bytes();
#ifdef __GLIBC__
  malloc_trim(0);
#endif
  return before;
}

void bound_allocator() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapOwnBytes));
  mallopt(M_ARENA_MAX, kMaxArenas);
#endif
}

void install_memory_release(Router& router) {
  auto& t = trimmer();
  {
    std::lock_guard<std::mutex> g(t.mu);
    if (t.thread.joinable()) return;
    bound_allocator();
    t.stopping = false;
    t.thread = std::thread(run);
  }
  router.after(after_request);
}

void stop_memory_release() {
  auto& t = trimmer();
  std::thread th;
  {
    std::lock_guard<std::mutex> g(t.mu);
    t.stopping = true;
    th = std::move(t.thread);
  }
  t.cv.notify_all();
  if (th.joinable()) th.join();
}

}  // namespace tovrane::web
