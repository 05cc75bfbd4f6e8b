// Windows only: MultiByteToWideChar and WideCharToMultiByte, sized first.
#include <windows.h>

#include <climits>

#include "engine/base/fatal.h"
#include "engine/base/windows/utf16.h"

namespace orvane::base {
namespace {

int checkedLength(size_t n) {
  if (n > static_cast<size_t>(INT_MAX)) Fatal("text too long for a Windows conversion");
  return static_cast<int>(n);
}

}  // namespace

std::wstring Utf8ToWide(std::string_view s) {
  if (s.empty()) return {};
  const int in = checkedLength(s.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), in, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), in, out.data(), n);
  return out;
}

std::string WideToUtf8(std::wstring_view s) {
  if (s.empty()) return {};
  const int in = checkedLength(s.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), in, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), in, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace orvane::base
