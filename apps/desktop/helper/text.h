// Small text helpers shared by the configuration reader and the host plans.
// Pure functions; thread-safe.
#pragma once

#include <string_view>

namespace orvane::helper {

// Without leading and trailing white space: ASCII white space and the
// Unicode space characters (U+0085, U+00A0, U+2000 to U+200A, ...), UTF-8.
[[nodiscard]] std::string_view TrimSpace(std::string_view s);

}  // namespace orvane::helper
