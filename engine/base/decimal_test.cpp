/*
 * Table-driven checks of ParseUint64 under several maxima and of ParseInt64. Each case fixes both
 * the fault and the value, which pins the saturated bound on Range and the zero on Syntax.
 */
#include "engine/base/decimal.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace orvane::base {
namespace {

constexpr uint64_t u64max = std::numeric_limits<uint64_t>::max();
constexpr int64_t i64max = std::numeric_limits<int64_t>::max();
// The minimum's magnitude, 9223372036854775808, is one more than the maximum, so the signed cases
// probe each end on its own.
constexpr int64_t i64min = std::numeric_limits<int64_t>::min();

TEST(DecimalTest, Unsigned) {
  struct Case {
    std::string text;
    uint64_t max;
    uint64_t value;
    // The value is checked on faults too: the bound on Range, 0 on Syntax.
    NumFault fault;
  } cases[] = {
      {"0", u64max, 0, NumFault::None},
      {"007", u64max, 7, NumFault::None},
      {"18446744073709551615", u64max, u64max, NumFault::None},
      {"18446744073709551616", u64max, u64max, NumFault::Range},
      {"99999999999999999999999", u64max, u64max, NumFault::Range},
      {"65535", 65535, 65535, NumFault::None},
      {"65536", 65535, 65535, NumFault::Range},
      {"5", 3, 3, NumFault::Range},
      {"0", 0, 0, NumFault::None},
      {"", u64max, 0, NumFault::Syntax},
      {"+1", u64max, 0, NumFault::Syntax},
      {"-1", u64max, 0, NumFault::Syntax},
      {" 1", u64max, 0, NumFault::Syntax},
      {"1 ", u64max, 0, NumFault::Syntax},
      {"1_000", u64max, 0, NumFault::Syntax},
      {"0x10", u64max, 0, NumFault::Syntax},
      // A bad byte is Syntax even after the value has left the range.
      {"70000x", 65535, 0, NumFault::Syntax},
      {"99999999999999999999999x", u64max, 0, NumFault::Syntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " max " + std::to_string(c.max));
    // For "65536" with max 65535, v is 6553 after four digits, and 6553 > (65535-6)/10 = 6552 sets
    // the overflow, giving {65535, Range}.
    const ParsedUint r = ParseUint64(c.text, c.max);
    EXPECT_EQ(r.fault, c.fault);
    EXPECT_EQ(r.value, c.value);
  }
}

TEST(DecimalTest, Signed) {
  struct Case {
    std::string text;
    int64_t value;
    NumFault fault;
  } cases[] = {
      {"0", 0, NumFault::None},
      {"-0", 0, NumFault::None},
      {"+42", 42, NumFault::None},
      {"-42", -42, NumFault::None},
      {"9223372036854775807", i64max, NumFault::None},
      {"-9223372036854775808", i64min, NumFault::None},
      {"9223372036854775808", i64max, NumFault::Range},
      {"+9223372036854775808", i64max, NumFault::Range},
      {"-9223372036854775809", i64min, NumFault::Range},
      {"-99999999999999999999", i64min, NumFault::Range},
      {"", 0, NumFault::Syntax},
      {"+", 0, NumFault::Syntax},
      {"-", 0, NumFault::Syntax},
      {"--1", 0, NumFault::Syntax},
      {"+-1", 0, NumFault::Syntax},
      {"1.5", 0, NumFault::Syntax},
      {"-99999999999999999999x", 0, NumFault::Syntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // For "-9223372036854775808" the sign raises the bound to 2^63, which the digits reach
    // exactly, and two's complement negation of that magnitude yields i64min.
    const ParsedInt r = ParseInt64(c.text);
    EXPECT_EQ(r.fault, c.fault);
    EXPECT_EQ(r.value, c.value);
  }
}

}  // namespace
}  // namespace orvane::base
