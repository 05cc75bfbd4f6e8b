#include "apps/desktop/helper/hostnet/windows/windows_plan.h"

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

void WindowsPlan::run(const std::string& name, const std::vector<std::string>& args) {
  const ProcessResult r = runner_.Run(name, args, Capture::Combined);
  if (r.err) {
    log_.Printf("%s %v: %s (%v)", name, args, TrimSpace(r.output), r.err);
  }
}

std::string WindowsPlan::powershell(const std::string& expr) {
  const ProcessResult r =
      runner_.Run("powershell.exe", {"-NoProfile", "-WindowStyle", "Hidden", "-Command", expr},
                  Capture::Stdout);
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

base::Error WindowsPlan::applyAddress(const std::string& ifName, const parsed& cfg) {
  run("netsh", {"interface", "ipv4", "set", "address", "name=" + ifName, "source=static",
                "addr=" + cfg.address, "mask=255.255.255.255", "gateway=none"});
  if (!cfg.dns.empty()) {
    run("netsh", {"interface", "ipv4", "set", "dnsservers", "name=" + ifName, "static", cfg.dns,
                  "primary", "validate=no"});
  }
  run("netsh", {"interface", "ipv4", "set", "interface", "interface=" + ifName, "metric=1"});
  run("powershell.exe", {"-NoProfile", "-Command",
                         base::Sprintf("Disable-NetAdapterBinding -Name '%s' -ComponentID "
                                       "ms_tcpip6 -ErrorAction SilentlyContinue",
                                       ifName)});
  return {};
}

void WindowsPlan::addEndpointRoute(const std::string& host, const std::string& gw) {
  run("route", {"add", host, "mask", "255.255.255.255", gw, "metric", "1"});
}

void WindowsPlan::addTunnelRoute(const std::string& ifName, const std::string& prefix) {
  run("netsh", {"interface", "ipv4", "add", "route", "prefix=" + prefix, "interface=" + ifName,
                "nexthop=0.0.0.0", "metric=1", "store=active"});
}

base::Error WindowsPlan::applyRoutes(const std::string& ifName, std::string ifIndex,
                                     const std::string& gw,
                                     const std::vector<std::string>& allowed) {
  if (ifIndex.empty()) {
    ifIndex = ifaceIndex(ifName);
    if (ifIndex.empty()) {
      return base::Errorf("no ifIndex for %s", ifName);
    }
  }
  if (isFullTunnel(allowed)) {
    addTunnelRoute(ifName, "0.0.0.0/1");
    addTunnelRoute(ifName, "128.0.0.0/1");
    if (gw.empty()) {
      return {};
    }
    for (std::string_view prefix : ruDirectPrefixes) {
      auto [dest, mask] = cidrToRoute(prefix);
      if (!dest.empty()) {
        run("route", {"add", dest, "mask", mask, gw, "metric", "1"});
      }
    }
    return {};
  }
  for (const std::string& entry : allowed) {
    addTunnelRoute(ifName, entry);
  }
  return {};
}

void WindowsPlan::cleanupNetwork(const std::string& endpointHost,
                                 const std::vector<std::string>& allowed) {
  if (!endpointHost.empty()) {
    run("route", {"delete", endpointHost, "mask", "255.255.255.255"});
  }
  auto remove = [this](std::string_view cidr) {
    auto [dest, mask] = cidrToRoute(cidr);
    if (!dest.empty()) {
      run("route", {"delete", dest, "mask", mask});
    }
  };
  if (isFullTunnel(allowed)) {
    run("route", {"delete", "0.0.0.0", "mask", "128.0.0.0"});
    run("route", {"delete", "128.0.0.0", "mask", "128.0.0.0"});
    for (std::string_view prefix : ruDirectPrefixes) {
      remove(prefix);
    }
    return;
  }
  for (const std::string& entry : allowed) {
    remove(entry);
  }
}

}  // namespace orvane::helper
