/*
 * Tests UniqueFd ownership on pipe descriptors, checking with fcntl whether a number is still
 * open. A move hands ownership over, the last owner closes once, Release gives the number back
 * unclosed, and Close reports close(2)'s errno.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "engine/base/posix/unique_fd.h"

namespace orvane::base {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesWhatItOwnsOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd keep(fds[1]);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), fds[0]);
    UniqueFd c;
    c = std::move(b);
    // The moved-from b holds nothing, so only c closes fds[0] when the block ends.
    EXPECT_TRUE(isOpen(fds[0]));
  }
  EXPECT_FALSE(isOpen(fds[0]));

  // Assigning over an owner closes what it held.
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd first(fds[0]);
  UniqueFd second(fds[1]);
  first = std::move(second);
  EXPECT_FALSE(isOpen(fds[0]));
  EXPECT_EQ(first.Get(), fds[1]);
}

TEST(UniqueFdTest, ReleaseGivesUpAndCloseReportsTheSystemError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd w(fds[1]);
  int raw;
  {
    UniqueFd r(fds[0]);
    raw = r.Release();
    EXPECT_FALSE(r.Valid());
  }
  EXPECT_TRUE(isOpen(raw));
  EXPECT_EQ(UniqueFd(raw).Close(), 0);
  EXPECT_EQ(w.Close(), 0);
  EXPECT_FALSE(w.Valid());
  // Closing an owner that holds nothing does nothing and returns 0.
  EXPECT_EQ(w.Close(), 0);

  // A number above any descriptor limit: close(2) fails and says why.
  EXPECT_EQ(UniqueFd(1 << 30).Close(), EBADF);
}

}  // namespace
}  // namespace orvane::base
