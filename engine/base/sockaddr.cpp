/*
 * Converts between socket address structures and AddrPort. Both directions copy the address bytes
 * unchanged and turn the port between host and network order. An IPv6 zone goes through a callback
 * from the caller; without one, the zone is dropped and the scope id is 0.
 */
#include "engine/base/sockaddr.h"

#include <array>
#include <cstring>

namespace orvane::base {

AddrPort FromSockaddr(const sockaddr* sa, std::string (*zoneOf)(uint32_t)) {
  if (sa->sa_family == AF_INET) {
    sockaddr_in sin{};
    // Copies into a typed local instead of reading through a cast of `sa`, so nothing depends on
    // how the caller's buffer is aligned or typed.
    std::memcpy(&sin, sa, sizeof sin);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &sin.sin_addr, 4);
    return AddrPort(Addr::From4(b), ntohs(sin.sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 sin6{};
    std::memcpy(&sin6, sa, sizeof sin6);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &sin6.sin6_addr, 16);
    Addr a = Addr::From16(b);
    // Scope id 0 means no zone, so the callback is never asked about it.
    if (sin6.sin6_scope_id != 0 && zoneOf != nullptr) {
      a = a.WithZone(zoneOf(sin6.sin6_scope_id));
    }
    return AddrPort(a, ntohs(sin6.sin6_port));
  }
  // Any other family gives a default AddrPort, which is not valid.
  return {};
}

bool ToSockaddr(bool v4, const AddrPort& to, uint32_t (*scopeOf)(std::string_view), sockaddr_storage& ss,
                SockaddrLength& len) {
  // Clearing it first leaves the fields not set below, such as sin6_flowinfo and the padding, at
  // zero.
  ss = {};
  const Addr& a = to.Addr();
  if (v4) {
    if (!a.Is4()) {
      return false;
    }
    auto& sin = reinterpret_cast<sockaddr_in&>(ss);
    sin.sin_family = AF_INET;
    const std::array<uint8_t, 4> b = a.As4();
    std::memcpy(&sin.sin_addr, b.data(), 4);
    sin.sin_port = htons(to.Port());
    len = sizeof sin;
  } else {
    if (!a.Is6()) {
      return false;
    }
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
    sin6.sin6_family = AF_INET6;
    const std::array<uint8_t, 16> b = a.As16();
    std::memcpy(&sin6.sin6_addr, b.data(), 16);
    sin6.sin6_port = htons(to.Port());
    // Without scopeOf the scope id is 0, so any zone is dropped.
    sin6.sin6_scope_id = scopeOf != nullptr ? scopeOf(a.Zone()) : 0;
    len = sizeof sin6;
  }
  return true;
}

}  // namespace orvane::base
