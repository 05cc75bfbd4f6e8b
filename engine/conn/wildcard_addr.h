// The address that binds a UDP socket to every local address of one family:
// one definition for the POSIX, Winsock and registered-I/O transports.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>

namespace orvane::conn {

struct WildcardAddr {
#ifdef _WIN32
  using Length = int;
#else
  using Length = socklen_t;
#endif

  // 0.0.0.0:port, or [::]:port when `v4` is false.
  WildcardAddr(bool v4, uint16_t port) {
    if (v4) {
      auto& sin = reinterpret_cast<sockaddr_in&>(storage);
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_ANY);
      sin.sin_port = htons(port);
      length = sizeof sin;
    } else {
      auto& sin6 = reinterpret_cast<sockaddr_in6&>(storage);
      sin6.sin6_family = AF_INET6;
      sin6.sin6_addr = in6addr_any;
      sin6.sin6_port = htons(port);
      length = sizeof sin6;
    }
  }

  [[nodiscard]] const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }

  sockaddr_storage storage{};
  Length length = 0;
};

}  // namespace orvane::conn
