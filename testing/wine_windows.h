// Whether a Windows test runs under Wine, for the few system behaviours
// Wine does not have (the test says which and still checks the rest).
// Windows only.
#pragma once

#include <windows.h>

namespace orvane::testing {

inline bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace orvane::testing
