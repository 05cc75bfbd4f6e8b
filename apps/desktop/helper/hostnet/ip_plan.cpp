/*
 * Carries out the host network plan with the Linux ip, sysctl and resolvectl tools, looked up once
 * at construction in the given directories. Every route goes through addRoute, which first builds
 * the exact removal command and checks it with ParseRemoval, then gives that removal to the undo
 * record together with the add. Cleanup, gateway moves and leftovers found at the next start all
 * replay removals from that record, and leftovers are filtered through ParseRemoval again.
 */
#include "apps/desktop/helper/hostnet/ip_plan.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include "apps/desktop/helper/files.h"
#include "apps/desktop/helper/text.h"

namespace orvane::helper {
namespace {

// "10.0.0.0/8" from the pair cidrToRoute gives; `ip` wants a length.
std::string prefixText(const std::string& dest, const std::string& mask) {
  return dest + "/" + std::to_string(parseMask(mask).value_or(32));
}

const std::vector<std::string> routeDel = {"-4", "route", "del"};

std::vector<std::string> unreachable(const char* verb, std::string_view half) {
  return {"-6", "route", verb, "unreachable", std::string(half), "metric", "1"};
}

// ip -6 route del unreachable HALF metric 1
std::optional<UndoCommand> parseUnreachableDel(const UndoCommand& c) {
  for (std::string_view half : IPv6Halves) {
    // Only the exact del commands for the two IPv6Halves pass, and the result is rebuilt from
    // constants rather than taken from the record.
    if (c.args == unreachable("del", half)) return UndoCommand{"ip", unreachable("del", half)};
  }
  return std::nullopt;
}

}  // namespace

IpPlan::IpPlan(ProcessRunner& runner, ControllerLog& log, const std::vector<std::string>& toolDirs,
               UndoRecord& record, std::string adapter)
    : runner_(runner), log_(log), record_(record), adapter_(std::move(adapter)) {
  auto find = [&](const std::string& name) {
    for (const std::string& dir : toolDirs) {
      std::string path = JoinPath(dir, name);
      // The first directory that holds the tool wins. When none does, the bare name becomes the
      // path and found is false.
      if (runner_.Found(path)) return Tool{name, std::move(path), true};
    }
    return Tool{name, name, false};
  };
  ip_ = find("ip");
  sysctl_ = find("sysctl");
  resolvectl_ = find("resolvectl");
}

std::optional<UndoCommand> IpPlan::ParseRemoval(const UndoCommand& c, const std::string& adapter) {
  // Any ip command starting with -6 is judged only as an IPv6 unreachable removal.
  if (c.tool == "ip" && !c.args.empty() && c.args[0] == "-6") return parseUnreachableDel(c);
  // ip -4 route del PREFIX (via GATEWAY | dev ADAPTER) metric 1
  const std::vector<std::string>& a = c.args;
  if (c.tool != "ip" || a.size() != 8 || !std::equal(routeDel.begin(), routeDel.end(), a.begin()) ||
      a[6] != "metric" || a[7] != "1") {
    return std::nullopt;
  }
  const std::optional<base::Prefix> prefix = parseIPv4Prefix(a[3]);
  if (!prefix) return std::nullopt;
  std::string target;
  if (a[4] == "via") {
    const std::optional<base::Addr> gw = parseIPv4(a[5]);
    // A via entry must be a host route or a direct row through a real IPv4 gateway, so a record
    // entry cannot remove a default route.
    if (!gw || !isGatewayRoute(*prefix, *gw)) return std::nullopt;
    target = gw->String();
  } else if (a[4] == "dev" && a[5] == adapter) {
    target = adapter;
  } else {
    return std::nullopt;
  }
  return UndoCommand{"ip", {"-4", "route", "del", prefix->String(), a[4] == "via" ? "via" : "dev",
                            target, "metric", "1"}};
}

bool IpPlan::run(const Tool& tool, const std::vector<std::string>& args) {
  const ProcessResult r = runner_.Run(tool.path, args, Capture::Combined);
  if (r.err) {
    // The bool is what the Change callbacks return; a failure is only logged with the tool's
    // combined output.
    log_.Printf("%s %v: %s (%v)", tool.name, args, TrimSpace(r.output), r.err);
    return false;
  }
  return true;
}

void IpPlan::addRoute(const std::string& prefix, const std::string& how,
                      const std::string& target) {
  const std::vector<std::string> route = {prefix, how, target, "metric", "1"};
  UndoCommand del{ip_.name, routeDel};
  del.args.insert(del.args.end(), route.begin(), route.end());
  if (!ParseRemoval(del, adapter_)) {
    // The next start would refuse to remove it: better never made.
    log_.Printf("route %s not added: not one this helper can undo",
                QuoteShort(prefix + " " + how + " " + target));
    return;
  }
  std::vector<std::string> add = {"-4", "route", "add"};
  add.insert(add.end(), route.begin(), route.end());
  // The undo record receives the removal together with a callback that runs the add and reports
  // whether it succeeded.
  record_.Change(del, [&] { return run(ip_, add); });
}

std::string IpPlan::query(const std::vector<std::string>& args) {
  const ProcessResult r = runner_.Run(ip_.path, args, Capture::Stdout);
  return r.err ? std::string() : r.output;
}

std::string IpPlan::defaultGateway() {
  // "default via 192.168.1.1 dev eth0 proto dhcp metric 100": the lowest
  // metric wins, as the kernel chooses.
  const std::string out = query({"-4", "route", "show", "default"});
  std::istringstream lines(out);
  std::string line;
  std::string best;
  uint64_t bestMetric = std::numeric_limits<uint64_t>::max();
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) {
      w.push_back(word);
    }
    std::string via;
    uint64_t metric = 0;
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] == "via") {
        via = w[i + 1];
      } else if (w[i] == "metric") {
        // An unparsable metric reads as 0, and a line with no metric keeps 0. Ties keep the
        // earlier line, since only a strictly lower metric replaces best.
        metric = std::strtoull(w[i + 1].c_str(), nullptr, 10);
      }
    }
    if (!via.empty() && via != "0.0.0.0" && (best.empty() || metric < bestMetric)) {
      best = via;
      bestMetric = metric;
    }
  }
  return best;
}

