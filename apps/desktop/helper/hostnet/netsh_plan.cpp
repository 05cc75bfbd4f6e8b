/*
 * Carries out the Windows network steps by building argument lists for netsh, route and
 * powershell.exe and running them by absolute path through the ProcessRunner. Each IPv4 route add
 * goes through addRoute, which first checks that its removal would pass ParseRemoval and then
 * records that removal before the add runs; the IPv6 block records its removals directly.
 * ParseRemoval and its three helpers check entries read back from the record: each accepts one
 * exact form and returns a command rebuilt from the parsed fields. moveGateway, cleanupNetwork and
 * undoLeftovers all remove routes through runRemoval, which picks the tool from the entry's short
 * name.
 */
#include "apps/desktop/helper/hostnet/netsh_plan.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "apps/desktop/helper/files.h"
#include "apps/desktop/helper/text.h"
#include "engine/tun/tun.h"

namespace orvane::helper {
namespace {

// The next hop of the best IPv4 default route that has a real next hop.
constexpr const char* gatewayExpr =
    "(\n"
    "\t\tGet-NetRoute -DestinationPrefix '0.0.0.0/0' |\n"
    "\t\tWhere-Object { $_.NextHop -and $_.NextHop -ne '0.0.0.0' } |\n"
    "\t\tSort-Object RouteMetric, InterfaceMetric |\n"
    "\t\tSelect-Object -First 1\n"
    "\t).NextHop";

// The first four words that every IPv4 netsh removal in the record must start with.
const std::vector<std::string> netshDelete = {"interface", "ipv4", "delete", "route"};

// Where a full tunnel sends IPv6: the loopback pseudo-interface's IPv6 index.
constexpr const char* loopbackIndex = "1";

// The add carries "metric=1" before the store and the removal does not, so the removal lists
// exactly the fields that identify the route: prefix, loopback interface and next hop "::".
std::vector<std::string> ipv6Route(const char* verb, std::string_view half) {
  std::vector<std::string> args = {"interface", "ipv6", verb, "route",
                                   "prefix=" + std::string(half),
                                   std::string("interface=") + loopbackIndex, "nexthop=::"};
  if (std::string_view(verb) == "add") args.push_back("metric=1");
  args.push_back("store=active");
  return args;
}

// netsh interface ipv6 delete route prefix=HALF interface=1 nexthop=:: store=active
std::optional<UndoCommand> parseIPv6Delete(const UndoCommand& c) {
  // Only an exact match with the removal of one of the halves passes; "0::/1", "::/01" or another
  // interface index is refused even where it means the same thing.
  for (std::string_view half : IPv6Halves) {
    if (c.tool == "netsh" && c.args == ipv6Route("delete", half)) {
      return UndoCommand{"netsh", ipv6Route("delete", half)};
    }
  }
  return std::nullopt;
}

std::optional<UndoCommand> parseRouteDelete(const UndoCommand& c) {
  // route delete DEST mask MASK GATEWAY
  const std::vector<std::string>& a = c.args;
  // Exactly five words: "delete", the destination, "mask", the mask and the gateway; anything
  // extra, such as a trailing metric or a leading option, fails the size or position checks.
  if (c.tool != "route" || a.size() != 5 || a[0] != "delete" || a[2] != "mask") return std::nullopt;
  const std::optional<base::Addr> dest = parseIPv4(a[1]);
  const std::optional<int> bits = parseMask(a[3]);
  const std::optional<base::Addr> gw = parseIPv4(a[4]);
  if (!dest || !bits || !gw) return std::nullopt;
  const base::Prefix prefix(*dest, *bits);
  if (prefix.Masked() != prefix || !isGatewayRoute(prefix, *gw)) return std::nullopt;
  // The command is rebuilt from the parsed address, mask and gateway, so what runs is their normal
  // text form and not the recorded strings.
  const std::pair<std::string, std::string> route = cidrToRoute(prefix.String());
  return UndoCommand{"route", {"delete", route.first, "mask", route.second, gw->String()}};
}

std::optional<UndoCommand> parseNetshDelete(const UndoCommand& c, const std::string& adapter) {
  // netsh interface ipv4 delete route prefix=P interface=ADAPTER nexthop=0.0.0.0 store=active
  const std::vector<std::string>& a = c.args;
  // Every field except the prefix is fixed: only the plan's own adapter, the zero next hop and the
  // active store pass.
  if (c.tool != "netsh" || a.size() != 8 ||
      !std::equal(netshDelete.begin(), netshDelete.end(), a.begin()) ||
      !a[4].starts_with("prefix=") || a[5] != "interface=" + adapter ||
      a[6] != "nexthop=0.0.0.0" || a[7] != "store=active") {
    return std::nullopt;
  }
  // substr(7) drops "prefix="; the rest must parse as an IPv4 prefix and is written back through
  // prefix->String().
  const std::optional<base::Prefix> prefix = parseIPv4Prefix(std::string_view(a[4]).substr(7));
  if (!prefix) return std::nullopt;
  return UndoCommand{"netsh",
                     {"interface", "ipv4", "delete", "route", "prefix=" + prefix->String(),
                      "interface=" + adapter, "nexthop=0.0.0.0", "store=active"}};
}

}  // namespace

// Each Tool pairs the short name used in the log and the record with the absolute path under
// systemDir that is actually run.
NetshPlan::NetshPlan(ProcessRunner& runner, ControllerLog& log, const std::string& systemDir,
                     UndoRecord& record, std::string adapter)
    : runner_(runner),
      log_(log),
      netsh_{"netsh", JoinPath(systemDir, "netsh.exe")},
      route_{"route", JoinPath(systemDir, "route.exe")},
      powershell_{
          "powershell.exe",
          JoinPath(JoinPath(JoinPath(systemDir, "WindowsPowerShell"), "v1.0"), "powershell.exe")},
      record_(record),
      adapter_(std::move(adapter)) {}

std::optional<UndoCommand> NetshPlan::ParseRemoval(const UndoCommand& c,
                                                   const std::string& adapter) {
  // Sorts entries by form: "route" entries go to the route parser, netsh entries whose second word
  // is "ipv6" to the IPv6 parser, and everything else to the IPv4 netsh parser, which refuses any
  // other tool.
  if (c.tool == "route") return parseRouteDelete(c);
  if (c.args.size() > 1 && c.args[1] == "ipv6") return parseIPv6Delete(c);
  return parseNetshDelete(c, adapter);
}

bool NetshPlan::run(const Tool& tool, const std::vector<std::string>& args) {
  const ProcessResult r = runner_.Run(tool.path, args, Capture::Combined);
  if (r.err) {
    log_.Printf("%s %v: %s (%v)", tool.name, args, TrimSpace(r.output), r.err);
    return false;
  }
  return true;
}

std::string NetshPlan::powershell(const std::string& expr) {
  // Hidden window, standard output only, trimmed; any error gives "" and no log line.
  const ProcessResult r =
      runner_.Run(powershell_.path, {"-NoProfile", "-WindowStyle", "Hidden", "-Command", expr},
                  Capture::Stdout);
  if (r.err) {
    return "";
  }
  return std::string(TrimSpace(r.output));
}

std::string NetshPlan::defaultGateway() { return powershell(gatewayExpr); }

std::string NetshPlan::ifaceIndex(const std::string& name) {
  // The adapter name goes inside single quotes; -ErrorAction SilentlyContinue turns a missing
  // adapter into empty output.
  return powershell(
      base::Sprintf("(Get-NetAdapter -Name '%s' -ErrorAction SilentlyContinue).ifIndex", name));
}

base::Error NetshPlan::applyAddress(const std::string& ifName, const parsed& cfg) {
  // A /32 with no gateway: only the address, with routing left to the routes added later. Each
  // step runs whatever happened to the one before, since failures are only logged.
  run(netsh_, {"interface", "ipv4", "set", "address", "name=" + ifName, "source=static",
               "addr=" + cfg.address, "mask=255.255.255.255", "gateway=none"});
  if (!cfg.dns.empty()) {
    run(netsh_, {"interface", "ipv4", "set", "dnsservers", "name=" + ifName, "static", cfg.dns,
                 "primary", "validate=no"});
  }
  run(netsh_, {"interface", "ipv4", "set", "interface", "interface=" + ifName, "metric=1"});
  // The adapter's own default MTU is larger than what a sealed packet leaves
  // room for; without this the host hands the tunnel packets it must drop.
  run(netsh_, {"interface", "ipv4", "set", "subinterface", "interface=" + ifName,
               base::Sprintf("mtu=%d", tun::DefaultMTU), "store=active"});
  // Unbinds IPv6 from the adapter; SilentlyContinue keeps an error here from stopping the command.
  run(powershell_, {"-NoProfile", "-Command",
                    base::Sprintf("Disable-NetAdapterBinding -Name '%s' -ComponentID "
                                  "ms_tcpip6 -ErrorAction SilentlyContinue",
                                  ifName)});
  return {};
}

void NetshPlan::addEndpointRoute(const std::string& host, const std::string& gw) {
  addGatewayRoute(host, "255.255.255.255", gw);
}

void NetshPlan::addRoute(const UndoCommand& removal, const Tool& tool,
                         const std::vector<std::string>& add, const std::string& what) {
  if (!ParseRemoval(removal, adapter_)) {
    // The next start would refuse to remove it: better never made.
    log_.Printf("route %s not added: not one this helper can undo", QuoteShort(what));
    return;
  }
  // The closure's success result goes to the record with the removal; the tests show that only
  // successful adds are removed later.
  record_.Change(removal, [&] { return run(tool, add); });
}

void NetshPlan::addGatewayRoute(const std::string& dest, const std::string& mask,
                                const std::string& gw) {
  // Add and delete share the destination, mask and gateway, so the removal names the same route
  // through the same gateway.
  addRoute({route_.name, {"delete", dest, "mask", mask, gw}}, route_,
           {"add", dest, "mask", mask, gw, "metric", "1"}, dest + " mask " + mask + " " + gw);
}

void NetshPlan::addTunnelRoute(const std::string& ifName, const std::string& prefix) {
  addRoute({netsh_.name,
            {"interface", "ipv4", "delete", "route", "prefix=" + prefix, "interface=" + ifName,
             "nexthop=0.0.0.0", "store=active"}},
           netsh_,
           {"interface", "ipv4", "add", "route", "prefix=" + prefix, "interface=" + ifName,
            "nexthop=0.0.0.0", "metric=1", "store=active"},
           prefix + " interface=" + ifName);
}

base::Error NetshPlan::applyRoutes(const std::string& ifName, std::string ifIndex,
                                   const std::string& gw, const TunnelRoutes& routes) {
  if (ifIndex.empty()) {
    ifIndex = ifaceIndex(ifName);
    if (ifIndex.empty()) {
      return base::Errorf("no ifIndex for %s", ifName);
    }
  }
  if (isFullTunnel(routes.allowed)) {
    addTunnelHalves(ifName, routes.pinned);
    if (routes.blockIPv6) blockIPv6();
    if (!gw.empty()) addDirectRoutes(gw);
    return {};
  }
  for (const std::string& entry : routes.allowed) {
    addTunnelRoute(ifName, routedPrefix(entry));
  }
  return {};
}

void NetshPlan::addTunnelHalves(const std::string& ifName, const std::vector<std::string>& pinned) {
  addTunnelRoute(ifName, "0.0.0.0/1");
  addTunnelRoute(ifName, "128.0.0.0/1");
  for (const std::string& prefix : pinned) addTunnelRoute(ifName, prefix);
}

void NetshPlan::blockIPv6() {
  for (std::string_view half : IPv6Halves) {
    // The IPv6 halves skip addRoute's check; their removals are the fixed forms that
    // parseIPv6Delete accepts.
    record_.Change({netsh_.name, ipv6Route("delete", half)},
                   [&] { return run(netsh_, ipv6Route("add", half)); });
  }
}

void NetshPlan::addDirectRoutes(const std::string& gw) {
  for (std::string_view prefix : ruDirectPrefixes) {
    auto [dest, mask] = cidrToRoute(prefix);
    // Entries that cidrToRoute returns with an empty destination are skipped.
    if (!dest.empty()) {
      addGatewayRoute(dest, mask, gw);
    }
  }
}

void NetshPlan::moveGateway(const std::string& endpointHost, const std::string& gw,
                            bool directPrefixes) {
  // Removes only the "route" entries, meaning the endpoint route and the direct prefixes that name
  // the old gateway, and leaves the tunnel and IPv6 routes; then adds them again through the new
  // gateway.
  record_.UndoSome([this](const UndoCommand& c) { return c.tool == route_.name; },
                   [this](const UndoCommand& c) { runRemoval(c); });
  // An empty gateway leaves no LAN route at all.
  if (gw.empty()) return;
  if (!endpointHost.empty()) addEndpointRoute(endpointHost, gw);
  if (directPrefixes) addDirectRoutes(gw);
}

void NetshPlan::cleanupNetwork(const std::string&, const std::vector<std::string>&) {
  // Only what this plan added: the arguments describe what a run may have
  // added, which can include routes that were the host's before it.
  record_.UndoAll([this](const UndoCommand& c) { runRemoval(c); });
}

void NetshPlan::undoLeftovers() {
  // ParseRemoval filters the leftover entries; the tests show that refused entries are logged and
  // not run.
  record_.UndoLeftovers([this](const UndoCommand& c) { return ParseRemoval(c, adapter_); },
                        [this](const UndoCommand& c) { runRemoval(c); });
}

void NetshPlan::runRemoval(const UndoCommand& c) {
  // Any entry not named "route" runs with netsh.
  run(c.tool == route_.name ? route_ : netsh_, c.args);
}

}  // namespace orvane::helper
