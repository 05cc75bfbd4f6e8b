/*
 * Converts between UTF-8 and UTF-16 in two passes: a call with no buffer returns the output
 * length, then a second call fills a string of exactly that size.
 */
#include <windows.h>

#include <climits>

#include "engine/base/fatal.h"
#include "engine/base/windows/utf16.h"

namespace orvane::base {

std::wstring Utf8ToWide(std::string_view s) {
  // Empty input returns early because the converters fail on a length of 0.
  if (s.empty()) return {};
  // The converters take an int length, so longer text ends the process instead of being truncated.
  if (s.size() > INT_MAX) Fatal("text too long for Windows");
  const int len = static_cast<int>(s.size());
  // Flags of 0, without MB_ERR_INVALID_CHARS, make bad sequences become U+FFFD instead of failing.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), len, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), len, out.data(), n);
  return out;
}

std::string WideToUtf8(std::wstring_view s) {
  if (s.empty()) return {};
  if (s.size() > INT_MAX) Fatal("text too long for Windows");
  const int len = static_cast<int>(s.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace orvane::base
