// Name lookup through the system resolver.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "apps/desktop/helper/endpoint.h"
#include "apps/desktop/helper/text.h"
#include "engine/base/sockaddr.h"

namespace orvane::helper {

Resolver SystemResolver() {
  return [](const std::string& name) -> base::Result<std::vector<base::Addr>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type keeps getaddrinfo from listing each address once per socket type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    // No service is asked for, so only addresses come back; the port stays the one from the
    // endpoint.
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
      return base::Errorf("lookup %s: %s", QuoteShort(name), ::gai_strerror(rc));
    }
    std::vector<base::Addr> out = base::AddrsOf(list);
    ::freeaddrinfo(list);
    // An empty list becomes an error, so a successful result always holds at least one address.
    if (out.empty()) {
      return base::Errorf("lookup %s: no such host", QuoteShort(name));
    }
    return out;
  };
}

}  // namespace orvane::helper
