// Pinning a UDP socket to the interface its datagrams leave by, for the
// transports' SetUnderlay (conn.h).
//
// Linux: SO_BINDTOIFINDEX, which also limits receiving to that interface;
// routes through other interfaces (a tunnel's) are not considered, and
// without a route on the interface a send fails rather than going elsewhere.
// Windows: IP_UNICAST_IF (the index in network byte order) on an IPv4
// socket, IPV6_UNICAST_IF (host byte order) on an IPv6 one.
//
// Platform halves: underlay_linux.cpp, underlay_windows.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/base/error.h"
#include "engine/conn/socket.h"

namespace orvane::conn {

// The socket option that pins a socket of `family` to `ifIndex`, as it is
// handed to setsockopt.
struct UnderlayOption {
  int level = 0;
  int name = 0;
  std::vector<uint8_t> value;
};
[[nodiscard]] UnderlayOption UnderlayOptionFor(Family family, uint32_t ifIndex);

// Sets that option on the system socket `sock`; the system's error wrapped
// as a NetError.
[[nodiscard]] base::Error PinToInterface(intptr_t sock, Family family, uint32_t ifIndex);

// The interface `sock` is pinned to, as the system reads it back; 0 when
// none.
[[nodiscard]] base::Result<uint32_t> PinnedInterface(intptr_t sock, Family family);

}  // namespace orvane::conn
