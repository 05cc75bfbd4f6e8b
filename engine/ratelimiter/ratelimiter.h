// Per-source-address token bucket for handshake messages under load.
//
// Each source address gets a bucket of nanoseconds of credit: a new address
// may send a short burst, then one message per packetCost. Buckets of
// addresses silent for more than garbageCollectTime are dropped by a cleanup
// routine (one std::thread per Init, joined by Close or the next Init) that
// ticks on the injected clock only while the table has entries.
//
// Thread-safety: Allow may be called from any number of threads at once,
// including before Init and after Close (buckets then simply stop being
// collected); its common path takes the table's read side and one bucket's
// lock. Init and Close are serialised against each other. The clock must
// outlive the limiter. The destructor closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>

#include "engine/base/clock.h"
#include "engine/base/mutex.h"
#include "engine/base/netip.h"
#include "engine/base/thread_annotations.h"

namespace orvane::ratelimiter {

inline constexpr int64_t packetsPerSecond = 20;
inline constexpr int64_t packetsBurstable = 5;
inline constexpr base::Duration garbageCollectTime = std::chrono::seconds(1);
inline constexpr int64_t packetCost = 1'000'000'000 / packetsPerSecond;
inline constexpr int64_t maxTokens = packetCost * packetsBurstable;

struct RatelimiterEntry {
  base::Mutex mu;
  base::Duration lastTime ORVANE_GUARDED_BY(mu){};
  // Nanoseconds of credit.
  int64_t tokens ORVANE_GUARDED_BY(mu) = 0;
};

// The one way tests reach its internals (ratelimiter_test_access.h).
class RatelimiterTestAccess;

class Ratelimiter {
 public:
  explicit Ratelimiter(base::Clock& clock = base::DefaultClock());
  ~Ratelimiter();
  Ratelimiter(const Ratelimiter&) = delete;
  Ratelimiter& operator=(const Ratelimiter&) = delete;

  // Forgets every bucket and (re)starts the cleanup routine, ending the one
  // a previous Init started.
  void Init() ORVANE_EXCLUDES(lifecycleMu_, mu_);
  // Whether one more handshake message from `ip` may be processed now.
  // Addresses of different families (or zones) are different sources.
  [[nodiscard]] bool Allow(const base::Addr& ip) ORVANE_EXCLUDES(mu_);
  // Ends the cleanup routine; idempotent.
  void Close() ORVANE_EXCLUDES(lifecycleMu_, mu_);

 private:
  friend class RatelimiterTestAccess;
  class cleanupRoutine;

  // The waits and looks RatelimiterTestAccess offers
  // (ratelimiter_test_access.h); they watch the routine's private state.
  void waitIdle() ORVANE_EXCLUDES(lifecycleMu_, mu_);
  [[nodiscard]] bool ticking() ORVANE_EXCLUDES(mu_);
  [[nodiscard]] size_t entries() ORVANE_EXCLUDES(mu_);

  void routineLoop(cleanupRoutine& r) ORVANE_EXCLUDES(mu_);
  // Drops stale buckets; true when the table is left empty.
  [[nodiscard]] bool cleanup() ORVANE_EXCLUDES(mu_);
  // Takes the running routine out (under mu_), stops and joins it.
  void stopRoutine() ORVANE_REQUIRES(lifecycleMu_) ORVANE_EXCLUDES(mu_);

  base::Clock& clock_;
  // Held across joining the routine, so never taken by the routine itself.
  base::Mutex lifecycleMu_ ORVANE_ACQUIRED_BEFORE(mu_);
  base::RWMutex mu_;
  // The running cleanup routine, or null before Init and after Close.
  std::unique_ptr<cleanupRoutine> stopReset_ ORVANE_GUARDED_BY(mu_);
  // Node-based, so a bucket stays put while its lock is held under the
  // read side.
  std::unordered_map<base::Addr, RatelimiterEntry> table_ ORVANE_GUARDED_BY(mu_);
};

}  // namespace orvane::ratelimiter
