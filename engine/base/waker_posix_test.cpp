#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "engine/base/notification.h"
#include "engine/base/posix/unique_fd.h"
#include "engine/base/waker.h"
#include "engine/base/waker_test_channel.h"

namespace orvane::base {

namespace {

class Pipe final : public TestChannel {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = UniqueFd(fds[0]);
    write_ = UniqueFd(fds[1]);
  }
  NativeHandle Readable() const override { return read_.Get(); }
  NativeHandle Writable() const override { return write_.Get(); }
  void Fill() override { EXPECT_EQ(::write(write_.Get(), "x", 1), 1); }

 private:
  UniqueFd read_;
  UniqueFd write_;
};

}  // namespace

std::unique_ptr<TestChannel> MakeTestChannel() { return std::make_unique<Pipe>(); }

namespace {

sem_t signalled;

void onSignal(int) { sem_post(&signalled); }

TEST(WakerPosixTest, AnInterruptedWaitGoesOnWaiting) {
  ASSERT_EQ(sem_init(&signalled, 0, 0), 0);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  // No SA_RESTART, and poll(2) is never restarted anyway: the wait sees EINTR.
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  int err = -1;
  const Waker w = Waker::Create(err);
  ASSERT_EQ(err, 0);
  Pipe never;
  Notification started;
  WaitResult got{WaitStatus::Failed};
  std::thread t([&] {
    started.Notify();
    got = w.Wait(never.Readable(), Interest::Read);
  });
  started.WaitForNotification();
  // Sent again until the handler has run: a signal that lands before the
  // wait begins may be held back by ThreadSanitizer's runtime until the
  // thread's next intercepted call, which the wait is not.
  for (;;) {
    ASSERT_EQ(pthread_kill(t.native_handle(), SIGUSR1), 0);
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 1;
    if (sem_timedwait(&signalled, &until) == 0) break;
  }
  w.Wake();
  t.join();
  EXPECT_EQ(got.status, WaitStatus::Woken);
  sigaction(SIGUSR1, &old, nullptr);
  sem_destroy(&signalled);
}

}  // namespace
}  // namespace orvane::base
