// Name lookup through the system resolver: GetAddrInfoW, after Winsock is
// started once for the process (never cleaned up: lookups may run until
// exit).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <cstring>

#include "apps/desktop/helper/endpoint.h"
#include "apps/desktop/helper/text.h"
#include "engine/base/windows/system_error.h"
#include "engine/base/windows/utf16.h"

namespace orvane::helper {
namespace {

int startWinsock() {
  static const int rc = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return rc;
}

}  // namespace

Resolver SystemResolver() {
  return [](const std::string& name) -> base::Result<std::vector<base::Addr>> {
    if (const int rc = startWinsock()) {
      return base::Errorf("lookup %s: %s", QuoteShort(name),
                          base::SystemErrorText(static_cast<uint32_t>(rc)));
    }
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    ADDRINFOW* list = nullptr;
    if (const int rc = GetAddrInfoW(base::Utf8ToWide(name).c_str(), nullptr, &hints, &list)) {
      return base::Errorf("lookup %s: %s", QuoteShort(name),
                          base::SystemErrorText(static_cast<uint32_t>(rc)));
    }
    std::vector<base::Addr> out;
    for (const ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        std::array<uint8_t, 4> b{};
        std::memcpy(b.data(), &sin->sin_addr, 4);
        out.push_back(base::Addr::From4(b));
      } else if (ai->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        std::array<uint8_t, 16> b{};
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        out.push_back(base::Addr::From16(b));
      }
    }
    FreeAddrInfoW(list);
    if (out.empty()) return base::Errorf("lookup %s: no such host", QuoteShort(name));
    return out;
  };
}

}  // namespace orvane::helper
