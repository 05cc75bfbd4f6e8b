// Windows only: FormatMessageW in the user's language, then UTF-8.
#include <windows.h>

#include "engine/base/format.h"
#include "engine/base/windows/system_error.h"
#include "engine/base/windows/utf16.h"

namespace orvane::base {

std::string SystemErrorText(uint32_t code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring_view view(text, n);
  while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' || view.back() == L' ')) {
    view.remove_suffix(1);
  }
  std::string out = WideToUtf8(view);
  LocalFree(text);
  if (out.empty()) return Sprintf("Windows error %d", code);
  return out;
}

}  // namespace orvane::base
