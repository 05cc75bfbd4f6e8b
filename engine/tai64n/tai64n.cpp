/*
 * Converts Unix nanoseconds to the 12-byte TAI64N label, orders labels by their raw bytes and
 * renders them as local time for logs. Stamp floors to whole seconds, adds the label offset and
 * clears the low 24 nanosecond bits; Now feeds it the system clock. String undoes the offset and
 * falls back to an @seconds.nanos form when the seconds do not fit time_t or local conversion or
 * formatting fails.
 */
#include "engine/tai64n/tai64n.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

#include "engine/base/endian.h"
#include "engine/base/local_time.h"

namespace orvane::tai64n {
namespace {

constexpr uint64_t base = 0x400000000000000aULL;
constexpr uint32_t whitenerMask = 0xffffff;
constexpr int64_t nanosPerSecond = 1'000'000'000;

}  // namespace

Timestamp Stamp(int64_t unixNanos) {
  // Floor division, so instants before 1970 get the second they fall in.
  int64_t secs = unixNanos / nanosPerSecond;
  // E.g. -1 ns truncates to 0 s with remainder -1, which becomes 999999999 ns of second -1.
  int64_t nanos = unixNanos % nanosPerSecond;
  if (nanos < 0) {
    nanos += nanosPerSecond;
    secs--;
  }
  Timestamp t;
  // Negative seconds wrap modulo 2^64, so the sum lands just below the offset.
  base::StoreBigEndian64(t.data(), base + static_cast<uint64_t>(secs));
  base::StoreBigEndian32(t.data() + 8, static_cast<uint32_t>(nanos) & ~whitenerMask);
  return t;
}

Timestamp Now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return Stamp(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

bool Timestamp::After(const Timestamp& other) const {
  // std::array compares lexicographically as unsigned bytes.
  return static_cast<const std::array<uint8_t, TimestampSize>&>(*this) >
         static_cast<const std::array<uint8_t, TimestampSize>&>(other);
}

std::string Timestamp::String() const {
  int64_t secs = static_cast<int64_t>(base::LoadBigEndian64(data()) - base);
  uint32_t nanos = base::LoadBigEndian32(data() + 8);
  char buf[128];
  const auto t = static_cast<std::time_t>(secs);
  // A narrower time_t would truncate the seconds; such labels take the @-form.
  if (static_cast<int64_t>(t) == secs) {
    if (const std::optional<base::LocalTime> local = base::ToLocalTime(t)) {
      char date[32];
      if (std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local->fields) != 0) {
        const long offsetMinutes = local->utcOffsetSeconds / 60;
        const long absMinutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
        char offset[8];
        // Hours mod 100 keep the sign and four digits inside the eight-byte buffer.
        std::snprintf(offset, sizeof offset, "%c%02d%02d", offsetMinutes < 0 ? '-' : '+',
                      static_cast<int>(absMinutes / 60 % 100), static_cast<int>(absMinutes % 60));
        // With no zone name the offset stands in for it.
        std::snprintf(buf, sizeof buf, "%s.%09u %s %s", date, static_cast<unsigned>(nanos), offset,
                      local->zone.empty() ? offset : local->zone.c_str());
        return buf;
      }
    }
  }
  std::snprintf(buf, sizeof buf, "@%lld.%09u", static_cast<long long>(secs), static_cast<unsigned>(nanos));
  return buf;
}

}  // namespace orvane::tai64n
