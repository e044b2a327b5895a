#pragma once
// A clock that does not sleep: it advances its own time and records every wait. Its steady
// time moves with the waits and advance(), never with set() (a step of the wall clock).
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "shared/clock.h"

namespace tovrane::testkit {

class FakeClock : public shared::Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::now()) : now_(start) {}
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  void sleep_for(std::chrono::milliseconds d) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d.count() / 1000.0);
    if (d.count() > 0) {
      now_ += d;
      steady_ += d;
    }
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    steady_ += d;
  }
  void set(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  // Seconds of each sleep, in order.
  std::vector<double> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  void clear_sleeps() {
    std::lock_guard lock(mu_);
    sleeps_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::now();
  std::vector<double> sleeps_;
};

// Installs a FakeClock for the scope and restores the real clock after.
class ScopedFakeClock {
 public:
  ScopedFakeClock() : clock_(std::make_shared<FakeClock>()) { shared::set_clock(clock_); }
  ~ScopedFakeClock() { shared::set_clock(nullptr); }
  FakeClock& operator*() { return *clock_; }
  FakeClock* operator->() { return clock_.get(); }

 private:
  std::shared_ptr<FakeClock> clock_;
};

}  // namespace tovrane::testkit
