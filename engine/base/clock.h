// Time, injected.
//
// Everything that reads time or sleeps takes a Clock, so that tests can drive
// rules measured in minutes with a ManualClock in milliseconds. Production
// uses SystemClock::Get().
//
// Now() is monotonic with an arbitrary epoch (compare and subtract only);
// UnixNanos() is the wall clock. Both are thread-safe, as is every method
// here unless said otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/base/notification.h"
#include "engine/base/thread_annotations.h"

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

// Time that moves only when told. Advance() moves both clocks and wakes every
// wait whose deadline it reaches; nothing ever sleeps in real time. Must
// outlive its alarms and waiters (including a TimerService using it).
class ManualClock final : public Clock {
 public:
  // Monotonic time starts at one hour, so that zero can mean "never".
  static constexpr Duration StartMonotonic = std::chrono::hours(1);
  // Wall time starts at 2020-01-01 00:00:00 UTC.
  static constexpr int64_t StartUnixNanos = 1577836800LL * 1000000000LL;

  ManualClock() = default;
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  [[nodiscard]] Duration Now() const override ORVANE_EXCLUDES(mu_);
  [[nodiscard]] int64_t UnixNanos() const override ORVANE_EXCLUDES(mu_);
  [[nodiscard]] std::unique_ptr<Alarm> NewAlarm() override ORVANE_EXCLUDES(mu_);

  // Moves monotonic and wall time forward by `d` (which must not be
  // negative) and wakes the waits that are due.
  void Advance(Duration d) ORVANE_EXCLUDES(mu_);
  // Sets the wall clock only; monotonic time and waits are unaffected.
  void SetUnixNanos(int64_t unixNanos) ORVANE_EXCLUDES(mu_);

  // Test support: blocks until at least `n` threads are blocked waiting on
  // this clock (WaitFor, SleepFor, alarms; a TimerService's scheduler counts).
  // Lets a test advance time only once the routine under test sleeps.
  void WaitForSleepers(int n) ORVANE_EXCLUDES(mu_);

 private:
  class manualAlarm;

  void sleeping(int delta) ORVANE_EXCLUDES(mu_);
  void removeAlarm(manualAlarm* alarm) ORVANE_EXCLUDES(mu_);

  mutable Mutex mu_;
  CondVar sleepersCv_;
  Duration now_ ORVANE_GUARDED_BY(mu_) = StartMonotonic;
  int64_t unixNanos_ ORVANE_GUARDED_BY(mu_) = StartUnixNanos;
  std::vector<manualAlarm*> alarms_ ORVANE_GUARDED_BY(mu_);
  int sleepers_ ORVANE_GUARDED_BY(mu_) = 0;
};

}  // namespace orvane::base
