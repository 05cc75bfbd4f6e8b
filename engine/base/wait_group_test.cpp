/*
 * Tests that Wait returns at zero and after every holder finishes, that the onZero callback runs
 * once, and that a negative count aborts.
 */
#include "engine/base/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvane::base {
namespace {

TEST(WaitGroupTest, WaitReturnsAtZero) {
  WaitGroup wg;
  wg.Wait();
  wg.Add(2);
  wg.Done();
  wg.Done();
  wg.Wait();
}

TEST(WaitGroupTest, WaitSeesEveryHolderFinish) {
  constexpr int kHolders = 8;
  WaitGroup wg;
  int results[kHolders] = {};
  wg.Add(kHolders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kHolders; ++i) {
    threads.emplace_back([&, i] {
      results[i] = i + 1;
      wg.Done();
    });
  }
  // Each holder writes its result before Done, so once Wait returns every write is visible here.
  wg.Wait();
  for (int i = 0; i < kHolders; ++i) {
    EXPECT_EQ(results[i], i + 1);
  }
  for (std::thread& t : threads) {
    t.join();
  }
}

TEST(WaitGroupTest, OnZeroRunsOnceBeforeWaitReturns) {
  int calls = 0;
  bool closed = false;
  WaitGroup wg([&] {
    ++calls;
    closed = true;
  });
  wg.Wait();
  EXPECT_EQ(calls, 0);  // never positive yet

  wg.Add(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] { wg.Done(); });
  }
  bool closedSeenByWaiter = false;
  std::thread waiter([&] {
    wg.Wait();
    // Wait returns only after the callback has finished, so closed is already true when read here.
    closedSeenByWaiter = closed;
  });
  for (std::thread& t : threads) {
    t.join();
  }
  waiter.join();
  EXPECT_TRUE(closedSeenByWaiter);

  // fired_ stays set, so reaching zero a second time does not call onZero again.
  wg.Add(1);
  wg.Done();
  EXPECT_EQ(calls, 1);
}

TEST(WaitGroupDeathTest, NegativeCounterAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WaitGroup wg;
  EXPECT_DEATH(wg.Done(), "negative WaitGroup counter");
}

}  // namespace
}  // namespace orvane::base
