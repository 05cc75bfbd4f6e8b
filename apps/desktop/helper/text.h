// Small text helpers shared by the configuration reader, the undo record
// and the host plans.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::helper {

// Without leading and trailing white space: ASCII white space and the
// Unicode space characters (U+0085, U+00A0, U+2000 to U+200A, ...), UTF-8.
[[nodiscard]] std::string_view TrimSpace(std::string_view s);

// How much of a file's text a log line may show.
inline constexpr size_t LoggedPrefixBytes = 120;

// Outside text fit for a log line: at most its first `max` bytes (never
// ending inside a UTF-8 sequence), Go-quoted, so no control character or
// invalid byte gets through, and followed by "..." when something was cut.
[[nodiscard]] std::string QuoteShort(std::string_view s, size_t max = LoggedPrefixBytes);

// For outside text in a log line whose format is fixed: `s` unchanged when
// it is at most LoggedPrefixBytes of printable ASCII without blanks, quotes
// or backslashes (any host name or address), else QuoteShort(s).
[[nodiscard]] std::string PlainOrQuoted(std::string_view s);

}  // namespace orvane::helper
