// Winsock for the engine: started once per process, and the owner of a
// SOCKET (unique_handle.h).
//
// StartWinsock may be called from any thread any number of times; the first
// call starts Winsock 2.2 and every call returns that call's result. Winsock
// is never stopped, so sockets may live until the process ends.
// Windows only.
#pragma once

#include <winsock2.h>

#include "engine/base/unique_handle.h"

namespace orvane::base {

// 0, or the error WSAStartup returned.
[[nodiscard]] int StartWinsock();

struct SocketTraits {
  using Value = SOCKET;
  static constexpr SOCKET Invalid() { return INVALID_SOCKET; }
  // closesocket; 0 or the Winsock error.
  static int Close(SOCKET s);
};

using UniqueSocket = UniqueHandle<SocketTraits>;

}  // namespace orvane::base
