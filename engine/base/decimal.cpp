#include "engine/base/decimal.h"

namespace orvane::base {

ParsedUint ParseUint64(std::string_view s, uint64_t max) {
  if (s.empty()) return {0, NumFault::Syntax};
  uint64_t v = 0;
  bool over = false;
  // Every byte is looked at: a bad byte after an overflow is still Syntax.
  for (char c : s) {
    if (c < '0' || c > '9') return {0, NumFault::Syntax};
    const auto d = static_cast<uint64_t>(c - '0');
    if (over || d > max || v > (max - d) / 10) {
      over = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (over) return {max, NumFault::Range};
  return {v, NumFault::None};
}

ParsedInt ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  constexpr uint64_t maxMagnitude = uint64_t{1} << 63;
  const ParsedUint u = ParseUint64(s, negative ? maxMagnitude : maxMagnitude - 1);
  if (u.fault == NumFault::Syntax) return {0, NumFault::Syntax};
  // Two's complement negation reaches the minimum, whose magnitude has no
  // positive counterpart.
  const auto value = negative ? static_cast<int64_t>(~u.value + 1) : static_cast<int64_t>(u.value);
  return {value, u.fault};
}

}  // namespace orvane::base
