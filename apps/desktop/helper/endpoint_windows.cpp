// Name lookup through the system resolver: GetAddrInfoW, after Winsock is
// started once for the process (never cleaned up: lookups may run until
// exit).
#include <winsock2.h>
#include <ws2tcpip.h>

#include "apps/desktop/helper/endpoint.h"
#include "apps/desktop/helper/text.h"
#include "engine/base/sockaddr.h"
#include "engine/base/windows/system_error.h"
#include "engine/base/windows/utf16.h"
#include "engine/base/windows/winsock.h"

namespace orvane::helper {

Resolver SystemResolver() {
  return [](const std::string& name) -> base::Result<std::vector<base::Addr>> {
    if (const int rc = base::StartWinsock()) {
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
    std::vector<base::Addr> out = base::AddrsOf(list);
    FreeAddrInfoW(list);
    if (out.empty()) return base::Errorf("lookup %s: no such host", QuoteShort(name));
    return out;
  };
}

}  // namespace orvane::helper
