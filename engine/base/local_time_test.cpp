#include "engine/base/local_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace orvane::base {
namespace {

// Days from 1970-01-01 to a proleptic Gregorian date (month 1-12).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The fields, the offset and the zone name must tell one story: the fields
// read as UTC are the instant moved by the offset.
TEST(LocalTimeTest, FieldsAreTheInstantShiftedByTheOffset) {
  for (std::time_t t : {std::time_t{0}, std::time_t{951782400}, std::time_t{1700000000}, std::time_t{1719835199}}) {
    const std::optional<LocalTime> local = ToLocalTime(t);
    ASSERT_TRUE(local.has_value()) << t;
    const std::tm& f = local->fields;
    const int64_t asUtc = daysFromCivil(f.tm_year + 1900, f.tm_mon + 1, f.tm_mday) * 86400 + f.tm_hour * 3600 +
                          f.tm_min * 60 + f.tm_sec;
    EXPECT_EQ(asUtc - t, local->utcOffsetSeconds) << t;
    EXPECT_LE(local->utcOffsetSeconds < 0 ? -local->utcOffsetSeconds : local->utcOffsetSeconds, 14 * 3600);
    EXPECT_FALSE(local->zone.empty()) << t;
    EXPECT_EQ(local->zone.find(' '), std::string::npos) << local->zone;
  }
}

}  // namespace
}  // namespace orvane::base
