// Name lookup through the system resolver.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "apps/desktop/helper/endpoint.h"
#include "apps/desktop/helper/text.h"

namespace orvane::helper {

Resolver SystemResolver() {
  return [](const std::string& name) -> base::Result<std::vector<base::Addr>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
      return base::Errorf("lookup %s: %s", QuoteShort(name), ::gai_strerror(rc));
    }
    std::vector<base::Addr> out;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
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
    ::freeaddrinfo(list);
    if (out.empty()) {
      return base::Errorf("lookup %s: no such host", QuoteShort(name));
    }
    return out;
  };
}

}  // namespace orvane::helper
