#include "engine/base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "engine/base/mutex_test_access.h"
#include "testing/latch.h"

namespace orvane::base {
namespace {

bool tryLockElsewhere(Mutex& mu) {
  bool got = false;
  std::thread([&] {
    if (mu.TryLock()) {
      got = true;
      mu.Unlock();
    }
  }).join();
  return got;
}

TEST(MutexTest, TryLockFailsWhileHeldElsewhere) {
  Mutex mu;
  mu.Lock();
  EXPECT_FALSE(tryLockElsewhere(mu));
  mu.Unlock();
  EXPECT_TRUE(tryLockElsewhere(mu));
}

TEST(CondVarTest, WaitUntilPastDeadlineGivesUp) {
  Mutex mu;
  CondVar cv;
  MutexLock l(mu);
  EXPECT_FALSE(cv.WaitUntil(mu, std::chrono::steady_clock::now() - std::chrono::seconds(1)));
}

// Unchecked shared lock and unlock: the analysis rejects a nested shared
// hold, which is exactly what the test exercises.
void rlock(ReaderPreferringRWMutex& mu) ORVANE_NO_THREAD_SAFETY_ANALYSIS { mu.RLock(); }
void runlock(ReaderPreferringRWMutex& mu) ORVANE_NO_THREAD_SAFETY_ANALYSIS { mu.RUnlock(); }

TEST(ReaderPreferringRWMutexTest, NestedSharedHoldDoesNotWaitBehindWriter) {
  ReaderPreferringRWMutex mu;
  std::atomic<bool> wrote{false};
  rlock(mu);
  std::thread writer([&] {
    WriteLock l(mu);
    wrote = true;
  });
  ReaderPreferringRWMutexTestAccess::AwaitWaitingWriters(mu, 1);

  rlock(mu);  // nested, with a writer waiting: must not deadlock
  bool otherReaderGotIn = false;
  std::thread([&] {
    ReadLock l(mu);
    otherReaderGotIn = true;
  }).join();
  runlock(mu);
  EXPECT_TRUE(otherReaderGotIn);
  EXPECT_FALSE(wrote.load());

  runlock(mu);
  writer.join();
  EXPECT_TRUE(wrote.load());
}

template <class M>
class RWMutexExclusionTest : public ::testing::Test {};

using RWMutexTypes = ::testing::Types<RWMutex, ReaderPreferringRWMutex>;
TYPED_TEST_SUITE(RWMutexExclusionTest, RWMutexTypes);

// Writers exclude everyone; readers share. The plain ints are the real
// check: any overlap of a writer with anyone is a data race under TSan.
TYPED_TEST(RWMutexExclusionTest, WritersExcludeReadersAndWriters) {
  constexpr int kWriters = 2;
  constexpr int kReaders = 4;
  constexpr int kRounds = 2000;
  TypeParam mu;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  int a = 0;
  int b = 0;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        WriteLock l(mu);
        EXPECT_EQ(writers.fetch_add(1), 0);
        EXPECT_EQ(readers.load(), 0);
        ++a;
        b = a;
        writers.fetch_sub(1);
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ReadLock l(mu);
        readers.fetch_add(1);
        EXPECT_EQ(writers.load(), 0);
        EXPECT_EQ(a, b);
        readers.fetch_sub(1);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(a, kWriters * kRounds);
}

constexpr int kFirstHolders = 4;

// A fresh lock and the threads that go for it at once.
template <class M>
struct FirstHoldRound {
  M mu;
  orvane::testing::Latch start{kFirstHolders};
  std::atomic<int> inside{0};
};

// A lock's first holds come from several threads at once. mingw-w64's
// std::shared_mutex starts as a static initializer that its first user
// replaces; a thread that lost that race got EINVAL from the lock call,
// which the standard wrapper ignores, and went in beside the holder.
TYPED_TEST(RWMutexExclusionTest, FirstHoldsFromManyThreadsAtOnce) {
  constexpr int kThreads = kFirstHolders;
  constexpr int kRounds = 200;
  // What a writer adds to the count of those inside; a reader adds one.
  constexpr int kWriter = 1000;
  using Round = FirstHoldRound<TypeParam>;
  std::vector<std::unique_ptr<Round>> rounds;
  for (int i = 0; i < kRounds; ++i) rounds.push_back(std::make_unique<Round>());
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Half the threads read: a reader let in beside a writer counts too.
    threads.emplace_back([&, writer = t % 2 == 0] {
      for (const std::unique_ptr<Round>& r : rounds) {
        r->start.ArriveAndWait();
        if (writer) {
          WriteLock l(r->mu);
          if (r->inside.fetch_add(kWriter) != 0) overlaps.fetch_add(1);
          std::this_thread::yield();
          r->inside.fetch_sub(kWriter);
        } else {
          ReadLock l(r->mu);
          if (r->inside.fetch_add(1) >= kWriter) overlaps.fetch_add(1);
          std::this_thread::yield();
          r->inside.fetch_sub(1);
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace orvane::base
