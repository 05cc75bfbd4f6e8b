/*
 * Checks Stamp's bytes against fixed labels, After's strict unsigned ordering, Now against clock
 * readings taken around it, and String's shape, fallback form and exact UTC text. Table cases run
 * through a parameterised suite named by each case's name field.
 */
#include "engine/tai64n/tai64n.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

namespace orvane::tai64n {
namespace {

// Fills from the front and zeroes the rest, so bytes({0x80}) is 0x80 and eleven zero bytes.
Timestamp bytes(std::initializer_list<uint8_t> b) {
  Timestamp t{};
  std::copy(b.begin(), b.end(), t.begin());
  return t;
}

struct StampCase {
  std::string name;
  int64_t unixNanos;
  Timestamp want;
};

class StampTest : public testing::TestWithParam<StampCase> {};

TEST_P(StampTest, Encodes) {
  EXPECT_EQ(Stamp(GetParam().unixNanos), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Tai64n, StampTest,
    testing::Values(
        StampCase{"Epoch", 0, bytes({0x40, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0})},
        StampCase{"BelowOneStepIsWhitened", (1 << 24) - 1, bytes({0x40, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0})},
        StampCase{"OneStep", 1 << 24, bytes({0x40, 0, 0, 0, 0, 0, 0, 0x0a, 0x01, 0, 0, 0})},
        // 999999999 = 0x3b9ac9ff; only the top byte survives.
        StampCase{"LastNanoOfSecond", 999'999'999, bytes({0x40, 0, 0, 0, 0, 0, 0, 0x0a, 0x3b, 0, 0, 0})},
        StampCase{"OneSecond", 1'000'000'000, bytes({0x40, 0, 0, 0, 0, 0, 0, 0x0b, 0, 0, 0, 0})},
        // 2023-11-14 22:13:20 UTC plus half a second: 0x6553f100 s, 500000000 = 0x1dcd6500 ns.
        StampCase{"Recent", 1'700'000'000'500'000'000,
                  bytes({0x40, 0, 0, 0, 0x65, 0x53, 0xf1, 0x0a, 0x1d, 0, 0, 0})},
        // One nanosecond before the epoch belongs to second -1.
        StampCase{"BeforeEpoch", -1, bytes({0x40, 0, 0, 0, 0, 0, 0, 0x09, 0x3b, 0, 0, 0})}),
    [](const testing::TestParamInfo<StampCase>& info) { return info.param.name; });

TEST(TimestampTest, AfterIsStrictByteOrder) {
  Timestamp a = Stamp(1'700'000'000'000'000'000);
  EXPECT_FALSE(a.After(a));
  EXPECT_FALSE(a.After(Stamp(1'700'000'000'000'000'001)));  // same step: equal
  // 2^24 ns later is the next whitening step: the nanosecond field's top byte goes from 0 to 1.
  EXPECT_TRUE(Stamp(1'700'000'000'016'777'216).After(a));
  EXPECT_FALSE(a.After(Stamp(1'700'000'000'016'777'216)));
  // A later second wins over a larger nanosecond field.
  EXPECT_TRUE(Stamp(1'700'000'001'000'000'000).After(Stamp(1'700'000'000'999'999'999)));
  // Second -1 is stored one below the epoch's label.
  EXPECT_TRUE(Stamp(0).After(Stamp(-1)));
  // Bytes compare unsigned.
  EXPECT_TRUE(bytes({0x80}).After(bytes({0x7f, 0xff})));
  // Differs from an all-zero label only in its last byte.
  EXPECT_TRUE(bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}).After(bytes({})));
}

TEST(TimestampTest, NowFollowsWallClock) {
  auto wall = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  Timestamp before = Stamp(wall());
  Timestamp now = Now();
  Timestamp after = Stamp(wall());
  // Equal stamps pass: readings within one 2^24-ns step share a label.
  EXPECT_FALSE(before.After(now));
  EXPECT_FALSE(now.After(after));
}

TEST(TimestampTest, StringShape) {
  // 2^24 ns survives whitening unchanged, so the fraction is known whatever the zone.
  std::string s = Stamp(1'700'000'000'016'777'216).String();
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.016777216 [+-]\d{4} \S+)"))) << s;
}

TEST(TimestampTest, StringOutOfCalendarRange) {
  // Seconds label 0: far before any representable year.
  Timestamp t = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0});
  // Label 0 minus the 2^62 + 10 offset, as signed seconds; the calendar path does not format it,
  // so the @-form appears.
  EXPECT_EQ(t.String(), "@-4611686018427387914.016777216");
}

#ifndef _WIN32
TEST(TimestampTest, StringInUtc) {
  std::optional<std::string> saved;
  if (const char* tz = std::getenv("TZ")) {
    saved = tz;
  }
  setenv("TZ", "UTC", 1);
  // Makes the local-time conversion read the new TZ before String runs.
  tzset();
  std::string s = Stamp(1'700'000'000'500'000'000).String();
  // TZ is restored before the check, so a failure still leaves the process zone as it was.
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // 500000000 & ~0xffffff = 486539264 (0x1d000000), the whitened half second.
  EXPECT_EQ(s, "2023-11-14 22:13:20.486539264 +0000 UTC");
}
#endif

}  // namespace
}  // namespace orvane::tai64n
