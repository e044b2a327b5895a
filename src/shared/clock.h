#pragma once
// Time and sleeping go through one replaceable clock so that tests can
// observe every wait a retry or poll loop makes without sleeping for real.
#include <chrono>
#include <memory>

namespace tovrane::shared {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const;
  // A clock that only moves forward, whatever is done to the wall clock: deadlines inside a
  // process are measured on it.
  virtual std::chrono::steady_clock::time_point steady_now() const;
  virtual void sleep_for(std::chrono::milliseconds d);
};

// The process-wide clock. Never null.
Clock& clock();
// Replace the clock (tests). nullptr restores the real one.
void set_clock(std::shared_ptr<Clock> c);

// Epoch seconds with fraction, from the current clock.
double epoch_now();
// Seconds (with fraction) of the steady clock: only differences between two readings of one
// process mean anything.
double steady_seconds();
// Sleep through the current clock (a zero wait is still seen by a test clock).
void sleep_seconds(double seconds);

}  // namespace tovrane::shared
