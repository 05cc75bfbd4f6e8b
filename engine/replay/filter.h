// Sliding-window replay filter for transport message counters.
//
// Each session keypair owns one Filter. It accepts every counter at most once,
// tolerates reordering within a window of 8128 counters behind the highest
// one seen, and refuses anything older or at/above the caller's limit.
//
// Thread-safety: none. Exactly one receiver touches a given filter; the owner
// serialises access. The filter never allocates: its ring lives inline, so a
// zero-initialised (default-constructed) Filter is the empty state.

#pragma once

#include <array>
#include <cstdint>

namespace orvane::replay {

inline constexpr uint64_t blockBitLog = 6;
inline constexpr uint64_t blockBits = 1ULL << blockBitLog;  // 64
inline constexpr uint64_t ringBlocks = 1ULL << 7;           // 128
inline constexpr uint64_t blockMask = ringBlocks - 1;
inline constexpr uint64_t bitMask = blockBits - 1;
// One block shorter than the ring, so that every counter inside the window has
// a ring slot of its own (two counters share a slot only within one block).
inline constexpr uint64_t windowSize = (ringBlocks - 1) * blockBits;  // 8128

class Filter {
 public:
  // Forgets every counter. Only block 0 needs clearing: the others are
  // cleared as the window advances over them.
  void Reset();

  // Returns true and records `counter` if it has not been seen and lies in the
  // window; false for replays, counters older than the window and counters
  // >= limit (which change nothing).
  [[nodiscard]] bool ValidateCounter(uint64_t counter, uint64_t limit);

 private:
  uint64_t last = 0;
  std::array<uint64_t, ringBlocks> ring{};
};

}  // namespace orvane::replay
