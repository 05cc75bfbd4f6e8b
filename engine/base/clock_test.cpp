/*
 * Runs the same wait and alarm checks against a manual clock and the system clock, then checks the
 * system clock against real time.
 */
#include "engine/base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "testing/manual_clock.h"

namespace orvane::base {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, ImmediateWaits) {
  orvane::testing::ManualClock manual;
  Clock* clocks[] = {&manual, &SystemClock::Get()};
  for (Clock* clock : clocks) {
    Notification n;
    // A zero or negative wait on an unnotified notification must report false at once, not block.
    EXPECT_FALSE(clock->WaitFor(n, 0s));
    EXPECT_FALSE(clock->WaitFor(n, -1s));
    n.Notify();
    EXPECT_TRUE(clock->WaitFor(n, 1h));
  }
}

TEST(ClockTest, AlarmWakeIsSticky) {
  orvane::testing::ManualClock manual;
  Clock* clocks[] = {&manual, &SystemClock::Get()};
  for (Clock* clock : clocks) {
    std::unique_ptr<Clock::Alarm> alarm = clock->NewAlarm();
    alarm->Wake();
    alarm->WaitUntil(Duration::max());  // returns: the wake came first
    alarm->WaitUntil(clock->Now());     // returns: deadline reached
    // The waker may run before or after WaitUntil begins; Wake is sticky, so either order returns.
    std::thread waker([&] { alarm->Wake(); });
    alarm->WaitUntil(Duration::max());
    waker.join();
  }
}

TEST(SystemClockTest, ReadsRealTime) {
  Clock& clock = DefaultClock();
  EXPECT_EQ(&clock, &SystemClock::Get());
  const Duration a = clock.Now();
  EXPECT_LE(a, clock.Now());
  EXPECT_GT(clock.UnixNanos(), orvane::testing::ManualClock::StartUnixNanos);
  Notification never;
  EXPECT_FALSE(clock.WaitFor(never, 1ms));
  EXPECT_GE(clock.Now() - a, 1ms);
}

}  // namespace
}  // namespace orvane::base
