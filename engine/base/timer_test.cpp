/*
 * Checks TimerService and Timer against the timer contract, mostly on a ManualClock, so that
 * expiries happen only when a test advances it. After advancing, a test waits through
 * TimerServiceTestAccess before it checks counters: WaitIdle until all due work has run, or
 * WaitDispatched until an expiry has fired. Notifications hold a handler inside its body, which
 * places a running or queued handler at a chosen moment. Small worker bounds force expiries to
 * queue.
 */
#include "engine/base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/base/notification.h"
#include "engine/base/timer_test_access.h"
#include "testing/manual_clock.h"

namespace orvane::base {
namespace {

using namespace std::chrono_literals;

// How long a test waits for what must happen, so that a fault fails it
// instead of hanging it.
constexpr Duration giveUp = 30s;

class TimerTest : public ::testing::Test {
 protected:
  // Advances the clock and waits until everything due has run.
  void advance(Duration d) {
    clock_.Advance(d);
    TimerServiceTestAccess::WaitIdle(service_);
  }

  orvane::testing::ManualClock clock_;
  // Declared after clock_, so the service is built after the clock and destroyed before it, as the
  // clock must outlive its TimerService.
  TimerService service_{clock_};
};

TEST_F(TimerTest, FiresAfterTheDelayAndNotBefore) {
  std::atomic<int> runs{0};
  Timer t(service_, [&] { ++runs; });
  EXPECT_FALSE(t.IsPending());
  t.Mod(5s);
  EXPECT_TRUE(t.IsPending());
  // This stops one millisecond short of the 5s deadline, so the timer is still pending and has not
  // run. The last 1ms reaches the deadline and it runs once; a further hour adds no run.
  advance(4999ms);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_TRUE(t.IsPending());
  advance(1ms);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(t.IsPending());
  advance(1h);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(TimerTest, ZeroAndNegativeDelaysFireAtOnce) {
  std::atomic<int> runs{0};
  Timer t(service_, [&] { ++runs; });
  t.Mod(0s);
  TimerServiceTestAccess::WaitIdle(service_);
  EXPECT_EQ(runs.load(), 1);
  t.Mod(-3s);
  TimerServiceTestAccess::WaitIdle(service_);
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(TimerTest, ModMovesThePendingDeadline) {
  struct Case {
    const char* name;
    Duration first;
    Duration afterFirst;  // clock moved before re-arming
    Duration second;
    Duration notYet;  // from the re-arm: the handler has not run
  };
  // In "later" the timer is armed for 5s, the clock moves 3s and it is re-armed for 5s, moving the
  // deadline from 5s to 8s. Advancing 4999ms then reaches 7.999s, past the old deadline, with no
  // run. In "earlier" 10s is replaced by 2s; the final advance also passes the replaced deadline
  // and must add no run.
  const Case cases[] = {
      {"later", 5s, 3s, 5s, 4999ms},
      {"earlier", 10s, 0s, 2s, 1999ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> runs{0};
    Timer t(service_, [&] { ++runs; });
    t.Mod(c.first);
    advance(c.afterFirst);
    t.Mod(c.second);
    advance(c.notYet);
    EXPECT_EQ(runs.load(), 0);
    advance(c.second - c.notYet);
    EXPECT_EQ(runs.load(), 1);
    advance(c.first + c.second);
    EXPECT_EQ(runs.load(), 1);
  }
}

TEST_F(TimerTest, DelBeforeExpiryPreventsTheRun) {
  std::atomic<int> runs{0};
  Timer t(service_, [&] { ++runs; });
  t.Mod(5s);
  advance(4s);
  t.Del();
  EXPECT_FALSE(t.IsPending());
  advance(1h);
  EXPECT_EQ(runs.load(), 0);
  t.Del();  // idempotent
}

// The platform timer has fired (the expiry is dispatched) but the callback
// waits for the timer's own running handler: Del then wins.
TEST(TimerDelTest, DelAfterFiringWhileOwnHandlerRuns) {
  orvane::testing::ManualClock clock;
  TimerService service(clock, 2);
  Notification started;
  Notification release;
  std::atomic<int> runs{0};
  Timer t(service, [&] {
    // Only the first run blocks; a second run would return at once and leave runs at 2, which the
    // final check would catch.
    if (runs.fetch_add(1) == 0) {
      started.Notify();
      release.WaitForNotification();
    }
  });
  t.Mod(1s);
  clock.Advance(1s);
  started.WaitForNotification();
  t.Mod(1s);
  clock.Advance(1s);
  // Two dispatches mean the re-armed expiry has fired and waits behind the same timer's
  // still-blocked handler; the Del that follows must keep it from running.
  TimerServiceTestAccess::WaitDispatched(service, 2);
  t.Del();
  release.Notify();
  TimerServiceTestAccess::WaitIdle(service);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(t.IsPending());
}

// Same, with the expiry queued behind another timer's handler.
TEST(TimerDelTest, DelAfterFiringWhileQueued) {
  orvane::testing::ManualClock clock;
  // One worker at most: once blocker's handler holds it, t's expiry at 2s is dispatched but waits
  // for a worker.
  TimerService service(clock, 1, 1);
  Notification started;
  Notification release;
  Timer blocker(service, [&] {
    started.Notify();
    release.WaitForNotification();
  });
  std::atomic<int> runs{0};
  Timer t(service, [&] { ++runs; });
  blocker.Mod(1s);
  t.Mod(2s);
  clock.Advance(1s);
  started.WaitForNotification();
  clock.Advance(1s);
  TimerServiceTestAccess::WaitDispatched(service, 2);
  // Dispatched but not yet started still counts as pending.
  EXPECT_TRUE(t.IsPending());
  t.Del();
  EXPECT_FALSE(t.IsPending());
  release.Notify();
  TimerServiceTestAccess::WaitIdle(service);
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(TimerTest, DelSyncWaitsForTheRunningHandler) {
  Notification started;
  Notification release;
  std::atomic<bool> finished{false};
  Timer t(service_, [&] {
    started.Notify();
    release.WaitForNotification();
    finished = true;
  });
  t.Mod(1s);
  clock_.Advance(1s);
  started.WaitForNotification();
  bool finishedWhenDelSyncReturned = false;
  // DelSync is called on another thread because it blocks until the held handler returns; finished
  // must already be true when it does.
  std::thread deleter([&] {
    t.DelSync();
    finishedWhenDelSyncReturned = finished.load();
  });
  release.Notify();
  deleter.join();
  EXPECT_TRUE(finishedWhenDelSyncReturned);
  EXPECT_FALSE(t.IsPending());
}

TEST_F(TimerTest, HandlerMayReArmItself) {
  std::atomic<int> runs{0};
  std::unique_ptr<Timer> t;
  t = std::make_unique<Timer>(service_, [&] {
    // Runs 1 and 2 re-arm for another 10s and run 3 does not, so four 10s advances see 1, 2, 3, 3
    // runs.
    if (++runs < 3) {
      t->Mod(10s);
    }
  });
  t->Mod(10s);
  for (int i = 1; i <= 4; ++i) {
    advance(10s);
    EXPECT_EQ(runs.load(), std::min(i, 3));
  }
  EXPECT_FALSE(t->IsPending());
}

TEST(TimerOrderTest, DeadlineOrderThenArmingOrder) {
  orvane::testing::ManualClock clock;
  // A single worker runs handlers one after another, so order records the dispatch order.
  TimerService service(clock, 1, 1);
  Mutex mu;
  std::string order;
  auto record = [&](char name) {
    return [&, name] {
      MutexLock l(mu);
      order += name;
    };
  };
  Timer a(service, record('a'));
  Timer b(service, record('b'));
  Timer c(service, record('c'));
  Timer d(service, record('d'));
  Timer e(service, record('e'));
  a.Mod(3s);
  d.Mod(2s);
  b.Mod(1s);
  c.Mod(2s);
  e.Mod(9s);
  e.Mod(2s);  // re-armed last: after d and c
  clock.Advance(5s);
  TimerServiceTestAccess::WaitIdle(service);
  MutexLock l(mu);
  // After 5s: b at 1s; then d, c and e at 2s, in the order they were last armed; then a at 3s.
  EXPECT_EQ(order, "bdcea");
}

// Handlers may block (a send, a delay). However many do, a timer that falls
// due meanwhile runs on time, until the service's bound on workers.
TEST(TimerBlockingTest, BlockedHandlersDoNotHoldBackOtherTimers) {
  struct Case {
    int workers;
    int maxWorkers;
    int blocked;
    bool runsOnTime;
  };
  // In {4, 256, 12} twelve blockers exceed the four starting workers, so the service must add
  // workers for all twelve to start and for other to run at 2s. In {2, 3, 3} the three blockers
  // fill the bound of three, so other's expiry fires but waits for release.
  for (const Case& c : {Case{1, 256, 1, true}, Case{4, 256, 4, true}, Case{4, 256, 12, true},
                        Case{2, 3, 3, false}}) {
    SCOPED_TRACE(c.blocked);
    orvane::testing::ManualClock clock;
    TimerService service(clock, c.workers, c.maxWorkers);
    Notification release;
    Mutex mu;
    CondVar cv;
    int started = 0;
    std::vector<std::unique_ptr<Timer>> blockers;
    for (int i = 0; i < c.blocked; ++i) {
      blockers.push_back(std::make_unique<Timer>(service, [&] {
        {
          MutexLock l(mu);
          ++started;
          cv.SignalAll();
        }
        release.WaitForNotification();
      }));
      blockers.back()->Mod(1s);
    }
    Notification ran;
    Timer other(service, [&] { ran.Notify(); });
    other.Mod(2s);
    clock.Advance(1s);
    {
      const auto deadline = std::chrono::steady_clock::now() + giveUp;
      MutexLock l(mu);
      // Waits, bounded by giveUp, until min(blocked, maxWorkers) handlers have started; for {2, 3,
      // 3} that is 3.
      while (started < std::min(c.blocked, c.maxWorkers) && cv.WaitUntil(mu, deadline)) {
      }
      EXPECT_EQ(started, std::min(c.blocked, c.maxWorkers)) << "handlers that block run at once";
    }
    clock.Advance(1s);
    if (c.runsOnTime) {
      EXPECT_TRUE(ran.WaitForNotificationWithTimeout(giveUp));
    } else {
      // Every worker the service may have is blocked: the expiry waits.
      TimerServiceTestAccess::WaitDispatched(service, static_cast<uint64_t>(c.blocked) + 1);
      EXPECT_FALSE(ran.HasBeenNotified());
    }
    release.Notify();
    TimerServiceTestAccess::WaitIdle(service);
    EXPECT_TRUE(ran.HasBeenNotified());
  }
}

// An expiry that comes while the timer's own handler blocks runs after it,
// never beside it, and takes no worker while it waits.
TEST(TimerBlockingTest, ReArmedWhileItsHandlerBlocksRunsAfterIt) {
  orvane::testing::ManualClock clock;
  TimerService service(clock, 2, 2);
  Notification started;
  Notification release;
  std::atomic<int> runs{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  Timer t(service, [&] {
    // inside counts t's handlers running at once; finding it above zero on entry marks an overlap.
    if (inside.fetch_add(1) != 0) overlapped = true;
    if (runs.fetch_add(1) == 0) {
      started.Notify();
      release.WaitForNotification();
    }
    inside.fetch_sub(1);
  });
  t.Mod(0s);
  started.WaitForNotification();
  t.Mod(0s);
  // Both expiries are dispatched; the second waits for the first without holding the second
  // worker, which other's handler then uses.
  TimerServiceTestAccess::WaitDispatched(service, 2);
  // The second worker is not left waiting for t's handler: another timer
  // runs.
  Notification ran;
  Timer other(service, [&] { ran.Notify(); });
  other.Mod(0s);
  EXPECT_TRUE(ran.WaitForNotificationWithTimeout(giveUp));
  release.Notify();
  TimerServiceTestAccess::WaitIdle(service);
  EXPECT_EQ(runs.load(), 2);
  EXPECT_FALSE(overlapped.load());
}

TEST(TimerStopTest, NothingFiresAfterStop) {
  orvane::testing::ManualClock clock;
  TimerService service(clock);
  std::atomic<int> runs{0};
  Timer a(service, [&] { ++runs; });
  Timer b(service, [&] { ++runs; });
  a.Mod(1s);
  b.Mod(2s);
  service.Stop();
  // A second Stop is harmless. The hour passes both deadlines with nothing run, WaitIdle still
  // returns, and Mod after Stop only marks b pending.
  service.Stop();
  clock.Advance(1h);
  TimerServiceTestAccess::WaitIdle(service);
  b.Mod(0s);
  clock.Advance(1h);
  EXPECT_EQ(runs.load(), 0);
}

TEST(TimerStopTest, StopLetsTheRunningHandlerFinish) {
  orvane::testing::ManualClock clock;
  TimerService service(clock);
  Notification started;
  Notification release;
  std::atomic<bool> finished{false};
  Timer t(service, [&] {
    started.Notify();
    release.WaitForNotification();
    finished = true;
  });
  t.Mod(1s);
  clock.Advance(1s);
  started.WaitForNotification();
  bool finishedWhenStopReturned = false;
  std::thread stopper([&] {
    // Stop runs off the test thread because it waits for the held handler; finished must be true
    // once it returns.
    service.Stop();
    finishedWhenStopReturned = finished.load();
  });
  release.Notify();
  stopper.join();
  EXPECT_TRUE(finishedWhenStopReturned);
}

TEST(TimerLifetimeTest, TimerDestroyedWhileItsExpiryIsQueued) {
  orvane::testing::ManualClock clock;
  TimerService service(clock, 1, 1);
  Notification started;
  Notification release;
  Timer blocker(service, [&] {
    started.Notify();
    release.WaitForNotification();
  });
  std::atomic<int> runs{0};
  auto t = std::make_unique<Timer>(service, [&] { ++runs; });
  blocker.Mod(1s);
  // Both are due at 1s; blocker was armed first, so it takes the only worker and t's expiry stays
  // queued while t is destroyed.
  t->Mod(1s);
  clock.Advance(1s);
  started.WaitForNotification();
  TimerServiceTestAccess::WaitDispatched(service, 2);
  t.reset();
  release.Notify();
  TimerServiceTestAccess::WaitIdle(service);
  EXPECT_EQ(runs.load(), 0);
}

TEST(TimerLifetimeTest, TimerOutlivesItsService) {
  orvane::testing::ManualClock clock;
  auto service = std::make_unique<TimerService>(clock);
  std::atomic<int> runs{0};
  Timer t(*service, [&] { ++runs; });
  t.Mod(1s);
  // With the service gone, Mod only marks the timer pending, moving the clock fires nothing, and
  // Del and DelSync still return.
  service.reset();
  t.Mod(1s);
  clock.Advance(1h);
  t.Del();
  t.DelSync();
  EXPECT_EQ(runs.load(), 0);
}

TEST(TimerSystemClockTest, FiresInRealTime) {
  TimerService service(SystemClock::Get());
  Notification fired;
  Timer t(service, [&] { fired.Notify(); });
  t.Mod(1ms);
  fired.WaitForNotification();
  // The destructor disarms this timer when the test ends, so ADD_FAILURE runs only if it fires
  // early.
  Timer never(service, [] { ADD_FAILURE() << "fired"; });
  never.Mod(1h);
  EXPECT_TRUE(never.IsPending());
}

// Timers armed, re-armed and disarmed from many threads while the clock
// moves; then each timer is armed one last time and must fire exactly once.
TEST(TimerConcurrencyTest, ManyTimersFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kTimersPerThread = 16;
  constexpr int kOps = 300;
  orvane::testing::ManualClock clock;
  TimerService service(clock);
  struct Slot {
    std::atomic<int> runs{0};
    std::unique_ptr<Timer> timer;
  };
  std::vector<Slot> slots(kThreads * kTimersPerThread);
  for (Slot& s : slots) {
    s.timer = std::make_unique<Timer>(service, [&s] { ++s.runs; });
  }
  std::thread mover([&] {
    for (int i = 0; i < kOps; ++i) {
      clock.Advance(1ms);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < kOps; ++i) {
        // Each thread touches only its own 16 timers, picked by its seeded generator. Half of its
        // operations arm for 0 to 4ms, a quarter Del and a quarter DelSync, while mover advances
        // the clock 300 times by 1ms.
        Slot& s = slots[t * kTimersPerThread + rng() % kTimersPerThread];
        switch (rng() % 4) {
          case 0:
          case 1:
            s.timer->Mod(std::chrono::milliseconds(rng() % 5));
            break;
          case 2:
            s.timer->Del();
            break;
          default:
            s.timer->DelSync();
            break;
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  mover.join();

  for (Slot& s : slots) {
    // After DelSync no handler of the timer runs or is pending, so a late run cannot undo the
    // reset of runs, and the count then shows only the run from Mod(1s).
    s.timer->DelSync();
    s.runs = 0;
    s.timer->Mod(1s);
  }
  clock.Advance(1s);
  TimerServiceTestAccess::WaitIdle(service);
  for (Slot& s : slots) {
    EXPECT_EQ(s.runs.load(), 1);
    EXPECT_FALSE(s.timer->IsPending());
  }
}

}  // namespace
}  // namespace orvane::base
