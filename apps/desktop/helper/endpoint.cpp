#include "apps/desktop/helper/endpoint.h"

namespace orvane::helper {

base::Result<HostPort> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) {
      return base::Errorf("address %s: missing ']' in address", s);
    }
    if (close + 1 == s.size() || s[close + 1] != ':') {
      return base::Errorf("address %s: missing port in address", s);
    }
    const std::string_view host = s.substr(1, close - 1);
    const std::string_view port = s.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos ||
        port.find_first_of("[]:") != std::string_view::npos) {
      return base::Errorf("address %s: unexpected bracket or colon in address", s);
    }
    return HostPort{std::string(host), std::string(port)};
  }
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Errorf("address %s: missing port in address", s);
  }
  const std::string_view host = s.substr(0, colon);
  if (host.find(':') != std::string_view::npos) {
    return base::Errorf("address %s: too many colons in address", s);
  }
  if (s.find_first_of("[]") != std::string_view::npos) {
    return base::Errorf("address %s: unexpected bracket in address", s);
  }
  return HostPort{std::string(host), std::string(s.substr(colon + 1))};
}

ResolvedEndpoint resolveEndpoint(const std::string& endpoint, const Resolver& lookup) {
  base::Result<HostPort> split = SplitHostPort(endpoint);
  if (!split.ok()) {
    return {endpoint, endpoint};
  }
  ResolvedEndpoint out{split->host, endpoint};
  if (split->host.empty() || base::Addr::Parse(split->host).ok()) {
    return out;
  }
  base::Result<std::vector<base::Addr>> addrs = lookup(split->host);
  if (!addrs.ok()) {
    return out;
  }
  for (const base::Addr& a : *addrs) {
    if (a.Is4() || a.Is4In6()) {
      out.host = a.Unmap().String();
      out.engineEndpoint = out.host + ":" + split->port;
      break;
    }
  }
  return out;
}

}  // namespace orvane::helper
