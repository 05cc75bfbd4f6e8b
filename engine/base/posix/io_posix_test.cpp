/*
 * Tests the POSIX descriptor helpers with scripted calls, pipes and a temporary directory.
 * RetryOnEintr repeats only on EINTR. WaitWhileWouldBlock calls its wait only on would-block, and
 * ends with the call's value, its errno or the wait's error. WriteAll gets through short writes
 * and reports errors. OpenOwnerOnly creates mode 0600, close-on-exec files and refuses a symbolic
 * link.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "engine/base/posix/io.h"

namespace orvane::base {
namespace {

TEST(RetryOnEintrTest, RepeatsOnlyInterruptedCalls) {
  struct Case {
    int interruptions;
    int finalErrno;  // 0: the last call succeeds
    int wantCalls;
  } cases[] = {{0, 0, 1}, {3, 0, 4}, {2, EBADF, 3}, {0, EAGAIN, 1}};
  for (const Case& c : cases) {
    int calls = 0;
    const int r = RetryOnEintr([&] {
      ++calls;
      if (calls <= c.interruptions) {
        errno = EINTR;
        return -1;
      }
      if (c.finalErrno != 0) {
        errno = c.finalErrno;
        return -1;
      }
      return 7;
    });
    EXPECT_EQ(calls, c.wantCalls);
    if (c.finalErrno == 0) {
      EXPECT_EQ(r, 7);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(errno, c.finalErrno);
    }
  }
}

// Both ends are non-blocking, so a read of the empty pipe fails with EAGAIN and the wait runs
// instead of the read blocking.
struct PipeEnds {
  PipeEnds() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
  }
  UniqueFd read;
  UniqueFd write;
};

TEST(WaitWhileWouldBlockTest, WaitsUntilTheCallGoesThrough) {
  PipeEnds p;
  char buf[8] = {};
  int waits = 0;
  // Read 1 finds nothing and wait 1 returns no error; read 2 would still block and wait 2 writes
  // two bytes; read 3 returns 2.
  const WaitedCall r = WaitWhileWouldBlock([&] { return ::read(p.read.Get(), buf, sizeof buf); },
                                           [&] {
                                             // Ready only after the second wait.
                                             if (++waits == 2) {
                                               EXPECT_EQ(::write(p.write.Get(), "hi", 2), 2);
                                             }
                                             return Error();
                                           });
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(r.value, 2);
  EXPECT_EQ(r.error, 0);
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(std::string(buf, 2), "hi");
}

TEST(WaitWhileWouldBlockTest, StopsWithTheWaitsErrorOrTheCallsErrno) {
  PipeEnds p;
  char buf[8] = {};
  const Error closed = Error::New("closed");
  const WaitedCall stopped =
      WaitWhileWouldBlock([&] { return ::read(p.read.Get(), buf, sizeof buf); }, [&] { return closed; });
  EXPECT_EQ(stopped.value, -1);
  EXPECT_EQ(stopped.error, 0);
  EXPECT_TRUE(stopped.stopped.Is(closed));

  int waits = 0;
  // Reading from the write end fails with EBADF, which is not would-block, so the wait is never
  // called.
  const WaitedCall failed = WaitWhileWouldBlock([&] { return ::read(p.write.Get(), buf, sizeof buf); },
                                                [&] {
                                                  ++waits;
                                                  return Error();
                                                });
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(failed.value, -1);
  EXPECT_EQ(failed.error, EBADF);
  EXPECT_FALSE(failed.stopped);
}

TEST(WriteAllTest, WritesMoreThanOneWriteTakes) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  // Far beyond a pipe's buffer: the writes come back short.
  std::string data(1 << 20, '\0');
  // A pattern that changes with position, so lost or reordered bytes show up in the final
  // comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got;
  // The pipe blocks here, so WriteAll stalls once the pipe's buffer is full until this thread
  // drains it; it must run at the same time.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(readEnd.Get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(WriteAll(writeEnd.Get(), data), 0);
  // Closing the write end gives the reader end-of-file, which ends its loop before the join.
  EXPECT_EQ(writeEnd.Close(), 0);
  reader.join();
  EXPECT_EQ(got, data);

  // A write to the read end fails with EBADF, returned as is; an empty buffer makes no write at
  // all, so it returns 0 even on this descriptor.
  EXPECT_EQ(WriteAll(readEnd.Get(), "x"), EBADF);
  EXPECT_EQ(WriteAll(readEnd.Get(), ""), 0);
}

class OpenOwnerOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-io-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // Removes whichever names a test made (unlink of a missing one just fails), so rmdir finds the
    // directory empty.
    for (const char* name : {"/file", "/link", "/target"}) ::unlink((dir + name).c_str());
    ::rmdir(dir.c_str());
  }
  std::string dir;
};

TEST_F(OpenOwnerOnlyTest, CreatesForTheOwnerOnlyAndClosesOnExec) {
  // With the umask cleared, the mode is exactly what OpenOwnerOnly asks for, not 0600 with the
  // umask taken out.
  const mode_t old = ::umask(0);
  const UniqueFd fd = OpenOwnerOnly(dir + "/file", O_WRONLY | O_CREAT);
  ::umask(old);
  ASSERT_TRUE(fd.Valid()) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::fstat(fd.Get(), &st), 0);
  // 07777 keeps the permission and special bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(::fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(OpenOwnerOnlyTest, DoesNotFollowALink) {
  const UniqueFd target = OpenOwnerOnly(dir + "/target", O_WRONLY | O_CREAT);
  ASSERT_TRUE(target.Valid());
  ASSERT_EQ(::symlink((dir + "/target").c_str(), (dir + "/link").c_str()), 0);
  // O_CREAT would create the target through a followed link; O_NOFOLLOW makes the open fail with
  // ELOOP instead.
  const UniqueFd fd = OpenOwnerOnly(dir + "/link", O_WRONLY | O_APPEND | O_CREAT);
  EXPECT_FALSE(fd.Valid());
  EXPECT_EQ(errno, ELOOP);
}

}  // namespace
}  // namespace orvane::base
