/*
 * Provides the steady-clock SystemClock, its condition-variable Alarm, and the generic
 * Clock::WaitFor that other clocks inherit. The generic WaitFor turns a notification into an alarm
 * wake through a Notification::Listener and loops on the clock's own Now(), so it serves any clock
 * that implements Now and NewAlarm. SleepFor is a WaitFor on a notification nobody fires.
 */
#include "engine/base/clock.h"

#include "engine/base/mutex.h"
#include "engine/base/thread_annotations.h"

namespace orvane::base {
namespace {

// Clamps at Duration::max() instead of overflowing, and WaitUntil treats that value as no
// deadline.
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
    // A far deadline waits without a timeout and never reads until; now is converted in that case
    // only to keep the conversion in range.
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
    // Clears the wake so that one Wake() releases exactly one WaitUntil.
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
  // The listener wakes the alarm when n is notified. The loop rechecks both conditions after each
  // return, since WaitUntil also returns on an earlier sticky wake.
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

}  // namespace orvane::base
