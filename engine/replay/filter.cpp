/*
 * Tracks seen counters as bits in a 128-block ring indexed by counter mod 8192. Moving past the
 * highest counter clears the blocks newly entered.
 */
#include "engine/replay/filter.h"

#include <algorithm>

namespace orvane::replay {

void Filter::Reset() {
  last = 0;
  ring[0] = 0;
}

bool Filter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) {
    return false;
  }
  uint64_t indexBlock = counter >> blockBitLog;
  if (counter > last) {
    uint64_t current = last >> blockBitLog;
    // Capped at one lap, so a jump of any size clears each block at most once.
    uint64_t diff = std::min(indexBlock - current, ringBlocks);
    for (uint64_t i = current + 1; i <= current + diff; i++) {
      ring[i & blockMask] = 0;
    }
    last = counter;
  } else if (last - counter > windowSize) {
    return false;
  }
  indexBlock &= blockMask;
  uint64_t bit = uint64_t{1} << (counter & bitMask);
  uint64_t old = ring[indexBlock];
  ring[indexBlock] = old | bit;
  return (old & bit) == 0;
}

}  // namespace orvane::replay
