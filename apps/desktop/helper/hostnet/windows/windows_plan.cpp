/*
 * Configures the Windows host for the tunnel adapter by running netsh, route and PowerShell from
 * the system directory. applyAddress sets the address, DNS, metric, MTU and IPv6 binding directly.
 * Every route goes through UndoRecord::Change, paired with the delete that reverses it, so
 * cleanupNetwork can remove exactly those routes. runUndo is the gate for recorded commands and
 * passes only route deletions that carry no option.
 */
#include "apps/desktop/helper/hostnet/windows/windows_plan.h"

#include <algorithm>
#include <cstddef>

#include "apps/desktop/helper/files.h"
#include "apps/desktop/helper/text.h"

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

}  // namespace

// Each tool has a full path under systemDir, so no search path picks the program; the short name
// is what the record stores and runUndo matches.
WindowsPlan::WindowsPlan(ProcessRunner& runner, ControllerLog& log, const std::string& systemDir,
                         UndoRecord& record)
    : runner_(runner),
      log_(log),
      netsh_{"netsh", JoinPath(systemDir, "netsh.exe")},
      route_{"route", JoinPath(systemDir, "route.exe")},
      powershell_{
          "powershell.exe",
          JoinPath(JoinPath(JoinPath(systemDir, "WindowsPowerShell"), "v1.0"), "powershell.exe")},
      record_(record) {}

bool WindowsPlan::run(const Tool& tool, const std::vector<std::string>& args) {
  const ProcessResult r = runner_.Run(tool.path, args, Capture::Combined);
  if (r.err) {
    log_.Printf("%s %v: %s (%v)", tool.name, args, TrimSpace(r.output), r.err);
    return false;
  }
  return true;
}

std::string WindowsPlan::powershell(const std::string& expr) {
  const ProcessResult r =
      runner_.Run(powershell_.path, {"-NoProfile", "-WindowStyle", "Hidden", "-Command", expr},
                  Capture::Stdout);
  // A failure reads as an empty string, which callers take as no value found.
  if (r.err) {
    return "";
  }
  return std::string(TrimSpace(r.output));
}

std::string WindowsPlan::defaultGateway() { return powershell(gatewayExpr); }

std::string WindowsPlan::ifaceIndex(const std::string& name) {
  return powershell(
      base::Sprintf("(Get-NetAdapter -Name '%s' -ErrorAction SilentlyContinue).ifIndex", name));
}

// Each step's result is dropped: a failed call is only logged by run, and the address still counts
// as applied.
base::Error WindowsPlan::applyAddress(const std::string& ifName, const parsed& cfg) {
  // A /32 mask with no gateway gives the adapter its address without a route of its own; the
  // routes come from applyRoutes.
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
               base::Sprintf("mtu=%d", AdapterMTU), "store=active"});
  run(powershell_, {"-NoProfile", "-Command",
                    base::Sprintf("Disable-NetAdapterBinding -Name '%s' -ComponentID "
                                  "ms_tcpip6 -ErrorAction SilentlyContinue",
                                  ifName)});
  return {};
}

void WindowsPlan::addEndpointRoute(const std::string& host, const std::string& gw) {
  // A /32 route to the endpoint through the existing gateway keeps the tunnel's own sealed packets
  // out of the tunnel.
  addGatewayRoute(host, "255.255.255.255", gw);
}

void WindowsPlan::addGatewayRoute(const std::string& dest, const std::string& mask,
                                  const std::string& gw) {
  // The recorded delete repeats the destination, mask and gateway without the metric; Change's
  // result is ignored, so a failed add is only logged.
  record_.Change({route_.name, {"delete", dest, "mask", mask, gw}},
                 [&] { return run(route_, {"add", dest, "mask", mask, gw, "metric", "1"}); });
}

void WindowsPlan::addTunnelRoute(const std::string& ifName, const std::string& prefix) {
  // The delete names the same prefix, interface and next hop as the add, minus the metric;
  // store=active keeps both out of the persistent configuration.
  record_.Change({netsh_.name,
                  {"interface", "ipv4", "delete", "route", "prefix=" + prefix,
                   "interface=" + ifName, "nexthop=0.0.0.0", "store=active"}},
                 [&] {
                   return run(netsh_, {"interface", "ipv4", "add", "route", "prefix=" + prefix,
                                       "interface=" + ifName, "nexthop=0.0.0.0", "metric=1",
                                       "store=active"});
                 });
}

base::Error WindowsPlan::applyRoutes(const std::string& ifName, std::string ifIndex,
                                     const std::string& gw,
                                     const std::vector<std::string>& allowed) {
  // An unknown index is looked up by adapter name; if none is found, no route is added.
  if (ifIndex.empty()) {
    ifIndex = ifaceIndex(ifName);
    if (ifIndex.empty()) {
      return base::Errorf("no ifIndex for %s", ifName);
    }
  }
  if (isFullTunnel(allowed)) {
    addTunnelRoute(ifName, "0.0.0.0/1");
    addTunnelRoute(ifName, "128.0.0.0/1");
    // Without a gateway the direct prefixes have no path around the tunnel, so only the two halves
    // are added.
    if (gw.empty()) {
      return {};
    }
    for (std::string_view prefix : ruDirectPrefixes) {
      auto [dest, mask] = cidrToRoute(prefix);
      if (!dest.empty()) {
        addGatewayRoute(dest, mask, gw);
      }
    }
    return {};
  }
  // Split tunnel: each allowed entry becomes a prefix route on the tunnel adapter.
  for (const std::string& entry : allowed) {
    addTunnelRoute(ifName, entry);
  }
  return {};
}

void WindowsPlan::cleanupNetwork(const std::string&, const std::vector<std::string>&) {
  // Only what this plan added: the arguments describe what a run may have
  // added, which can include routes that were the host's before it.
  record_.UndoAll([this](const UndoCommand& c) { runUndo(c); });
}

void WindowsPlan::undoLeftovers() {
  record_.UndoLeftovers([this](const UndoCommand& c) { runUndo(c); });
}

void WindowsPlan::runUndo(const UndoCommand& c) {
  // The record lies in a directory the caller chose: it may name a route to
  // remove, nothing else, and slip in no option.
  const auto noOption = [&c](size_t from) {
    // Checks every argument from index from onward: {"delete", "-f"} is refused because "-f"
    // starts with a dash.
    return std::none_of(c.args.begin() + static_cast<std::ptrdiff_t>(from), c.args.end(),
                        [](const std::string& a) { return a.starts_with('-') || a.starts_with('/'); });
  };
  const std::vector<std::string> netshDelete = {"interface", "ipv4", "delete", "route"};
  // The size checks come first, so noOption never starts past the end of args: route needs
  // "delete" plus one more argument, and netsh needs the four netshDelete words plus one more.
  if (c.tool == route_.name && c.args.size() > 1 && c.args[0] == "delete" && noOption(1)) {
    run(route_, c.args);
  } else if (c.tool == netsh_.name && c.args.size() > netshDelete.size() &&
             std::equal(netshDelete.begin(), netshDelete.end(), c.args.begin()) &&
             noOption(netshDelete.size())) {
    run(netsh_, c.args);
  } else {
    log_.Printf("undo record: not a route removal, not run: %s %v", c.tool, c.args);
  }
}

}  // namespace orvane::helper
