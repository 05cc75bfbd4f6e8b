// Host network plans: how a tunnel run makes the host use the tunnel and
// how it undoes that.
//
// A plan gives the adapter its address and DNS server, makes it the
// preferred interface, pins a host route to the peer's endpoint through the
// LAN gateway and installs the tunnel routes; in full-tunnel mode (allowed
// list exactly ["0.0.0.0/0"]) the ruDirectPrefixes stay on the LAN gateway,
// except for the tunnel's own DNS server and network (TunnelRoutes), and
// host IPv6 traffic other than link-local has nowhere to go: the adapter
// carries no IPv6, and it must not go around the tunnel.
// Everything is done by spawning the platform's own tools one at a time;
// a failing command is logged to the controller log and the sequence goes
// on, so a partly configured host never stops the tunnel. The only errors a
// plan returns are the ones the run must act on.
//
// Thread-safety: a plan is used by the controller's single thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <optional>

#include "apps/desktop/helper/conf.h"
#include "engine/base/error.h"
#include "engine/base/netip.h"

namespace orvane::helper {

// Prefixes that stay on the LAN gateway in full-tunnel mode, in command
// order: the private and link-local ranges, then public networks best
// reached directly.
inline constexpr std::array<std::string_view, 24> ruDirectPrefixes = {
    "10.0.0.0/8",       "172.16.0.0/12",   "192.168.0.0/16",  "169.254.0.0/16",  "5.45.192.0/18",
    "5.255.192.0/18",   "77.88.0.0/18",    "87.250.224.0/19", "93.158.128.0/18", "95.108.128.0/17",
    "213.180.192.0/19", "5.61.0.0/16",     "79.137.128.0/17", "87.240.128.0/18", "89.208.0.0/16",
    "95.163.0.0/16",    "217.69.128.0/17", "213.59.252.0/22", "109.207.0.0/20",  "212.193.152.0/21",
    "46.235.184.0/21",  "217.107.64.0/18", "193.162.30.0/24", "195.208.64.0/20",
};

// The halves of the IPv6 space a full tunnel routes nowhere: more specific
// than any default route, less than the host's link-local and on-link ones.
inline constexpr std::array<std::string_view, 2> IPv6Halves = {"::/1", "8000::/1"};

// Destination and dotted mask of "a.b.c.d/n" (no "/" means a host mask).
// The destination is kept as written. Both empty when the length is not a
// number from 0 to 32: such an entry is skipped.
[[nodiscard]] std::pair<std::string, std::string> cidrToRoute(std::string_view cidr);

// Exactly one entry, and it is "0.0.0.0/0".
[[nodiscard]] bool isFullTunnel(const std::vector<std::string>& allowed);

// The strict text forms of the routes the plans write to the undo record,
// where only what a plan itself writes may pass: the canonical text of an
// IPv4 address ("10.0.0.1": no leading zeros, no other notation), of an
// IPv4 prefix ("10.0.0.0/8": no host bits set) and of a contiguous dotted
// mask ("255.255.0.0", read as its length); nullopt for anything else.
[[nodiscard]] std::optional<base::Addr> parseIPv4(std::string_view s);
[[nodiscard]] std::optional<base::Prefix> parseIPv4Prefix(std::string_view s);
[[nodiscard]] std::optional<int> parseMask(std::string_view s);

// Whether a plan routes `prefix` through the LAN gateway `gw`: the
// endpoint's host route or a row of ruDirectPrefixes, through a gateway
// that is an address (never 0.0.0.0). A default route never is.
[[nodiscard]] bool isGatewayRoute(const base::Prefix& prefix, const base::Addr& gw);

// An allowed entry as the plans route it: the network of an IPv4 prefix
// ("10.1.2.3/8" gives "10.0.0.0/8", as the engine reads it); anything
// else unchanged, for the plan to refuse.
[[nodiscard]] std::string routedPrefix(std::string_view entry);

// What a run routes once its handshake is done.
struct TunnelRoutes {
  // The configuration's list; full tunnel when it is exactly ["0.0.0.0/0"].
  std::vector<std::string> allowed;
  // Full tunnel only: canonical IPv4 prefixes routed through the adapter
  // although a direct prefix covers them.
  std::vector<std::string> pinned;
  // Full tunnel only: IPv6 gets unreachable routes.
  bool blockIPv6 = false;
};

// The routes for a run of `cfg` with LAN gateway `gw` and endpoint host
// `endpointHost`. In full-tunnel mode, pinned are the network of the first
// Address entry (where the peer's own tunnel-side addresses lie) and the DNS
// server, each only when a direct prefix covers it, and never when it holds
// the gateway or the endpoint, which must stay on the LAN. IPv6 is blocked
// unless the endpoint itself is IPv6: the tunnel's own datagrams must get out.
[[nodiscard]] TunnelRoutes tunnelRoutes(const parsed& cfg, const std::string& gw,
                                        const std::string& endpointHost);

class HostNetwork {
 public:
  virtual ~HostNetwork() = default;

  // The LAN gateway's IPv4 address, or "" when there is none.
  [[nodiscard]] virtual std::string defaultGateway() = 0;
  // The adapter's interface index as text, or "" when unknown.
  [[nodiscard]] virtual std::string ifaceIndex(const std::string& name) = 0;
  // Address, DNS (when cfg.dns is not empty), metric, IPv6 off. Always
  // succeeds: command failures are only logged.
  [[nodiscard]] virtual base::Error applyAddress(const std::string& ifName, const parsed& cfg) = 0;
  // Host route to the endpoint through the gateway; the caller checks that
  // both are known and that the host is an IP literal.
  virtual void addEndpointRoute(const std::string& host, const std::string& gw) = 0;
  // Full tunnel: the two IPv4 halves and the pinned prefixes through the
  // adapter, the IPv6 block, then the direct prefixes through `gw` when it
  // is known. Otherwise each allowed entry through the adapter. Fails only
  // with "no ifIndex for <ifName>".
  [[nodiscard]] virtual base::Error applyRoutes(const std::string& ifName, std::string ifIndex,
                                                const std::string& gw,
                                                const TunnelRoutes& routes) = 0;
  // The LAN gateway moved to `gw` ("" when there is none now): removes the
  // gateway routes the plan added (the endpoint's host route, the direct
  // prefixes), then adds them again through `gw` when it is known: the
  // endpoint's when `endpointHost` is not empty (the caller checks it is
  // an IP literal), the direct prefixes when `directPrefixes`. The undo
  // record holds exactly what stays.
  virtual void moveGateway(const std::string& endpointHost, const std::string& gw,
                           bool directPrefixes) = 0;
  // A route whose removal the undo record would not accept (see the parsers
  // above) is not added; the plan logs it.
  // Removes exactly the routes applyRoutes and addEndpointRoute added (the
  // ones whose command succeeded), in adding order. The arguments say what
  // they may have added; the plans go by their undo record instead, so a
  // route of the host's own with the same destination stays.
  virtual void cleanupNetwork(const std::string& endpointHost,
                              const std::vector<std::string>& allowed) = 0;
  // At controller start, before any run: removes the routes that a process
  // which did not end its run left in the undo record (undo_record.h).
  // An entry runs only when it reads as exactly one of the plan's own
  // removals, rebuilt from its checked fields; the rest is refused.
  virtual void undoLeftovers() = 0;
};

}  // namespace orvane::helper
