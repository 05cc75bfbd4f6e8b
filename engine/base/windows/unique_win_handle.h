// Sole ownership of a Windows kernel HANDLE (file, pipe, process, thread,
// event): CloseHandle when the owner goes. Both "no handle" values the API
// returns (null and INVALID_HANDLE_VALUE) are empty. Windows only; see
// unique_handle.h for the contract.
#pragma once

#include <windows.h>

#include "engine/base/unique_handle.h"

namespace orvane::base {

struct WinHandleTraits {
  using Value = HANDLE;
  static constexpr Value Invalid() { return nullptr; }
  static int Close(Value h) { return CloseHandle(h) ? 0 : static_cast<int>(GetLastError()); }
};

class UniqueWinHandle : public UniqueHandle<WinHandleTraits> {
 public:
  UniqueWinHandle() = default;
  // INVALID_HANDLE_VALUE (what CreateFileW fails with) becomes empty.
  explicit UniqueWinHandle(HANDLE h)
      : UniqueHandle<WinHandleTraits>(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
};

}  // namespace orvane::base
