// The Wintun adapter's own measure of its traffic (wintun/native_tun.h), both
// directions together, which decides whether its reader spins on an empty
// ring before it blocks: under heavy traffic a wake-up from the ring's event
// costs more than a short spin.
//
// Every packet adds to the running count; at most once per 0.5 s one caller
// publishes bytes per second over the period since the last publication. The
// first period runs from the clock's origin, so the first publication is
// near zero and spinning starts only after a later one.
//
// Thread-safety: atomics only; any number of callers at once (a concurrent
// caller skips publishing while another publishes). Portable, so tested on
// every host.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvane::tun {

inline constexpr int64_t rateMeasurementGranularity = 500'000'000;  // ns
inline constexpr uint64_t spinloopRateThreshold = 100'000'000;      // bytes/s
inline constexpr int64_t spinloopDuration = 12'500;                 // ns

struct rateJuggler {
  // Counts `packetLen` bytes at monotonic time `now` (ns).
  void update(uint64_t packetLen, int64_t now) {
    const uint64_t total = nextByteCount.fetch_add(packetLen) + packetLen;
    const int64_t start = nextStartTime.load();
    const int64_t period = now - start;
    if (period < rateMeasurementGranularity) return;
    bool expected = false;
    if (!changing.compare_exchange_strong(expected, true)) return;
    current.store(total * 1'000'000'000 / static_cast<uint64_t>(period));
    nextStartTime.store(now);
    nextByteCount.store(0);
    changing.store(false);
  }

  // Whether a reader may spin at `now`: heavy traffic, measured within the
  // last second.
  bool spinAllowed(int64_t now) const {
    return current.load() >= spinloopRateThreshold && now - nextStartTime.load() <= 1'000'000'000;
  }

  std::atomic<uint64_t> current{0};
  std::atomic<uint64_t> nextByteCount{0};
  std::atomic<int64_t> nextStartTime{0};
  std::atomic<bool> changing{false};
};

}  // namespace orvane::tun
