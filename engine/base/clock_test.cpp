#include "engine/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace orvane::base {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, StartsAtDocumentedPointAndMovesOnlyWhenTold) {
  ManualClock clock;
  EXPECT_EQ(clock.Now(), 1h);
  EXPECT_EQ(clock.UnixNanos(), 1577836800LL * 1000000000LL);
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now(), 1h + 1500ms);
  EXPECT_EQ(clock.UnixNanos(), 1577836801500000000LL);
  clock.SetUnixNanos(42);
  EXPECT_EQ(clock.UnixNanos(), 42);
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
  EXPECT_FALSE(returned.load());
  clock.Advance(1ms);
  waiter.join();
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

TEST(ClockTest, ImmediateWaits) {
  ManualClock manual;
  Clock* clocks[] = {&manual, &SystemClock::Get()};
  for (Clock* clock : clocks) {
    Notification n;
    EXPECT_FALSE(clock->WaitFor(n, 0s));
    EXPECT_FALSE(clock->WaitFor(n, -1s));
    n.Notify();
    EXPECT_TRUE(clock->WaitFor(n, 1h));
  }
}

TEST(ClockTest, AlarmWakeIsSticky) {
  ManualClock manual;
  Clock* clocks[] = {&manual, &SystemClock::Get()};
  for (Clock* clock : clocks) {
    std::unique_ptr<Clock::Alarm> alarm = clock->NewAlarm();
    alarm->Wake();
    alarm->WaitUntil(Duration::max());  // returns: the wake came first
    alarm->WaitUntil(clock->Now());     // returns: deadline reached
    std::thread waker([&] { alarm->Wake(); });
    alarm->WaitUntil(Duration::max());
    waker.join();
  }
}

TEST(ClockTest, ManualAlarmWakesWhenTimeReachesDeadline) {
  ManualClock clock;
  std::unique_ptr<Clock::Alarm> alarm = clock.NewAlarm();
  const Duration deadline = clock.Now() + 3s;
  std::thread sleeper([&] { alarm->WaitUntil(deadline); });
  clock.WaitForSleepers(1);
  clock.Advance(3s);
  sleeper.join();
}

TEST(SystemClockTest, ReadsRealTime) {
  Clock& clock = DefaultClock();
  EXPECT_EQ(&clock, &SystemClock::Get());
  const Duration a = clock.Now();
  EXPECT_LE(a, clock.Now());
  EXPECT_GT(clock.UnixNanos(), ManualClock::StartUnixNanos);
  Notification never;
  EXPECT_FALSE(clock.WaitFor(never, 1ms));
  EXPECT_GE(clock.Now() - a, 1ms);
}

}  // namespace
}  // namespace orvane::base
