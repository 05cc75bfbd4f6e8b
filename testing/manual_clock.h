// A clock for tests: time that moves only when told.
//
// Advance() moves monotonic and wall time together and wakes every wait whose
// deadline it reaches; nothing ever sleeps in real time, so rules measured in
// minutes run in milliseconds. It also drives a base::TimerService built on
// it. Thread-safe. Must outlive its alarms and waiters (including a
// TimerService using it).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/mutex.h"
#include "engine/base/thread_annotations.h"

namespace orvane::testing {

class ManualClock final : public base::Clock {
 public:
  // Monotonic time starts at one hour, so that zero can mean "never".
  static constexpr base::Duration StartMonotonic = std::chrono::hours(1);
  // Wall time starts at 2020-01-01 00:00:00 UTC.
  static constexpr int64_t StartUnixNanos = 1577836800LL * 1000000000LL;

  ManualClock() = default;
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  [[nodiscard]] base::Duration Now() const override ORVANE_EXCLUDES(mu_);
  [[nodiscard]] int64_t UnixNanos() const override ORVANE_EXCLUDES(mu_);
  [[nodiscard]] std::unique_ptr<Alarm> NewAlarm() override ORVANE_EXCLUDES(mu_);

  // Moves monotonic and wall time forward by `d` (which must not be
  // negative) and wakes the waits that are due.
  void Advance(base::Duration d) ORVANE_EXCLUDES(mu_);
  // Sets the wall clock only; monotonic time and waits are unaffected.
  void SetUnixNanos(int64_t unixNanos) ORVANE_EXCLUDES(mu_);

  // Blocks until at least `n` threads are blocked waiting on this clock
  // (WaitFor, SleepFor, alarms; a TimerService's scheduler counts). Lets a
  // test advance time only once the routine under test sleeps.
  void WaitForSleepers(int n) ORVANE_EXCLUDES(mu_);

 private:
  class manualAlarm;

  void sleeping(int delta) ORVANE_EXCLUDES(mu_);
  void removeAlarm(manualAlarm* alarm) ORVANE_EXCLUDES(mu_);

  mutable base::Mutex mu_;
  base::CondVar sleepersCv_;
  base::Duration now_ ORVANE_GUARDED_BY(mu_) = StartMonotonic;
  int64_t unixNanos_ ORVANE_GUARDED_BY(mu_) = StartUnixNanos;
  std::vector<manualAlarm*> alarms_ ORVANE_GUARDED_BY(mu_);
  int sleepers_ ORVANE_GUARDED_BY(mu_) = 0;
};

}  // namespace orvane::testing
