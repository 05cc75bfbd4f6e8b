/*
 * Exercises the Waker through a TestChannel that each platform supplies. It checks readiness and
 * timeout reporting, a wake that stays raised and outranks ready handles, several threads blocked
 * on one Waker all returning after a single Wake, and the empty state after a move or a Close.
 */
#include "engine/base/waker.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/base/notification.h"
#include "engine/base/waker_test_channel.h"

namespace orvane::base {
namespace {

Waker makeWaker() {
  int err = -1;
  Waker w = Waker::Create(err);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(w.Valid());
  return w;
}

TEST(WakerTest, ReportsReadinessTimeoutAndWake) {
  Waker w = makeWaker();
  std::unique_ptr<TestChannel> c = MakeTestChannel();
  // With no watches and a zero timeout, only the unraised signal is polled, so the wait times out
  // at once.
  EXPECT_EQ(w.WaitAny({}, std::chrono::milliseconds(0)).status, WaitStatus::TimedOut);

  std::array<Watch, 2> watches{{{c->Readable(), Interest::Read}, {c->Writable(), Interest::Write}}};
  // There is no timeout, but the writable end is ready, so the wait returns at once with only that
  // flag set.
  EXPECT_EQ(w.WaitAny(watches).status, WaitStatus::Ready);
  EXPECT_FALSE(watches[0].ready);
  EXPECT_TRUE(watches[1].ready);

  c->Fill();
  EXPECT_EQ(w.Wait(c->Readable(), Interest::Read).status, WaitStatus::Ready);

  // Raised for good, and it wins over ready handles; their flags are still set.
  w.Wake();
  // A second Wake must neither block nor fail.
  w.Wake();
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(w.WaitAny(watches, std::chrono::milliseconds(0)).status, WaitStatus::Woken);
    EXPECT_TRUE(watches[0].ready);
    EXPECT_TRUE(watches[1].ready);
  }
}

TEST(WakerTest, BlockedWaitersReturnWhenWokenFromAnotherThread) {
  const Waker w = makeWaker();
  std::unique_ptr<TestChannel> never = MakeTestChannel();
  constexpr int waiters = 3;
  std::array<WaitResult, waiters> got{};
  std::array<Notification, waiters> started;
  std::vector<std::thread> threads;
  for (int i = 0; i < waiters; i++) {
    // Each thread copies i and writes only its own slot of got.
    threads.emplace_back([&, i] {
      started[static_cast<size_t>(i)].Notify();
      // One waits with a limit far beyond the test's life: only the wake ends it.
      got[static_cast<size_t>(i)] =
          i == 0 ? w.WaitAny({}, std::chrono::hours(1)) : w.Wait(never->Readable(), Interest::Read);
    });
  }
  // A start notice does not prove the wait has begun, but a Wake that comes first still ends it
  // because the signal stays raised.
  for (auto& s : started) s.WaitForNotification();
  w.Wake();
  for (auto& t : threads) t.join();
  for (const WaitResult& r : got) EXPECT_EQ(r.status, WaitStatus::Woken);
}

TEST(WakerTest, CreateCloseAndMove) {
  Waker w = makeWaker();
  Waker moved = std::move(w);
  EXPECT_FALSE(w.Valid());
  EXPECT_TRUE(moved.Valid());
  moved.Close();
  // A second Close resets an already empty pointer and does nothing.
  moved.Close();
  EXPECT_FALSE(moved.Valid());
}

}  // namespace
}  // namespace orvane::base
