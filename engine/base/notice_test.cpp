/*
 * Checks that notices reach only the sink registered at the time, that Noticef formats before
 * delivery, and that 400 notices sent from 4 threads all arrive; the sink guards its vector with
 * its own mutex because Notice may call it from several threads.
 */
#include "engine/base/notice.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/base/mutex.h"

namespace orvane::base {
namespace {

TEST(Notice, ReachesTheRegisteredSinkOnly) {
  std::vector<std::string> got;
  Notice("before any sink");
  SetNoticeSink([&got](std::string_view m) { got.emplace_back(m); });
  Notice("Adapter created");
  Noticef("Registered I/O is unavailable: %v", "not supported");
  SetNoticeSink(nullptr);
  Notice("after removal");
  EXPECT_EQ(got, (std::vector<std::string>{"Adapter created",
                                           "Registered I/O is unavailable: not supported"}));
}

TEST(Notice, FromManyThreadsEachArrivesWhole) {
  Mutex mu;
  std::vector<std::string> got;
  SetNoticeSink([&](std::string_view m) {
    MutexLock l(mu);
    got.emplace_back(m);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) Noticef("thread %d notice %d", t, i);
    });
  }
  for (std::thread& th : threads) th.join();
  SetNoticeSink(nullptr);
  // SetNoticeSink(nullptr) has returned, so no call still reaches the lambda; the lock is taken
  // because got is shared with it.
  MutexLock l(mu);
  EXPECT_EQ(got.size(), 400u);
}

}  // namespace
}  // namespace orvane::base
