/*
 * Implements ManualClock: monotonic and wall time kept under one mutex that move only through
 * Advance and SetUnixNanos, plus alarms that sleep until Advance pushes their copy of the time to
 * a deadline or Wake is called. NewAlarm registers each alarm in alarms_, its destructor removes
 * it, and the clock's destructor ends the process if any remain. Waiting alarms count themselves
 * in sleepers_ so that WaitForSleepers can tell a test when to advance.
 */
#include "testing/manual_clock.h"

#include <algorithm>

#include "engine/base/fatal.h"

namespace orvane::testing {

// Keeps its own copy of the clock's time, updated by Advance under the
// alarm's lock, so that waiting never needs the clock's lock (Advance holds
// the clock's lock while it wakes alarms).
class ManualClock::manualAlarm final : public base::Clock::Alarm {
 public:
  manualAlarm(ManualClock& clock, base::Duration now) : clock_(clock), now_(now) {}
  ~manualAlarm() override { clock_.removeAlarm(this); }

  void WaitUntil(base::Duration deadline) override {
    // Counted before the alarm's lock is taken, so WaitForSleepers may return just before the wait
    // blocks; a setNow in that gap still counts because now_ is checked under mu_.
    clock_.sleeping(1);
    {
      base::MutexLock l(mu_);
      while (!woken_ && now_ < deadline) {
        cv_.Wait(mu_);
      }
      // One Wake releases one wait; a Wake made before WaitUntil makes the next wait return at
      // once.
      woken_ = false;
    }
    clock_.sleeping(-1);
  }

  void Wake() override {
    base::MutexLock l(mu_);
    woken_ = true;
    cv_.Signal();
  }

  void setNow(base::Duration now) {
    base::MutexLock l(mu_);
    now_ = now;
    cv_.Signal();
  }

 private:
  ManualClock& clock_;
  base::Mutex mu_;
  base::CondVar cv_;
  base::Duration now_ ORVANE_GUARDED_BY(mu_);
  bool woken_ ORVANE_GUARDED_BY(mu_) = false;
};

ManualClock::~ManualClock() {
  base::MutexLock l(mu_);
  if (!alarms_.empty()) {
    base::Fatal("ManualClock destroyed while still in use");
  }
}

base::Duration ManualClock::Now() const {
  base::MutexLock l(mu_);
  return now_;
}

int64_t ManualClock::UnixNanos() const {
  base::MutexLock l(mu_);
  return unixNanos_;
}

std::unique_ptr<base::Clock::Alarm> ManualClock::NewAlarm() {
  base::MutexLock l(mu_);
  auto alarm = std::make_unique<manualAlarm>(*this, now_);
  alarms_.push_back(alarm.get());
  return alarm;
}

void ManualClock::Advance(base::Duration d) {
  if (d < base::Duration::zero()) {
    base::Fatal("ManualClock::Advance: negative duration");
  }
  base::MutexLock l(mu_);
  now_ += d;
  // The duration counts nanoseconds here: Advance(1500ms) adds 1500000000 to wall time.
  unixNanos_ += d.count();
  // The clock's lock is held while each alarm's lock is taken; alarms never take the clock's lock
  // while holding their own.
  for (manualAlarm* alarm : alarms_) {
    alarm->setNow(now_);
  }
}

void ManualClock::SetUnixNanos(int64_t unixNanos) {
  base::MutexLock l(mu_);
  unixNanos_ = unixNanos;
}

void ManualClock::WaitForSleepers(int n) {
  base::MutexLock l(mu_);
  while (sleepers_ < n) {
    sleepersCv_.Wait(mu_);
  }
}

void ManualClock::sleeping(int delta) {
  base::MutexLock l(mu_);
  sleepers_ += delta;
  sleepersCv_.SignalAll();
}

void ManualClock::removeAlarm(manualAlarm* alarm) {
  base::MutexLock l(mu_);
  std::erase(alarms_, alarm);
}

}  // namespace orvane::testing
