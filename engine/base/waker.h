// A wake signal for threads blocked on handles, and the waits that watch it
// together with those handles: the one place where the engine blocks on a
// descriptor, and so the one policy for interrupted waits (EINTR is retried
// inside; callers never see it).
//
// Wake raises the signal for good; there is no reset. Every wait in progress
// and every later one then returns Woken. That is what closing needs: a
// component raises the signal, waits until its callers have left, and only
// then closes the handles they waited on (and Closes this waker), so that no
// call can reach a handle number the system has since given to someone else.
//
// Thread-safety: Wake and the waits may run on any threads at once. Close,
// moves and destruction only once no thread waits or wakes any more; using a
// closed or empty waker is a fatal error.
// Errors: Create and a Failed wait report the system's error code (errno on
// POSIX, the last Winsock or Win32 error on Windows).
// The POSIX half is waker_posix.cpp (a pipe and poll(2)); the Windows half
// is waker_windows.cpp (a loopback socket and WSAPoll), where the watched
// handles are SOCKETs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace orvane::base {

// A file descriptor on POSIX; a SOCKET on Windows.
using NativeHandle = intptr_t;

enum class Interest : uint8_t { Read, Write };

struct Watch {
  NativeHandle handle = -1;
  Interest interest = Interest::Read;
  // Set by the wait: ready, or failed or hung up, which the next call on the
  // handle reports.
  bool ready = false;
};

enum class WaitStatus : uint8_t {
  // A watched handle is ready: the caller tries its call again.
  Ready,
  // The waker is raised (whether or not a handle is ready too).
  Woken,
  // The timeout passed with neither.
  TimedOut,
  // The wait itself failed; `error` says why.
  Failed,
};

struct [[nodiscard]] WaitResult {
  WaitStatus status = WaitStatus::Ready;
  int error = 0;
};

class Waker {
 public:
  // The most handles one WaitAny watches besides the waker.
  static constexpr size_t MaxWatches = 7;

  // Empty: only to be assigned a made one.
  Waker();
  // A new signal, not raised. When it cannot be made (descriptors
  // exhausted), an empty waker and `error` set; else `error` is 0.
  [[nodiscard]] static Waker Create(int& error);
  ~Waker();
  Waker(Waker&&) noexcept;
  Waker& operator=(Waker&&) noexcept;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  [[nodiscard]] bool Valid() const { return impl_ != nullptr; }

  // Raises the signal; idempotent. Safe from any thread.
  void Wake() const;

  // Blocks until `handle` is ready for `interest` or the waker is raised.
  [[nodiscard]] WaitResult Wait(NativeHandle handle, Interest interest) const;

  // Blocks until one of `watches` (at most MaxWatches) is ready, the waker
  // is raised or `timeout` has passed; none means no limit. Every watch's
  // `ready` is set, whatever the status.
  [[nodiscard]] WaitResult WaitAny(std::span<Watch> watches,
                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

  // Releases the handles now rather than at destruction; idempotent.
  void Close();

 private:
  struct Impl;
  [[nodiscard]] const Impl& impl() const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::base
