/*
 * Supplies wall time, steady time and sleeping through one shared Clock object that can be
 * swapped. The free functions fetch the current clock on each call, so a replacement takes effect
 * at once. The mutex guards only the pointer, not the use of the clock it returns.
 */
#include "shared/clock.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace tovrane::shared {

std::chrono::system_clock::time_point Clock::now() const { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point Clock::steady_now() const { return std::chrono::steady_clock::now(); }

void Clock::sleep_for(std::chrono::milliseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

namespace {
std::mutex g_clock_mu;
std::shared_ptr<Clock> g_clock = std::make_shared<Clock>();
}  // namespace

Clock& clock() {
  std::lock_guard lock(g_clock_mu);
  // The shared_ptr held by the global keeps the object alive; tests swap it only
  // while no other thread uses it.
  return *g_clock;
}

void set_clock(std::shared_ptr<Clock> c) {
  std::lock_guard lock(g_clock_mu);
  g_clock = c ? std::move(c) : std::make_shared<Clock>();
}

double epoch_now() {
  auto t = clock().now().time_since_epoch();
  return std::chrono::duration<double>(t).count();
}

double steady_seconds() { return std::chrono::duration<double>(clock().steady_now().time_since_epoch()).count(); }

void sleep_seconds(double seconds) {
  if (seconds < 0) seconds = 0;
  // Adding 0.5 before the cut rounds to the nearest millisecond: 0.0126 s becomes 13.1 and so 13
  // ms, 0.0124 s becomes 12.
  clock().sleep_for(std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5)));
}

}  // namespace tovrane::shared
