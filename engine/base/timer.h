// Re-armable one-shot timers.
//
// A TimerService owns one scheduler thread, which sleeps on the injected
// clock until the earliest deadline, and worker threads that run expiry
// handlers. A handler may block (a send, a delay): when every worker is busy
// another one starts, up to a bound, and the extra ones end once idle, so
// that blocked handlers hold up neither the scheduler nor other timers. One
// timer's handlers never run at once; an expiry that comes while its
// handler runs is run after it, without taking a worker meanwhile. Timers
// fire in deadline order; equal deadlines fire in arming order. On a
// ManualClock nothing happens until the clock is advanced.
//
// A Timer follows the engine's timer contract:
//   Mod(d)     arm (or re-arm, replacing the deadline) to fire after d;
//   Del()      disarm; a handler already running is not waited for;
//   DelSync()  disarm and wait for a running handler: afterwards no handler
//              of this timer runs or is pending;
//   IsPending  armed and its handler not yet started.
// A handler that was dispatched but has not yet started when Del() runs
// does not run. A handler may Mod or Del its own timer, but must not call
// DelSync on it (it would wait for itself), nor destroy it.
//
// Thread-safety: all methods of both classes may be called from any thread.
// Lifetime: timers may outlive their service; after Stop() (or the
// service's destruction) nothing fires any more, Mod only marks the timer
// pending. The clock must outlive the TimerService.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/base/clock.h"

namespace orvane::base {

namespace timer_internal {
class Core;
struct State;
}  // namespace timer_internal

// The one way tests reach a TimerService's internals (timer_test_access.h).
class TimerServiceTestAccess;

class TimerService {
 public:
  // `workers` threads wait for expiries; up to `maxWorkers` run handlers
  // while some of them block. Beyond that, expiries wait for a worker.
  explicit TimerService(Clock& clock, int workers = 4, int maxWorkers = 256);
  // Stop().
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Idempotent. Pending timers never fire afterwards; running handlers
  // finish; every thread is joined. Must not be called from a handler.
  void Stop();

 private:
  friend class Timer;
  friend class TimerServiceTestAccess;

  // The waits TimerServiceTestAccess offers (timer_test_access.h); they
  // watch the core's private state.
  void waitIdle();
  [[nodiscard]] uint64_t dispatched() const;
  void waitDispatched(uint64_t n);

  std::shared_ptr<timer_internal::Core> core_;
};

class Timer {
 public:
  // Created stopped.
  Timer(TimerService& service, std::function<void()> expiry);
  // DelSync(). Safe while an expiry is queued: the dispatch then finds the
  // timer disarmed and does nothing.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // A negative delay fires as soon as possible.
  void Mod(Duration delay);
  void Del();
  void DelSync();
  [[nodiscard]] bool IsPending() const;

 private:
  std::shared_ptr<timer_internal::State> state_;
};

}  // namespace orvane::base
