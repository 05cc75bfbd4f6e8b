// Time, injected.
//
// Everything that reads time or sleeps takes a Clock, so that tests can drive
// rules measured in minutes in milliseconds with a manual clock
// (testing/manual_clock.h) built on the Alarm seam below. Production uses
// SystemClock::Get().
//
// Now() is monotonic with an arbitrary epoch (compare and subtract only);
// UnixNanos() is the wall clock. Both are thread-safe, as is every method
// here unless said otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "engine/base/notification.h"

namespace orvane::base {

using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  // A sleeper for schedulers that wait for the earliest of changing
  // deadlines on this clock. Wake() is sticky: a Wake() before WaitUntil()
  // makes the next WaitUntil() return at once. One thread waits at a time;
  // Wake() may come from any thread. Must not outlive its clock.
  class Alarm {
   public:
    virtual ~Alarm() = default;
    // Returns once Wake() has been called since the last return, or once the
    // clock's Now() reaches `deadline` (Duration::max(): no deadline).
    virtual void WaitUntil(Duration deadline) = 0;
    virtual void Wake() = 0;
  };

  virtual ~Clock() = default;

  [[nodiscard]] virtual Duration Now() const = 0;
  [[nodiscard]] virtual int64_t UnixNanos() const = 0;

  // A cancellable sleep: returns true as soon as `n` is notified, false once
  // `d` has passed on this clock.
  [[nodiscard]] virtual bool WaitFor(Notification& n, Duration d);

  // Sleeps for `d` on this clock.
  void SleepFor(Duration d);

  [[nodiscard]] virtual std::unique_ptr<Alarm> NewAlarm() = 0;
};

// steady_clock and system_clock.
class SystemClock final : public Clock {
 public:
  // The process-wide instance; never destroyed.
  [[nodiscard]] static Clock& Get();

  [[nodiscard]] Duration Now() const override;
  [[nodiscard]] int64_t UnixNanos() const override;
  [[nodiscard]] bool WaitFor(Notification& n, Duration d) override;
  [[nodiscard]] std::unique_ptr<Alarm> NewAlarm() override;
};

// SystemClock::Get().
[[nodiscard]] Clock& DefaultClock();

}  // namespace orvane::base
