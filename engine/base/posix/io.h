// POSIX only: the loops every descriptor user needs around its system calls
// (retrying an interrupted call, waiting while a non-blocking one would
// block, writing a whole buffer) and the owner-only open that follows no
// link. The callers keep what is theirs: what to wait on and what an error
// is called.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "engine/base/error.h"
#include "engine/base/posix/unique_fd.h"

namespace orvane::base {

// Calls `call` (a system call: a value >= 0, or -1 with errno set) again for
// as long as it fails with EINTR; returns its last value, errno intact.
template <class Call>
auto RetryOnEintr(Call&& call) {
  for (;;) {
    auto r = call();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Whether a non-blocking call failed only because it would have blocked.
inline bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// What WaitWhileWouldBlock ends with: the call's value (>= 0) when it went
// through; else the errno it failed with, or the error the wait stopped with.
struct [[nodiscard]] WaitedCall {
  ssize_t value = -1;
  int error = 0;
  Error stopped;
};

// Calls `call` (non-blocking: a value >= 0, or -1 with errno set) until it
// goes through or fails with something else than EINTR (tried again at once)
// or would-block. Each time it would block, `wait()` runs first: it returns
// once the descriptor is ready (success: try again) or with the error to
// stop with.
template <class Call, class Wait>
WaitedCall WaitWhileWouldBlock(Call&& call, Wait&& wait) {
  for (;;) {
    const auto r = RetryOnEintr(call);
    if (r >= 0) return {static_cast<ssize_t>(r), 0, {}};
    const int e = errno;
    if (!WouldBlock(e)) return {-1, e, {}};
    if (Error err = wait()) return {-1, 0, std::move(err)};
  }
}

// Writes all of `data` to the blocking descriptor `fd`, retrying after
// EINTR: 0, or the errno of the write that failed (EIO for one that took
// nothing).
[[nodiscard]] int WriteAll(int fd, std::string_view data);

// Opens `path` with `flags` plus O_NOFOLLOW and O_CLOEXEC; a file it creates
// is readable and writable by its owner only. A symbolic link at `path`
// itself is not followed (ELOOP). On failure the result is not Valid() and
// errno says why.
[[nodiscard]] UniqueFd OpenOwnerOnly(const std::string& path, int flags);

}  // namespace orvane::base
