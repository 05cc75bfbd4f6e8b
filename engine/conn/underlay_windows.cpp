// Windows half of underlay.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "engine/conn/underlay.h"

namespace orvane::conn {

// A little-endian host stores index 5 as bytes 00 00 00 05 for IPv4 (htonl) but 05 00 00 00 for
// IPv6.
UnderlayOption UnderlayOptionFor(Family family, uint32_t ifIndex) {
  // Microsoft's definition: the IPv4 option takes the index in network byte
  // order, the IPv6 one in host byte order.
  const DWORD value = family == Family::IPv4 ? htonl(ifIndex) : ifIndex;
  UnderlayOption o{family == Family::IPv4 ? IPPROTO_IP : IPPROTO_IPV6,
                   family == Family::IPv4 ? IP_UNICAST_IF : IPV6_UNICAST_IF,
                   std::vector<uint8_t>(sizeof value)};
  // The vector was sized to sizeof(DWORD), so this copy fills it exactly.
  std::memcpy(o.value.data(), &value, sizeof value);
  return o;
}

base::Error PinToInterface(intptr_t sock, Family family, uint32_t ifIndex) {
  const UnderlayOption o = UnderlayOptionFor(family, ifIndex);
  if (::setsockopt(static_cast<SOCKET>(sock), o.level, o.name,
                   reinterpret_cast<const char*>(o.value.data()),
                   static_cast<int>(o.value.size())) != 0) {
    // The message names whichever of the two options was attempted.
    return SystemNetError(family == Family::IPv4 ? "setsockopt IP_UNICAST_IF"
                                                 : "setsockopt IPV6_UNICAST_IF",
                          WSAGetLastError());
  }
  return {};
}

base::Result<uint32_t> PinnedInterface(intptr_t sock, Family family) {
  // Index 0 only picks the family's level and name; the value bytes go unused by getsockopt.
  const UnderlayOption o = UnderlayOptionFor(family, 0);
  DWORD value = 0;
  int len = sizeof value;
  if (::getsockopt(static_cast<SOCKET>(sock), o.level, o.name, reinterpret_cast<char*>(&value), &len) != 0) {
    return SystemNetError("getsockopt", WSAGetLastError());
  }
  // The IPv4 reading is converted back with ntohl so both families return the index in host order,
  // undoing the htonl applied when pinning.
  return family == Family::IPv4 ? ntohl(value) : value;
}

}  // namespace orvane::conn
