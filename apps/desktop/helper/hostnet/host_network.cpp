/*
 * Turns allowed lists, CIDR text and dotted masks into the forms the host network plans route and
 * record, and decides what a full tunnel keeps on the adapter. The strict parsers accept only the
 * canonical text the plans write, so an undo-record entry that differs in any character is
 * refused. isGatewayRoute limits gateway routes to host routes and rows of ruDirectPrefixes.
 */
#include "apps/desktop/helper/hostnet/host_network.h"

#include <algorithm>
#include <cstdint>

#include "engine/base/decimal.h"
#include "engine/base/format.h"

namespace orvane::helper {

std::pair<std::string, std::string> cidrToRoute(std::string_view cidr) {
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) {
    return {std::string(cidr), "255.255.255.255"};
  }
  // A decimal integer with an optional sign; anything outside 0..32 skips.
  const base::ParsedInt len = base::ParseInt64(cidr.substr(slash + 1));
  if (len.fault != base::NumFault::None || len.value < 0 || len.value > 32) {
    return {};
  }
  const int n = static_cast<int>(len.value);
  // Shifting a 32-bit value by 32 is undefined, so /0 is handled apart. For example, n=12 shifts
  // all ones left by 20, which gives 0xFFF00000, printed as 255.240.0.0.
  const uint32_t mask = n == 0 ? 0 : ~uint32_t{0} << (32 - n);
  return {std::string(cidr.substr(0, slash)),
          base::Sprintf("%d.%d.%d.%d", mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff,
                        mask & 0xff)};
}

bool isFullTunnel(const std::vector<std::string>& allowed) {
  return allowed.size() == 1 && allowed.front() == "0.0.0.0/0";
}

std::optional<base::Addr> parseIPv4(std::string_view s) {
  base::Result<base::Addr> a = base::Addr::Parse(s);
  // Comparing with String() rejects any spelling other than the canonical one, such as leading
  // zeros or surrounding spaces.
  if (!a.ok() || !a->Is4() || a->String() != s) return std::nullopt;
  return *a;
}

std::optional<base::Prefix> parseIPv4Prefix(std::string_view s) {
  base::Result<base::Prefix> p = base::Prefix::Parse(s);
  if (!p.ok() || !p->Addr().Is4() || p->Masked() != *p || p->String() != s) return std::nullopt;
  return *p;
}

std::optional<int> parseMask(std::string_view s) {
  const std::optional<base::Addr> a = parseIPv4(s);
  if (!a) return std::nullopt;
  const std::array<uint8_t, 4> b = a->As4();
  const uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  const uint32_t host = ~v;
  if ((host & (host + 1)) != 0) return std::nullopt;  // set bits after a clear one
  int bits = 0;
  for (uint32_t m = v; m & 0x80000000u; m <<= 1) ++bits;
  return bits;
}

bool isGatewayRoute(const base::Prefix& prefix, const base::Addr& gw) {
  if (!gw.Is4() || gw == base::Addr::From4({0, 0, 0, 0})) return false;
  if (prefix.Bits() == 32) return true;
  const std::string text = prefix.String();
  return std::find(ruDirectPrefixes.begin(), ruDirectPrefixes.end(), text) !=
         ruDirectPrefixes.end();
}

TunnelRoutes tunnelRoutes(const parsed& cfg, const std::string& gw,
                          const std::string& endpointHost) {
  TunnelRoutes out{cfg.allowed, {}, false};
  if (!isFullTunnel(cfg.allowed)) return out;
  const base::Result<base::Addr> endpoint = base::Addr::Parse(endpointHost);
  // IPv6 stays open only for a native IPv6 endpoint; an IPv4-mapped endpoint or an unparsable host
  // blocks it.
  out.blockIPv6 = !(endpoint.ok() && endpoint->Is6() && !endpoint->Is4In6());
  // What must stay on the LAN: a route through the adapter to the gateway
  // cuts the host off, one to the endpoint the tunnel itself.
  std::vector<base::Addr> lan;
  if (const std::optional<base::Addr> a = parseIPv4(gw)) lan.push_back(*a);
  if (endpoint.ok() && endpoint->Unmap().Is4()) lan.push_back(endpoint->Unmap());
  auto direct = [](const base::Prefix& p) {
    return std::any_of(ruDirectPrefixes.begin(), ruDirectPrefixes.end(), [&p](std::string_view d) {
      const base::Prefix dp = *base::Prefix::Parse(d);
      return dp.Bits() < p.Bits() && dp.Contains(p.Addr());
    });
  };
  auto holdsLan = [&lan](const base::Prefix& p) {
    return std::any_of(lan.begin(), lan.end(), [&p](const base::Addr& a) { return p.Contains(a); });
  };
  std::optional<base::Prefix> network;
  if (base::Result<base::Prefix> p = base::Prefix::Parse(cfg.addressEntry);
      p.ok() && p->Addr().Is4() && p->Bits() < 32 && direct(p->Masked()) &&
      !holdsLan(p->Masked())) {
    network = p->Masked();
    out.pinned.push_back(network->String());
  }
  if (base::Result<base::Addr> dns = base::Addr::Parse(cfg.dns); dns.ok() && dns->Is4()) {
    const base::Prefix host(*dns, 32);
    if (direct(host) && !holdsLan(host) && !(network && network->Contains(*dns))) {
      out.pinned.push_back(host.String());
    }
  }
  return out;
}

std::string routedPrefix(std::string_view entry) {
  base::Result<base::Prefix> p = base::Prefix::Parse(entry);
  if (!p.ok() || !p->Addr().Is4()) return std::string(entry);
  return p->Masked().String();
}

}  // namespace orvane::helper
