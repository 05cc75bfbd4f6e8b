// The peer endpoint as the run uses it: host for routing and logging, and
// the endpoint text the engine gets.
//
// The engine's transport takes numeric addresses only, so a host name that
// resolves to an IPv4 address is handed to the engine as that address with
// the configured port; otherwise the endpoint goes to the engine as written.
// Thread-safety: pure apart from the resolver, which must be thread-safe if
// shared.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/netip.h"

namespace orvane::helper {

using base::HostPort;
using base::SplitHostPort;

// Looks a host name up; addresses in the resolver's order.
using Resolver = std::function<base::Result<std::vector<base::Addr>>(const std::string& name)>;

struct ResolvedEndpoint {
  // An IP literal, the first IPv4 address of a resolved name, or the name
  // when it does not resolve to IPv4; the whole endpoint when it has no port.
  std::string host;
  // For the engine configuration text.
  std::string engineEndpoint;
  // Why a host name stayed a name: the lookup's error, or that it gave no
  // IPv4 address. Names in it are escaped and cut short.
  base::Error lookupError;
};

[[nodiscard]] ResolvedEndpoint resolveEndpoint(const std::string& endpoint, const Resolver& lookup);

// The system resolver (getaddrinfo, GetAddrInfoW); its errors read
// "lookup NAME: REASON", the name escaped and cut short.
[[nodiscard]] Resolver SystemResolver();

}  // namespace orvane::helper
