#include "engine/base/clock.h"

#include <algorithm>

#include "engine/base/fatal.h"

namespace orvane::base {
namespace {

Duration addSaturating(Duration a, Duration b) {
  if (b > Duration::zero() && a > Duration::max() - b) {
    return Duration::max();
  }
  return a + b;
}

// Beyond a century a deadline is "never"; this keeps steady_clock time
// points from overflowing.
constexpr Duration kForever = std::chrono::hours(24 * 365 * 100);

class systemAlarm final : public Clock::Alarm {
 public:
  void WaitUntil(Duration deadline) override {
    const Duration now = std::chrono::steady_clock::now().time_since_epoch();
    const bool forever = deadline == Duration::max() || deadline - now > kForever;
    const std::chrono::steady_clock::time_point until(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(forever ? now : deadline));
    MutexLock l(mu_);
    while (!woken_) {
      if (forever) {
        cv_.Wait(mu_);
      } else if (!cv_.WaitUntil(mu_, until)) {
        break;
      }
    }
    woken_ = false;
  }

  void Wake() override {
    MutexLock l(mu_);
    woken_ = true;
    cv_.Signal();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool woken_ ORVANE_GUARDED_BY(mu_) = false;
};

}  // namespace

bool Clock::WaitFor(Notification& n, Duration d) {
  if (n.HasBeenNotified() || d <= Duration::zero()) {
    return n.HasBeenNotified();
  }
  std::unique_ptr<Alarm> alarm = NewAlarm();
  const Duration deadline = addSaturating(Now(), d);
  Notification::Listener listener(n, [a = alarm.get()] { a->Wake(); });
  while (true) {
    if (n.HasBeenNotified()) {
      return true;
    }
    if (Now() >= deadline) {
      return false;
    }
    alarm->WaitUntil(deadline);
  }
}

void Clock::SleepFor(Duration d) {
  Notification never;
  (void)WaitFor(never, d);
}

Clock& SystemClock::Get() {
  static SystemClock* const clock = new SystemClock();
  return *clock;
}

Clock& DefaultClock() { return SystemClock::Get(); }

Duration SystemClock::Now() const {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

int64_t SystemClock::UnixNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool SystemClock::WaitFor(Notification& n, Duration d) {
  return n.WaitForNotificationWithTimeout(d);
}

std::unique_ptr<Clock::Alarm> SystemClock::NewAlarm() { return std::make_unique<systemAlarm>(); }

// Keeps its own copy of the clock's time, updated by Advance under the
// alarm's lock, so that waiting never needs the clock's lock (Advance holds
// the clock's lock while it wakes alarms).
class ManualClock::manualAlarm final : public Clock::Alarm {
 public:
  manualAlarm(ManualClock& clock, Duration now) : clock_(clock), now_(now) {}
  ~manualAlarm() override { clock_.removeAlarm(this); }

  void WaitUntil(Duration deadline) override {
    clock_.sleeping(1);
    {
      MutexLock l(mu_);
      while (!woken_ && now_ < deadline) {
        cv_.Wait(mu_);
      }
      woken_ = false;
    }
    clock_.sleeping(-1);
  }

  void Wake() override {
    MutexLock l(mu_);
    woken_ = true;
    cv_.Signal();
  }

  void setNow(Duration now) {
    MutexLock l(mu_);
    now_ = now;
    cv_.Signal();
  }

 private:
  ManualClock& clock_;
  Mutex mu_;
  CondVar cv_;
  Duration now_ ORVANE_GUARDED_BY(mu_);
  bool woken_ ORVANE_GUARDED_BY(mu_) = false;
};

ManualClock::~ManualClock() {
  MutexLock l(mu_);
  if (!alarms_.empty()) {
    Fatal("ManualClock destroyed while still in use");
  }
}

Duration ManualClock::Now() const {
  MutexLock l(mu_);
  return now_;
}

int64_t ManualClock::UnixNanos() const {
  MutexLock l(mu_);
  return unixNanos_;
}

std::unique_ptr<Clock::Alarm> ManualClock::NewAlarm() {
  MutexLock l(mu_);
  auto alarm = std::make_unique<manualAlarm>(*this, now_);
  alarms_.push_back(alarm.get());
  return alarm;
}

void ManualClock::Advance(Duration d) {
  if (d < Duration::zero()) {
    Fatal("ManualClock::Advance: negative duration");
  }
  MutexLock l(mu_);
  now_ += d;
  unixNanos_ += d.count();
  for (manualAlarm* alarm : alarms_) {
    alarm->setNow(now_);
  }
}

void ManualClock::SetUnixNanos(int64_t unixNanos) {
  MutexLock l(mu_);
  unixNanos_ = unixNanos;
}

void ManualClock::WaitForSleepers(int n) {
  MutexLock l(mu_);
  while (sleepers_ < n) {
    sleepersCv_.Wait(mu_);
  }
}

void ManualClock::sleeping(int delta) {
  MutexLock l(mu_);
  sleepers_ += delta;
  sleepersCv_.SignalAll();
}

void ManualClock::removeAlarm(manualAlarm* alarm) {
  MutexLock l(mu_);
  std::erase(alarms_, alarm);
}

}  // namespace orvane::base
