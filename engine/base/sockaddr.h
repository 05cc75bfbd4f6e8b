// Socket addresses (sockaddr_in, sockaddr_in6) to and from AddrPort: the one
// conversion for the POSIX and Winsock transports and the name lookups. The
// structures are the same on both systems; only how an IPv6 zone is named
// differs, so the caller maps scope ids and zone names.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/netip.h"

namespace orvane::base {

#ifdef _WIN32
using SockaddrLength = int;
#else
using SockaddrLength = socklen_t;
#endif

// The address and port of an IPv4 or IPv6 socket address; invalid for any
// other family. A non-zero IPv6 scope id becomes the zone `zoneOf` names it
// (no zone without `zoneOf`).
[[nodiscard]] AddrPort FromSockaddr(const sockaddr* sa, std::string (*zoneOf)(uint32_t) = nullptr);
[[nodiscard]] inline AddrPort FromSockaddr(const sockaddr_storage& ss, std::string (*zoneOf)(uint32_t) = nullptr) {
  return FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), zoneOf);
}

// `to` as a socket address of one family (IPv4 when `v4`, else IPv6, its
// zone the scope id `scopeOf` gives); false when `to` is of the other.
[[nodiscard]] bool ToSockaddr(bool v4, const AddrPort& to, uint32_t (*scopeOf)(std::string_view), sockaddr_storage& ss,
                              SockaddrLength& len);

// The IPv4 and IPv6 addresses of a getaddrinfo (or GetAddrInfoW) list, in
// its order; entries of other families are left out.
template <class AddrInfo>
[[nodiscard]] std::vector<Addr> AddrsOf(const AddrInfo* list) {
  std::vector<Addr> out;
  for (const AddrInfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const AddrPort a = FromSockaddr(ai->ai_addr);
    if (a.IsValid()) out.push_back(a.Addr());
  }
  return out;
}

}  // namespace orvane::base
