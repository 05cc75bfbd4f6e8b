// The one way tests reach a Ratelimiter's internals: it names this class a
// friend. Production code never includes it.
#pragma once

#include <cstddef>

#include "engine/ratelimiter/ratelimiter.h"

namespace orvane::ratelimiter {

class RatelimiterTestAccess {
 public:
  // Returns once the cleanup routine has handled every wake and every tick
  // due at the clock's current time (at once when no routine runs).
  static void WaitIdle(Ratelimiter& r) { r.waitIdle(); }
  // Whether the routine then waits for a tick rather than only for a wake.
  [[nodiscard]] static bool Ticking(Ratelimiter& r) { return r.ticking(); }
  // The number of sources in the table.
  [[nodiscard]] static size_t Entries(Ratelimiter& r) { return r.entries(); }
};

}  // namespace orvane::ratelimiter
