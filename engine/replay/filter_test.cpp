#include "engine/replay/filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::replay {
namespace {

// The receive path's limit: 2^64 - 2^13 - 1.
constexpr uint64_t rejectAfter = ~uint64_t{0} - (uint64_t{1} << 13);

struct Step {
  uint64_t counter;
  bool accepted;
};

struct SequenceCase {
  std::string name;
  uint64_t limit;
  std::vector<Step> steps;
};

class SequenceTest : public testing::TestWithParam<SequenceCase> {};

TEST_P(SequenceTest, AcceptsEachCounterAsExpected) {
  const SequenceCase& c = GetParam();
  Filter f;
  for (size_t i = 0; i < c.steps.size(); i++) {
    EXPECT_EQ(f.ValidateCounter(c.steps[i].counter, c.limit), c.steps[i].accepted)
        << "step " << i << ", counter " << c.steps[i].counter;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Filter, SequenceTest,
    testing::Values(
        SequenceCase{"ZeroOnce", rejectAfter, {{0, true}, {0, false}}},
        // Refused counters must leave `last` alone, or 0 would fall out of the window.
        SequenceCase{"AtOrAboveLimitChangesNothing",
                     rejectAfter,
                     {{rejectAfter, false},
                      {rejectAfter + 1, false},
                      {~uint64_t{0}, false},
                      {0, true},
                      {1, true}}},
        SequenceCase{"JustBelowLimit", rejectAfter, {{rejectAfter - 1, true}, {rejectAfter - 1, false}}},
        SequenceCase{"SmallLimit", 10, {{9, true}, {10, false}, {8, true}}},
        SequenceCase{"ReorderedWithinWindow",
                     rejectAfter,
                     {{0, true},
                      {1, true},
                      {2, true},
                      {5, true},
                      {3, true},
                      {4, true},
                      {3, false},
                      {4, false},
                      {5, false}}},
        SequenceCase{"WindowEdge",
                     rejectAfter,
                     {{10000, true}, {10000 - windowSize, true}, {10000 - windowSize, false},
                      {10000 - windowSize - 1, false}, {9999, true}}},
        // Moving forward inside the current block must not clear it.
        SequenceCase{"ForwardWithinBlockKeepsBits",
                     rejectAfter,
                     {{1, true}, {3, true}, {1, false}, {2, true}, {63, true}, {3, false}}},
        // Crossing into the next block clears only the new block.
        SequenceCase{"ForwardIntoNextBlock",
                     rejectAfter,
                     {{10, true}, {64 + 10, true}, {10, false}, {64 + 11, true}, {11, true}}}),
    [](const testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

TEST(FilterTest, LongJumpClearsEveryBlock) {
  Filter f;
  // Sets every bit of the ring: blocks 0..127 are all full.
  for (uint64_t c = 0; c < ringBlocks * blockBits; c++) {
    ASSERT_TRUE(f.ValidateCounter(c, rejectAfter)) << c;
  }
  constexpr uint64_t top = 1'000'000'000;
  ASSERT_TRUE(f.ValidateCounter(top, rejectAfter));
  EXPECT_FALSE(f.ValidateCounter(top - windowSize - 1, rejectAfter));
  EXPECT_FALSE(f.ValidateCounter(0, rejectAfter));
  // Every slot of the window maps onto a block that was full before the jump.
  for (uint64_t c = top - windowSize; c < top; c++) {
    ASSERT_TRUE(f.ValidateCounter(c, rejectAfter)) << c;
  }
  for (uint64_t c = top - windowSize; c <= top; c++) {
    ASSERT_FALSE(f.ValidateCounter(c, rejectAfter)) << c;
  }
}

TEST(FilterTest, SlidingWindowReusesRingSlots) {
  // After the first lap every new counter lands on a slot set in an earlier
  // lap, so acceptance shows the slot was cleared in time; the oldest counter
  // still in the window must stay recorded.
  Filter f;
  for (uint64_t c = 0; c < 5 * ringBlocks * blockBits; c++) {
    ASSERT_TRUE(f.ValidateCounter(c, rejectAfter)) << c;
    if (c >= windowSize) {
      ASSERT_FALSE(f.ValidateCounter(c - windowSize, rejectAfter)) << c;
    }
  }
}

TEST(FilterTest, ResetForgetsCounters) {
  Filter f;
  for (uint64_t c = 0; c < 200; c++) {
    ASSERT_TRUE(f.ValidateCounter(c, rejectAfter));
  }
  f.Reset();
  EXPECT_TRUE(f.ValidateCounter(0, rejectAfter));
  EXPECT_TRUE(f.ValidateCounter(5, rejectAfter));
  EXPECT_TRUE(f.ValidateCounter(150, rejectAfter));
  EXPECT_TRUE(f.ValidateCounter(70, rejectAfter));
  EXPECT_FALSE(f.ValidateCounter(150, rejectAfter));
}

}  // namespace
}  // namespace orvane::replay
