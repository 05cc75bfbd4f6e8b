// POSIX: localtime_r, and the offset and zone name the C library keeps in tm.
#include "engine/base/local_time.h"

namespace orvane::base {

std::optional<LocalTime> ToLocalTime(std::time_t t) {
  LocalTime out;
  if (localtime_r(&t, &out.fields) == nullptr) return std::nullopt;
  out.utcOffsetSeconds = out.fields.tm_gmtoff;
  if (out.fields.tm_zone != nullptr) out.zone = out.fields.tm_zone;
  return out;
}

}  // namespace orvane::base
