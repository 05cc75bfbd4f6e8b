// Linux half of underlay.h.
#include <errno.h>
#include <sys/socket.h>

#include <cstring>

#include "engine/conn/underlay.h"

namespace orvane::conn {

// The family is ignored: SO_BINDTOIFINDEX is a socket-level option, so IPv4 and IPv6 sockets get
// the same level, name and value bytes.
UnderlayOption UnderlayOptionFor(Family, uint32_t ifIndex) {
  const int index = static_cast<int>(ifIndex);
  UnderlayOption o{SOL_SOCKET, SO_BINDTOIFINDEX, std::vector<uint8_t>(sizeof index)};
  // The value is the int's own bytes in host order, since the option reads an int; index 3 becomes
  // the bytes of int 3.
  std::memcpy(o.value.data(), &index, sizeof index);
  return o;
}

base::Error PinToInterface(intptr_t sock, Family family, uint32_t ifIndex) {
  const UnderlayOption o = UnderlayOptionFor(family, ifIndex);
  if (::setsockopt(static_cast<int>(sock), o.level, o.name, o.value.data(),
                   static_cast<socklen_t>(o.value.size())) != 0) {
    // errno is read straight after the failing call, before anything else can overwrite it.
    return SystemNetError("setsockopt SO_BINDTOIFINDEX", errno);
  }
  return {};
}

base::Result<uint32_t> PinnedInterface(intptr_t sock, Family family) {
  // Index 0 here only selects the level and name; getsockopt writes the pinned index, 0 when
  // unpinned, into `index`.
  const UnderlayOption o = UnderlayOptionFor(family, 0);
  int index = 0;
  socklen_t len = sizeof index;
  if (::getsockopt(static_cast<int>(sock), o.level, o.name, &index, &len) != 0) {
    return SystemNetError("getsockopt SO_BINDTOIFINDEX", errno);
  }
  return static_cast<uint32_t>(index);
}

}  // namespace orvane::conn
