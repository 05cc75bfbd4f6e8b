/*
 * Turns a configured peer endpoint into the host used for routing and logging and the endpoint
 * text given to the engine, swapping a host name for its first IPv4 address when the supplied
 * resolver finds one.
 */
#include "apps/desktop/helper/endpoint.h"

#include "apps/desktop/helper/text.h"
#include "engine/base/format.h"

namespace orvane::helper {

ResolvedEndpoint resolveEndpoint(const std::string& endpoint, const Resolver& lookup) {
  base::Result<HostPort> split = SplitHostPort(endpoint);
  if (!split.ok()) {
    // With no port to split off, the whole text serves as both host and engine endpoint, and no
    // lookup is tried.
    return {endpoint, endpoint, {}};
  }
  ResolvedEndpoint out{split->host, endpoint, {}};
  // An empty host or an IP literal skips the lookup, so "[2001:db8::1]:51820" reaches the engine
  // exactly as written.
  if (split->host.empty() || base::Addr::Parse(split->host).ok()) {
    return out;
  }
  base::Result<std::vector<base::Addr>> addrs = lookup(split->host);
  if (!addrs.ok()) {
    out.lookupError = addrs.error();
    return out;
  }
  for (const base::Addr& a : *addrs) {
    if (a.Is4() || a.Is4In6()) {
      out.host = a.Unmap().String();
      out.engineEndpoint = out.host + ":" + split->port;
      return out;
    }
  }
  out.lookupError = base::Errorf("lookup %s: no IPv4 address", QuoteShort(split->host));
  return out;
}

}  // namespace orvane::helper
