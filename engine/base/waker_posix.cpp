// POSIX only: the signal is a pipe that is written once and never drained,
// so its read end stays readable and every poll(2) that watches it returns.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "engine/base/fatal.h"
#include "engine/base/posix/unique_fd.h"
#include "engine/base/waker.h"

namespace orvane::base {

// The pipe's two ends: WaitAny polls readEnd and Wake writes to writeEnd. Both close when the Impl
// is destroyed, which Close, the destructor and move assignment cause.
struct Waker::Impl {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

Waker::Waker() = default;
Waker::~Waker() = default;
Waker::Waker(Waker&&) noexcept = default;
Waker& Waker::operator=(Waker&&) noexcept = default;

// If pipe2 fails, `error` gets errno and the Waker returned is empty, so any later impl() call
// ends in Fatal. O_NONBLOCK makes a write to a full pipe fail instead of blocking Wake.
Waker Waker::Create(int& error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = errno;
    return Waker();
  }
  error = 0;
  Waker w;
  w.impl_ = std::make_unique<Impl>(Impl{UniqueFd(fds[0]), UniqueFd(fds[1])});
  return w;
}

// A moved-from, failed or closed Waker ends the process here rather than being dereferenced as
// null.
const Waker::Impl& Waker::impl() const {
  if (impl_ == nullptr) Fatal("waker used while empty or closed");
  return *impl_;
}

// Each call adds one byte that nothing ever reads. A write cut short by a signal is retried, and
// any other failure is ignored.
void Waker::Wake() const {
  const char b = 1;
  // EAGAIN: the pipe is full, so it is raised already.
  while (::write(impl().writeEnd.Get(), &b, 1) < 0 && errno == EINTR) {
  }
}

WaitResult Waker::Wait(NativeHandle handle, Interest interest) const {
  Watch w{handle, interest};
  return WaitAny(std::span<Watch>(&w, 1));
}

// Slot 0 of the poll array is always the pipe's read end, so watch i maps to fds[i + 1], and at
// most MaxWatches watches fit.
WaitResult Waker::WaitAny(std::span<Watch> watches, std::optional<std::chrono::milliseconds> timeout) const {
  if (watches.size() > MaxWatches) Fatal("waker: too many watches");
  std::array<pollfd, MaxWatches + 1> fds{};
  fds[0] = {impl().readEnd.Get(), POLLIN, 0};
  for (size_t i = 0; i < watches.size(); i++) {
    fds[i + 1] = {static_cast<int>(watches[i].handle),
                  static_cast<short>(watches[i].interest == Interest::Read ? POLLIN : POLLOUT), 0};
    watches[i].ready = false;
  }
  const auto nfds = static_cast<nfds_t>(watches.size() + 1);
  using clock = std::chrono::steady_clock;
  // An absolute deadline lets a retry after EINTR wait only for the time left, not the whole
  // timeout again. With no timeout, ms stays -1 and the deadline is never read.
  const clock::time_point deadline = timeout ? clock::now() + *timeout : clock::time_point::max();

  int n;
  for (;;) {
    int ms = -1;
    if (timeout) {
      // Rounding up means 0.3 ms left gives 1 ms, not a 0 that would return before the deadline.
      // The clamp turns a passed deadline into 0 and caps a huge one at INT_MAX.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      ms = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    }
    n = ::poll(fds.data(), nfds, ms);
    if (n >= 0) break;
    if (errno != EINTR) return {WaitStatus::Failed, errno};
  }
  for (size_t i = 0; i < watches.size(); i++) {
    // Flags are set even when the signal wins. Any revents counts as ready, including error or
    // hang-up.
    watches[i].ready = fds[i + 1].revents != 0;
  }
  // Woken outranks ready handles, and n == 0 means nothing at all, not even the pipe, was ready.
  if (fds[0].revents != 0) return {WaitStatus::Woken};
  if (n == 0) return {WaitStatus::TimedOut};
  return {WaitStatus::Ready};
}

void Waker::Close() { impl_.reset(); }

}  // namespace orvane::base
