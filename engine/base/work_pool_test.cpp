#include "engine/base/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/notification.h"
#include "testing/latch.h"

namespace orvane::base {
namespace {

// A run starts after every Notify, and runs never overlap: a body that
// drains a counter of notifications sees every one, one run at a time.
TEST(StrandTest, EveryNotifyIsFollowedByARunAndRunsNeverOverlap) {
  WorkPool pool(4);
  std::atomic<int> pending{0};
  std::atomic<int> seen{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  Strand strand(pool, [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    seen.fetch_add(pending.exchange(0));
    inside.fetch_sub(1);
    return false;
  });
  constexpr int threads = 4, perThread = 2000;
  orvane::testing::Latch start(threads);
  std::vector<std::thread> notifiers;
  for (int t = 0; t < threads; t++) {
    notifiers.emplace_back([&] {
      start.ArriveAndWait();
      for (int i = 0; i < perThread; i++) {
        pending.fetch_add(1);
        strand.Notify(nullptr);
      }
    });
  }
  for (auto& t : notifiers) t.join();
  strand.WaitIdle();
  EXPECT_EQ(seen.load(), threads * perThread);
  EXPECT_FALSE(overlapped.load());
}

TEST(StrandTest, ARunKeepsItsOwnerUntilItHasFinished) {
  WorkPool pool(1);
  Notification release;
  std::weak_ptr<int> watched;
  Strand strand(pool, [&] {
    release.WaitForNotification();
    return false;
  });
  {
    auto owner = std::make_shared<int>(7);
    watched = owner;
    strand.Notify(owner);
  }
  EXPECT_FALSE(watched.expired());
  release.Notify();
  strand.WaitIdle();
  pool.Close();  // joined: the job, and its reference, are gone
  EXPECT_TRUE(watched.expired());
}

// One pool thread: a body that stops with work left goes behind the strand
// notified meanwhile.
TEST(StrandTest, ABodyWithWorkLeftLetsOthersRunFirst) {
  WorkPool pool(1);
  std::string order;  // only the pool's thread writes it
  int left = 3;
  Strand other(pool, [&] {
    order += 'b';
    return false;
  });
  Strand busy(pool, [&] {
    order += 'a';
    if (order.size() == 1) other.Notify(nullptr);
    return --left > 0;
  });
  busy.Notify(nullptr);
  busy.WaitIdle();
  other.WaitIdle();
  EXPECT_EQ(order, "abaa");
}

TEST(StrandTest, RunsHereOnlyWhenIdleAndANotifyMeanwhileRunsTheBodyAfter) {
  WorkPool pool(1);
  Notification release;
  std::atomic<int> bodyRuns{0};
  std::atomic<bool> blockBody{true};
  Strand strand(pool, [&] {
    if (blockBody.load()) release.WaitForNotification();
    bodyRuns.fetch_add(1);
    return false;
  });

  // Idle: runs here, on this thread, and gives back what it returned.
  std::thread::id ranOn;
  EXPECT_FALSE(strand.TryRunHere(
      [&] {
        ranOn = std::this_thread::get_id();
        return false;
      },
      nullptr));
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  // A run scheduled or in progress: nothing runs here.
  strand.Notify(nullptr);
  bool ranHere = false;
  EXPECT_FALSE(strand.TryRunHere(
      [&] {
        ranHere = true;
        return true;
      },
      nullptr));
  EXPECT_FALSE(ranHere);
  release.Notify();
  strand.WaitIdle();
  EXPECT_EQ(bodyRuns.load(), 1);

  // A Notify while running here: the body runs on the pool afterwards.
  blockBody.store(false);
  EXPECT_TRUE(strand.TryRunHere(
      [&] {
        strand.Notify(nullptr);
        return bodyRuns.load() == 1;
      },
      nullptr));
  strand.WaitIdle();
  EXPECT_EQ(bodyRuns.load(), 2);
}

TEST(StrandTest, CloseRunsWhatIsScheduledAndNothingAfter) {
  WorkPool pool(1);
  std::atomic<int> runs{0};
  Notification release;
  Strand blocker(pool, [&] {
    release.WaitForNotification();
    return false;
  });
  Strand counted(pool, [&] {
    runs.fetch_add(1);
    return false;
  });
  blocker.Notify(nullptr);
  counted.Notify(nullptr);  // queued behind the blocker
  std::thread closer([&] { pool.Close(); });
  release.Notify();
  closer.join();
  EXPECT_EQ(runs.load(), 1);
  counted.Notify(nullptr);
  counted.WaitIdle();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace orvane::base
