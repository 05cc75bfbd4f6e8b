/*
 * Tests Notification: one Notify releases waiters blocked before it and any that wait after it, a
 * second Notify changes nothing, timed waits fail until notified, and a Listener's callback runs
 * once, only while the listener exists.
 */
#include "engine/base/notification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace orvane::base {
namespace {

TEST(NotificationTest, ReleasesPresentAndFutureWaiters) {
  Notification n;
  EXPECT_FALSE(n.HasBeenNotified());
  // A zero timeout only polls; before Notify it returns false at once.
  EXPECT_FALSE(n.WaitForNotificationWithTimeout(std::chrono::nanoseconds(0)));
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] { n.WaitForNotification(); });
  }
  n.Notify();
  n.Notify();
  for (std::thread& t : waiters) {
    t.join();
  }
  EXPECT_TRUE(n.HasBeenNotified());
  n.WaitForNotification();
  // Already notified, the wait returns at once, so the hour is never spent.
  EXPECT_TRUE(n.WaitForNotificationWithTimeout(std::chrono::hours(1)));
}

TEST(NotificationTest, TimeoutWithoutNotify) {
  Notification n;
  EXPECT_FALSE(n.WaitForNotificationWithTimeout(std::chrono::milliseconds(1)));
  EXPECT_FALSE(n.WaitForNotificationWithTimeout(std::chrono::nanoseconds(-5)));
}

TEST(NotificationTest, ListenerCalledOnceOnlyWhileRegistered) {
  Notification n;
  int calls = 0;
  {
    // Destroyed before Notify, so its +100 must never run; calls is 1 only if it was unregistered.
    Notification::Listener removed(n, [&] { calls += 100; });
  }
  Notification::Listener listener(n, [&] { ++calls; });
  n.Notify();
  n.Notify();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orvane::base
