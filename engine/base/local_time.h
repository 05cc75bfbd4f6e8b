// An instant as local calendar time, for log text.
//
// The one place that asks the operating system for local time: the C
// library's thread-safe call differs by platform, and Windows has neither the
// offset nor a short zone name in its broken-down time. Thread-safe.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace orvane::base {

struct LocalTime {
  std::tm fields{};
  // East of UTC is positive.
  long utcOffsetSeconds = 0;
  // A short name such as "CET"; empty when the system knows none.
  std::string zone;
};

// Empty when the system cannot place `t` on its calendar.
[[nodiscard]] std::optional<LocalTime> ToLocalTime(std::time_t t);

}  // namespace orvane::base