std::string IpPlan::ifaceIndex(const std::string& name) {
  // "7: orvane: <POINTOPOINT,...> mtu 1420 ..."
  const std::string out = query({"-o", "link", "show", "dev", name});
  const size_t colon = out.find(':');
  if (colon == std::string::npos || colon == 0) {
    return "";
  }
  const std::string index(TrimSpace(std::string_view(out).substr(0, colon)));
  // Anything other than an all-digit field before the first colon gives "", while "7: ..." gives
  // "7".
  for (char c : index) {
    if (c < '0' || c > '9') {
      return "";
    }
  }
  return index;
}

base::Error IpPlan::applyAddress(const std::string& ifName, const parsed& cfg) {
  // The address is always set as /32, and each command runs whether or not the one before it
  // failed.
  run(ip_, {"-4", "address", "replace", cfg.address + "/32", "dev", ifName});
  run(ip_, {"link", "set", "dev", ifName, "up"});
  if (!cfg.dns.empty()) {
    if (resolvectl_.found) {
      run(resolvectl_, {"dns", ifName, cfg.dns});
    } else {
      log_.Printf("dns %s for %s skipped: resolvectl not found", cfg.dns, ifName);
    }
  }
  run(sysctl_, {"-q", "-w", "net.ipv6.conf." + ifName + ".disable_ipv6=1"});
  return {};
}

void IpPlan::addEndpointRoute(const std::string& host, const std::string& gw) {
  addRoute(host + "/32", "via", gw);
}

base::Error IpPlan::applyRoutes(const std::string& ifName, std::string ifIndex,
                                const std::string& gw, const TunnelRoutes& routes) {
  // An empty index is looked up by name; if that also fails, no route is added.
  if (ifIndex.empty()) {
    ifIndex = ifaceIndex(ifName);
    if (ifIndex.empty()) {
      return base::Errorf("no ifIndex for %s", ifName);
    }
  }
  if (isFullTunnel(routes.allowed)) {
    addTunnelHalves(ifName, routes.pinned);
    // The halves and pins come first, then the IPv6 blocks, then the direct prefixes, and cleanup
    // follows this adding order.
    if (routes.blockIPv6) blockIPv6();
    if (!gw.empty()) addDirectRoutes(gw);
    return {};
  }
  for (const std::string& entry : routes.allowed) {
    addRoute(routedPrefix(entry), "dev", ifName);
  }
  return {};
}

void IpPlan::addTunnelHalves(const std::string& ifName, const std::vector<std::string>& pinned) {
  // The two /1 halves are more specific than any default route, so they take all IPv4 traffic
  // while leaving the host's default route in place.
  addRoute("0.0.0.0/1", "dev", ifName);
  addRoute("128.0.0.0/1", "dev", ifName);
  for (const std::string& prefix : pinned) addRoute(prefix, "dev", ifName);
}

void IpPlan::blockIPv6() {
  for (std::string_view half : IPv6Halves) {
    record_.Change({ip_.name, unreachable("del", half)},
                   [&] { return run(ip_, unreachable("add", half)); });
  }
}

void IpPlan::addDirectRoutes(const std::string& gw) {
  for (std::string_view prefix : ruDirectPrefixes) {
    auto [dest, mask] = cidrToRoute(prefix);
    if (!dest.empty()) {
      // ip wants a length, so the dotted mask from cidrToRoute is turned back into one.
      addRoute(prefixText(dest, mask), "via", gw);
    }
  }
}

void IpPlan::moveGateway(const std::string& endpointHost, const std::string& gw,
                         bool directPrefixes) {
  // A route the kernel dropped with its link fails to go (logged); the
  // record forgets it all the same.
  record_.UndoSome([](const UndoCommand& c) { return c.args.size() == 8 && c.args[4] == "via"; },
                   [this](const UndoCommand& c) { run(ip_, c.args); });
  if (gw.empty()) return;
  if (!endpointHost.empty()) addEndpointRoute(endpointHost, gw);
  if (directPrefixes) addDirectRoutes(gw);
}

void IpPlan::cleanupNetwork(const std::string&, const std::vector<std::string>&) {
  record_.UndoAll([this](const UndoCommand& c) { run(ip_, c.args); });
}

void IpPlan::undoLeftovers() {
  // The first callback is the filter: ParseRemoval checked against this plan's adapter name.
  record_.UndoLeftovers([this](const UndoCommand& c) { return ParseRemoval(c, adapter_); },
                        [this](const UndoCommand& c) { run(ip_, c.args); });
}

}  // namespace orvane::helper
