/*
 * Looks up Windows' text for an error code, first in US English and then in whatever language the
 * system chooses. It strips trailing line breaks and converts the UTF-16 result to UTF-8, falling
 * back to the number when no text exists.
 */
#include <windows.h>

#include "engine/base/format.h"
#include "engine/base/windows/system_error.h"
#include "engine/base/windows/utf16.h"

namespace orvane::base {

std::string SystemErrorText(uint32_t code) {
  constexpr DWORD flags =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t buf[512];
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf,
                           static_cast<DWORD>(std::size(buf)), nullptr);
  if (n == 0) {
    // Language 0 lets FormatMessageW choose the language itself when no US English text is found.
    n = FormatMessageW(flags, nullptr, code, 0, buf, static_cast<DWORD>(std::size(buf)), nullptr);
  }
  if (n == 0) return Sprintf("winapi error #%d", code);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
  return WideToUtf8(std::wstring_view(buf, n));
}

}  // namespace orvane::base
