// Decimal integers in text: the one parser behind every number the engine and
// the helper read (configuration keys, tag parameters, the configuration
// file). Callers phrase the errors themselves, so each keeps its own text
// ("strconv.ParseUint: parsing %q: ...") or turns a fault into a default.
//
// The accepted form is ASCII digits only, after one optional '+' or '-' for
// the signed parser: no spaces, no underscores, no base prefix. A byte that
// is not a digit makes the text Syntax wherever it stands, even after the
// value has already left the range. A well-formed number outside the range is
// Range, and its value is then the nearest bound, for callers that saturate.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace orvane::base {

enum class NumFault : uint8_t { None, Syntax, Range };

struct ParsedUint {
  uint64_t value = 0;
  NumFault fault = NumFault::None;
};

struct ParsedInt {
  int64_t value = 0;
  NumFault fault = NumFault::None;
};

// Digits only; Range above `max` (the value is then `max`).
[[nodiscard]] ParsedUint ParseUint64(std::string_view s, uint64_t max = std::numeric_limits<uint64_t>::max());

// An optional sign, then digits; Range outside int64_t (the value is then
// the bound on the number's side).
[[nodiscard]] ParsedInt ParseInt64(std::string_view s);

}  // namespace orvane::base
