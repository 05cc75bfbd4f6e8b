// Windows only.
#include "engine/base/windows/winsock.h"

namespace orvane::base {

int StartWinsock() {
  // The function-local static runs WSAStartup once, even with threads racing, and every caller
  // gets that same result, a failure included.
  static const int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

int SocketTraits::Close(SOCKET s) { return ::closesocket(s) == 0 ? 0 : WSAGetLastError(); }

}  // namespace orvane::base
