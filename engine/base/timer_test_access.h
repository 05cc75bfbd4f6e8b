// The one way tests reach a TimerService's internals: it names this class a
// friend. Production code never includes it.
#pragma once

#include <cstdint>

#include "engine/base/timer.h"

namespace orvane::base {

class TimerServiceTestAccess {
 public:
  // Returns once every timer due at the clock's current time has been
  // dispatched and no handler is running or waiting for a worker. With a
  // ManualClock: clock.Advance(5s); WaitIdle(service); then check.
  static void WaitIdle(TimerService& s) { s.waitIdle(); }
  // The number of expiries handed to the workers so far, and a wait until
  // it reaches `n` (the expiry has "fired" but its handler may not have
  // started).
  [[nodiscard]] static uint64_t Dispatched(const TimerService& s) { return s.dispatched(); }
  static void WaitDispatched(TimerService& s, uint64_t n) { s.waitDispatched(n); }
};

}  // namespace orvane::base
