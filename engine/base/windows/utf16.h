// Text is UTF-8 inside and UTF-16 at every Windows API call; these are the
// two conversions between them.
//
// Ill-formed input never fails: an invalid sequence (a stray byte, an
// unpaired surrogate) becomes U+FFFD, as the Windows converters do.
// Thread-safe. Windows only.
#pragma once

#include <string>
#include <string_view>

namespace orvane::base {

[[nodiscard]] std::wstring Utf8ToWide(std::string_view s);
[[nodiscard]] std::string WideToUtf8(std::wstring_view s);

}  // namespace orvane::base
