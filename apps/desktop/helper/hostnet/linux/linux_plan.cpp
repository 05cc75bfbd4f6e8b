/*
 * Sets up the host's IPv4 address, DNS and routes for a tunnel on Linux by running `ip`, `sysctl`
 * and `resolvectl` through the borrowed ProcessRunner, and reads `ip` output back to find the
 * default gateway and the interface index. Every route goes through addRoute, which gives the undo
 * record the matching "ip -4 route del ... metric 1" along with a closure that runs the add.
 * cleanupNetwork and undoLeftovers only replay that record: the first within this process, the
 * second for what an earlier process left, and only for plain route removals. A failing command is
 * logged by run and never stops a sequence.
 */
#include "apps/desktop/helper/hostnet/linux/linux_plan.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include "apps/desktop/helper/text.h"

namespace orvane::helper {
namespace {

// "10.0.0.0/8" from the pair cidrToRoute gives; `ip` wants a length.
std::string prefixText(const std::string& dest, const std::string& mask) {
  int bits = 0;
  unsigned octet = 0;
  auto count = [&bits](unsigned v) {
    // Shifts the octet left within 8 bits while its top bit is set, so only the ones before the
    // first zero are counted.
    for (; v & 0x80u; v = (v << 1) & 0xffu) {
      ++bits;
    }
  };
  for (char c : mask) {
    if (c == '.') {
      count(octet);
      octet = 0;
    } else {
      // Digits build up the current octet; it is counted at each dot and once more after the loop
      // for the last octet.
      octet = octet * 10 + static_cast<unsigned>(c - '0');
    }
  }
  count(octet);
  return dest + "/" + std::to_string(bits);
}

}  // namespace

bool LinuxPlan::run(const std::string& name, const std::vector<std::string>& args) {
  // Both output streams are captured, so the log line shows whatever the tool printed.
  const ProcessResult r = runner_.Run(name, args, Capture::Combined);
  if (r.err) {
    log_.Printf("%s %v: %s (%v)", name, args, TrimSpace(r.output), r.err);
    return false;
  }
  return true;
}

void LinuxPlan::addRoute(const std::vector<std::string>& route) {
  // The add and the del get the same route words and the same metric, so the removal names exactly
  // this route and not a host route with the same destination but another device, gateway or
  // metric.
  std::vector<std::string> add = {"-4", "route", "add"};
  std::vector<std::string> del = {"-4", "route", "del"};
  for (const std::string& arg : route) {
    add.push_back(arg);
    del.push_back(arg);
  }
  for (const char* arg : {"metric", "1"}) {
    add.emplace_back(arg);
    del.emplace_back(arg);
  }
  // The removal goes to the record with a closure that runs the add; the closure's result tells
  // the record whether the add succeeded, and the tests show that a failed add is never removed
  // later.
  record_.Change({"ip", del}, [&] { return run("ip", add); });
}

std::string LinuxPlan::query(const std::vector<std::string>& args) {
  // Only standard output is kept, so error text never reaches the parsers; any failure gives an
  // empty string, which the callers read as "not found".
  const ProcessResult r = runner_.Run("ip", args, Capture::Stdout);
  return r.err ? std::string() : r.output;
}

std::string LinuxPlan::defaultGateway() {
  // "default via 192.168.1.1 dev eth0 proto dhcp metric 100": lowest
  // metric wins, as on Windows.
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
    // Each keyword takes the word after it; a line without "metric" keeps metric 0, and the i + 1
    // bound ignores a keyword at the end of a line.
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] == "via") {
        via = w[i + 1];
      } else if (w[i] == "metric") {
        metric = std::strtoull(w[i + 1].c_str(), nullptr, 10);
      }
    }
    // The first usable line is taken whatever its metric; a later line must have a strictly lower
    // metric, so on a tie the earlier line stays.
    if (!via.empty() && via != "0.0.0.0" && (best.empty() || metric < bestMetric)) {
      best = via;
      bestMetric = metric;
    }
  }
  return best;
}

