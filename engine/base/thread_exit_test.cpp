#include "engine/base/thread_exit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::base {
namespace {

struct Record {
  std::mutex mu;
  std::vector<int> seen;
};

struct Owned {
  Record* record;
  int value;
};

// The shape that breaks with mingw-w64's thread_local destructors: a
// per-thread object reached through thread-local storage, cleaned up as
// each of many threads ends. The cleanup must see it whole.
TEST(AtThreadExitTest, EachThreadCleansUpItsOwnObjectWhole) {
  constexpr int threads = 8;
  Record record;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&record, t] {
      thread_local Owned* owned = nullptr;
      owned = new Owned{&record, 100 + t};
      AtThreadExit(
          [](void* p) {
            auto* o = static_cast<Owned*>(p);
            std::lock_guard<std::mutex> l(o->record->mu);
            o->record->seen.push_back(o->value);
            delete o;
          },
          owned);
    });
  }
  for (std::thread& t : pool) t.join();
  std::vector<int> seen = record.seen;
  std::sort(seen.begin(), seen.end());
  std::vector<int> want;
  for (int t = 0; t < threads; ++t) want.push_back(100 + t);
  EXPECT_EQ(seen, want);
}

TEST(AtThreadExitTest, RunsOnceEachInReverseOrderAfterTheThreadsWork) {
  std::vector<int> order;
  std::thread([&order] {
    AtThreadExit([](void* p) { static_cast<std::vector<int>*>(p)->push_back(1); }, &order);
    AtThreadExit([](void* p) { static_cast<std::vector<int>*>(p)->push_back(2); }, &order);
    order.push_back(0);
  }).join();
  EXPECT_EQ(order, (std::vector<int>{0, 2, 1}));
}

}  // namespace
}  // namespace orvane::base
