// Windows: localtime_s; the offset is the local fields read back as UTC.
// Windows names zones in words ("W. Europe Standard Time"), so the short
// name is their initials.
#include <cctype>
#include <cstring>
#include <ctime>

#include "engine/base/local_time.h"

namespace orvane::base {
namespace {

std::string initials(const char* name) {
  std::string out;
  bool wordStart = true;
  for (const char* p = name; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (wordStart && c < 0x80 && std::isupper(c)) out += static_cast<char>(c);
    wordStart = c == ' ';
  }
  return out;
}

}  // namespace

std::optional<LocalTime> ToLocalTime(std::time_t t) {
  LocalTime out;
  if (localtime_s(&out.fields, &t) != 0) return std::nullopt;
  std::tm asUtc = out.fields;
  const std::time_t shifted = _mkgmtime(&asUtc);
  if (shifted != static_cast<std::time_t>(-1)) out.utcOffsetSeconds = static_cast<long>(shifted - t);
  // localtime_s has read the zone settings, so _tzname is filled.
  const char* name = _tzname[out.fields.tm_isdst > 0 ? 1 : 0];
  if (name != nullptr) out.zone = std::strchr(name, ' ') != nullptr ? initials(name) : std::string(name);
  return out;
}

}  // namespace orvane::base