std::string LinuxPlan::ifaceIndex(const std::string& name) {
  // "7: orvane: <POINTOPOINT,...> mtu 1420 ..."
  const std::string out = query({"-o", "link", "show", "dev", name});
  // The index is the text before the first colon; no colon, a colon at the start, or any non-digit
  // in the trimmed text gives "", and so does an empty answer.
  const size_t colon = out.find(':');
  if (colon == std::string::npos || colon == 0) {
    return "";
  }
  const std::string index(TrimSpace(std::string_view(out).substr(0, colon)));
  for (char c : index) {
    if (c < '0' || c > '9') {
      return "";
    }
  }
  return index;
}

base::Error LinuxPlan::applyAddress(const std::string& ifName, const parsed& cfg) {
  // The result of each command is ignored here: run logs a failure and the next step still runs,
  // so this always returns no error.
  run("ip", {"-4", "address", "replace", cfg.address + "/32", "dev", ifName});
  run("ip", {"link", "set", "dev", ifName, "up"});
  if (!cfg.dns.empty()) {
    if (runner_.Found("resolvectl")) {
      run("resolvectl", {"dns", ifName, cfg.dns});
    } else {
      log_.Printf("dns %s for %s skipped: resolvectl not found", cfg.dns, ifName);
    }
  }
  // Turns IPv6 off on the tunnel interface only, through its own per-interface sysctl key.
  run("sysctl", {"-q", "-w", "net.ipv6.conf." + ifName + ".disable_ipv6=1"});
  return {};
}

void LinuxPlan::addEndpointRoute(const std::string& host, const std::string& gw) {
  addRoute({host + "/32", "via", gw});
}

base::Error LinuxPlan::applyRoutes(const std::string& ifName, std::string ifIndex,
                                   const std::string& gw, const std::vector<std::string>& allowed) {
  // An empty index is asked of `ip` once more; only if that also fails is an error returned,
  // before any route is touched.
  if (ifIndex.empty()) {
    ifIndex = ifaceIndex(ifName);
    if (ifIndex.empty()) {
      return base::Errorf("no ifIndex for %s", ifName);
    }
  }
  auto tunnelRoute = [&](const std::string& prefix) { addRoute({prefix, "dev", ifName}); };
  // Full tunnel: the two /1 halves cover every IPv4 address and are more specific than any default
  // route, so they take precedence without replacing the host's default.
  if (isFullTunnel(allowed)) {
    tunnelRoute("0.0.0.0/1");
    tunnelRoute("128.0.0.0/1");
    // Without a LAN gateway the direct prefixes have nowhere to go, so only the halves are added.
    if (gw.empty()) {
      return {};
    }
    for (std::string_view prefix : ruDirectPrefixes) {
      // Entries that cidrToRoute returns with an empty destination are skipped; the rest are
      // turned back into prefix form for `ip`.
      auto [dest, mask] = cidrToRoute(prefix);
      if (!dest.empty()) {
        addRoute({prefixText(dest, mask), "via", gw});
      }
    }
    return {};
  }
  for (const std::string& entry : allowed) {
    tunnelRoute(entry);
  }
  return {};
}

void LinuxPlan::cleanupNetwork(const std::string&, const std::vector<std::string>&) {
  // The arguments are ignored: only what the record holds is removed.
  record_.UndoAll([this](const UndoCommand& c) { run(c.tool, c.args); });
}

void LinuxPlan::undoLeftovers() {
  record_.UndoLeftovers([this](const UndoCommand& c) {
    // The record lies in a directory the caller chose: it may name a route
    // to remove, nothing else, and slip in no option.
    const bool removal = c.tool == "ip" && c.args.size() > 3 && c.args[0] == "-4" &&
                         c.args[1] == "route" && c.args[2] == "del" &&
                         std::none_of(c.args.begin() + 3, c.args.end(),
                                      [](const std::string& a) { return a.starts_with('-'); });
    // For example, "-4 route del -batch /tmp/x" is refused because of its option word, and "-4
    // route del" alone because no route follows it.
    if (!removal) {
      log_.Printf("undo record: not a route removal, not run: %s %v", c.tool, c.args);
      return;
    }
    run(c.tool, c.args);
  });
}

}  // namespace orvane::helper
