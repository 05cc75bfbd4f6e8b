#include "apps/desktop/helper/hostnet/linux/linux_plan.h"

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
    for (; v & 0x80u; v = (v << 1) & 0xffu) {
      ++bits;
    }
  };
  for (char c : mask) {
    if (c == '.') {
      count(octet);
      octet = 0;
    } else {
      octet = octet * 10 + static_cast<unsigned>(c - '0');
    }
  }
  count(octet);
  return dest + "/" + std::to_string(bits);
}

}  // namespace

void LinuxPlan::run(const std::string& name, const std::vector<std::string>& args) {
  const ProcessResult r = runner_.Run(name, args, Capture::Combined);
  if (r.err) {
    log_.Printf("%s %v: %s (%v)", name, args, TrimSpace(r.output), r.err);
  }
}

std::string LinuxPlan::query(const std::vector<std::string>& args) {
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
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] == "via") {
        via = w[i + 1];
      } else if (w[i] == "metric") {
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

std::string LinuxPlan::ifaceIndex(const std::string& name) {
  // "7: orvane: <POINTOPOINT,...> mtu 1420 ..."
  const std::string out = query({"-o", "link", "show", "dev", name});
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
  run("ip", {"-4", "address", "replace", cfg.address + "/32", "dev", ifName});
  run("ip", {"link", "set", "dev", ifName, "up"});
  if (!cfg.dns.empty()) {
    if (runner_.Found("resolvectl")) {
      run("resolvectl", {"dns", ifName, cfg.dns});
    } else {
      log_.Printf("dns %s for %s skipped: resolvectl not found", cfg.dns, ifName);
    }
  }
  run("sysctl", {"-q", "-w", "net.ipv6.conf." + ifName + ".disable_ipv6=1"});
  return {};
}

void LinuxPlan::addEndpointRoute(const std::string& host, const std::string& gw) {
  run("ip", {"-4", "route", "replace", host + "/32", "via", gw, "metric", "1"});
}

base::Error LinuxPlan::applyRoutes(const std::string& ifName, std::string ifIndex,
                                   const std::string& gw, const std::vector<std::string>& allowed) {
  if (ifIndex.empty()) {
    ifIndex = ifaceIndex(ifName);
    if (ifIndex.empty()) {
      return base::Errorf("no ifIndex for %s", ifName);
    }
  }
  auto tunnelRoute = [&](const std::string& prefix) {
    run("ip", {"-4", "route", "replace", prefix, "dev", ifName, "metric", "1"});
  };
  if (isFullTunnel(allowed)) {
    tunnelRoute("0.0.0.0/1");
    tunnelRoute("128.0.0.0/1");
    if (gw.empty()) {
      return {};
    }
    for (std::string_view prefix : ruDirectPrefixes) {
      auto [dest, mask] = cidrToRoute(prefix);
      if (!dest.empty()) {
        run("ip", {"-4", "route", "replace", prefixText(dest, mask), "via", gw, "metric", "1"});
      }
    }
    return {};
  }
  for (const std::string& entry : allowed) {
    tunnelRoute(entry);
  }
  return {};
}

void LinuxPlan::cleanupNetwork(const std::string& endpointHost,
                               const std::vector<std::string>& allowed) {
  if (!endpointHost.empty()) {
    run("ip", {"-4", "route", "del", endpointHost + "/32"});
  }
  auto remove = [this](std::string_view cidr) {
    auto [dest, mask] = cidrToRoute(cidr);
    if (!dest.empty()) {
      run("ip", {"-4", "route", "del", prefixText(dest, mask)});
    }
  };
  if (isFullTunnel(allowed)) {
    run("ip", {"-4", "route", "del", "0.0.0.0/1"});
    run("ip", {"-4", "route", "del", "128.0.0.0/1"});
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
