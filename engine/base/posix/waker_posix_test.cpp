/*
 * Tests Waker with pipes. WaitAny reports which watched descriptors are ready and times out on an
 * empty set. After Wake it returns Woken, and the wake stays raised for later waits. Threads
 * blocked in a wait, or interrupted by a signal, still end with Woken.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/base/notification.h"
#include "engine/base/posix/unique_fd.h"
#include "engine/base/waker.h"

namespace orvane::base {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
  }
};

Waker makeWaker() {
  int err = -1;
  // Create reports its error through `err`; starting at -1 checks that it writes 0.
  Waker w = Waker::Create(err);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(w.Valid());
  return w;
}

TEST(WakerTest, ReportsReadinessTimeoutAndWake) {
  Waker w = makeWaker();
  Pipe p;
  // No watches and a zero limit: nothing can be ready, so it times out at once.
  EXPECT_EQ(w.WaitAny({}, std::chrono::milliseconds(0)).status, WaitStatus::TimedOut);

  std::array<Watch, 2> watches{{{p.read.Get(), Interest::Read}, {p.write.Get(), Interest::Write}}};
  // The pipe is empty and has room, so only the write end is ready.
  EXPECT_EQ(w.WaitAny(watches).status, WaitStatus::Ready);
  EXPECT_FALSE(watches[0].ready);
  EXPECT_TRUE(watches[1].ready);

  ASSERT_EQ(::write(p.write.Get(), "x", 1), 1);
  EXPECT_EQ(w.Wait(p.read.Get(), Interest::Read).status, WaitStatus::Ready);

  // Raised for good, and it wins over ready handles; their flags are still set.
  w.Wake();
  w.Wake();
  for (int i = 0; i < 2; i++) {
    // Two rounds: the first wait does not use up the wake.
    EXPECT_EQ(w.WaitAny(watches, std::chrono::milliseconds(0)).status, WaitStatus::Woken);
    EXPECT_TRUE(watches[0].ready);
    EXPECT_TRUE(watches[1].ready);
  }
}

TEST(WakerTest, BlockedWaitersReturnWhenWokenFromAnotherThread) {
  const Waker w = makeWaker();
  Pipe never;
  constexpr int waiters = 3;
  std::array<WaitResult, waiters> got{};
  std::array<Notification, waiters> started;
  std::vector<std::thread> threads;
  for (int i = 0; i < waiters; i++) {
    threads.emplace_back([&, i] {
      // Notified just before the wait, so Wake may come before a thread blocks; the wake staying
      // raised covers that.
      started[static_cast<size_t>(i)].Notify();
      // One waits with a limit far beyond the test's life: only the wake ends it.
      got[static_cast<size_t>(i)] =
          i == 0 ? w.WaitAny({}, std::chrono::hours(1)) : w.Wait(never.read.Get(), Interest::Read);
    });
  }
  for (auto& s : started) s.WaitForNotification();
  w.Wake();
  for (auto& t : threads) t.join();
  for (const WaitResult& r : got) EXPECT_EQ(r.status, WaitStatus::Woken);
}

// Global so the signal handler can reach it; sem_post may be called from a signal handler.
sem_t signalled;

void onSignal(int) { sem_post(&signalled); }

TEST(WakerTest, AnInterruptedWaitGoesOnWaiting) {
  ASSERT_EQ(sem_init(&signalled, 0, 0), 0);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  // No SA_RESTART, and poll(2) is never restarted anyway: the wait sees EINTR.
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  const Waker w = makeWaker();
  Pipe never;
  Notification started;
  WaitResult got{WaitStatus::Failed};
  std::thread t([&] {
    started.Notify();
    got = w.Wait(never.read.Get(), Interest::Read);
  });
  started.WaitForNotification();
  ASSERT_EQ(pthread_kill(t.native_handle(), SIGUSR1), 0);
  // sem_wait can itself fail with EINTR, hence the loop; once it returns 0 the handler has run, so
  // the wait was interrupted before Wake.
  while (sem_wait(&signalled) != 0) {
  }
  w.Wake();
  t.join();
  EXPECT_EQ(got.status, WaitStatus::Woken);
  // Restores the old handler so later tests see SIGUSR1 as before.
  sigaction(SIGUSR1, &old, nullptr);
  sem_destroy(&signalled);
}

TEST(WakerTest, CreateCloseAndMove) {
  Waker w = makeWaker();
  Waker moved = std::move(w);
  EXPECT_FALSE(w.Valid());
  EXPECT_TRUE(moved.Valid());
  moved.Close();
  moved.Close();
  EXPECT_FALSE(moved.Valid());
}

}  // namespace
}  // namespace orvane::base
