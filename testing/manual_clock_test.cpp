/*
 * Checks ManualClock's starting values and that its waits (WaitFor, SleepFor, alarms) end only
 * when notified or when Advance reaches their deadline. Each threaded case waits for
 * WaitForSleepers(1) before acting, so time moves only once the waiter is counted.
 */
#include "testing/manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine/base/notification.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Duration;
using base::Notification;

TEST(ManualClockTest, StartsAtDocumentedPointAndMovesOnlyWhenTold) {
  ManualClock clock;
  EXPECT_EQ(clock.Now(), 1h);
  EXPECT_EQ(clock.UnixNanos(), 1577836800LL * 1000000000LL);
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now(), 1h + 1500ms);
  // 1577836800 s plus 1.5 s is 1577836801500000000 ns.
  EXPECT_EQ(clock.UnixNanos(), 1577836801500000000LL);
  clock.SetUnixNanos(42);
  EXPECT_EQ(clock.UnixNanos(), 42);
  // Setting wall time leaves monotonic time where Advance put it.
  EXPECT_EQ(clock.Now(), 1h + 1500ms);
}

TEST(ManualClockTest, WaitForReturnsTrueWhenNotified) {
  ManualClock clock;
  Notification stop;
  bool result = false;
  std::thread waiter([&] { result = clock.WaitFor(stop, 10s); });
  clock.WaitForSleepers(1);
  stop.Notify();
  waiter.join();
  EXPECT_TRUE(result);
  // A notified wait returns true and leaves time untouched.
  EXPECT_EQ(clock.Now(), 1h);
}

TEST(ManualClockTest, WaitForReturnsFalseOnceTheDelayHasPassed) {
  ManualClock clock;
  Notification stop;
  std::atomic<bool> returned{false};
  bool result = true;
  std::thread waiter([&] {
    result = clock.WaitFor(stop, 5s);
    returned = true;
  });
  clock.WaitForSleepers(1);
  clock.Advance(4999ms);
  // At 4999 ms of a 5 s delay the waiter must not yet have returned.
  EXPECT_FALSE(returned.load());
  clock.Advance(1ms);
  waiter.join();
  // false means the delay ran out, and stop was never notified.
  EXPECT_FALSE(result);
  EXPECT_FALSE(stop.HasBeenNotified());
}

TEST(ManualClockTest, SleepForWakesAfterAdvance) {
  ManualClock clock;
  std::thread sleeper([&] { clock.SleepFor(2s); });
  clock.WaitForSleepers(1);
  clock.Advance(3s);
  sleeper.join();
}

TEST(ManualClockTest, AlarmWakesWhenTimeReachesDeadline) {
  ManualClock clock;
  std::unique_ptr<Clock::Alarm> alarm = clock.NewAlarm();
  // The deadline is absolute monotonic time: 1h + 3s.
  const Duration deadline = clock.Now() + 3s;
  std::thread sleeper([&] { alarm->WaitUntil(deadline); });
  clock.WaitForSleepers(1);
  clock.Advance(3s);
  sleeper.join();
}

}  // namespace
}  // namespace orvane::testing
