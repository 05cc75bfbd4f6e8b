// The host network plan of the Linux helper: the netsh plan's steps
// (netsh_plan.h) done with `ip`, `sysctl` and, where it exists, `resolvectl`.
// Portable: it only builds argument lists for the runner.
//
// Step for step: address (a /32, no gateway) and link up; DNS through
// resolvectl, logged and skipped when resolvectl is missing; no interface
// metric (Linux has none; the routes carry metric 1); IPv6 off through
// sysctl; routes with "ip -4 route add" and removed with "ip -4 route
// del". Failing commands are logged like the netsh plan's and never stop
// the sequence. A route is added, never replaced: a route the host already
// had with the same destination and metric makes the add fail (logged), so
// it is neither taken over while the tunnel is up nor removed afterwards.
//
// In full-tunnel mode IPv6 gets "unreachable" routes for its two halves
// (::/1 and 8000::/1, metric 1): more specific than any default route, so
// only the host's link-local and on-link prefixes are still reached, and a
// program that tries IPv6 is told at once that there is no route (and falls
// back to IPv4, through the tunnel) rather than waiting, as a blackhole
// route would make it, or reading a permission error, as "prohibit" would.
//
// Every route is written to the undo record before it is added, with the
// removal that names what it was added with (device, or gateway, and metric
// 1), so removal never takes a route of the host's own with the same
// destination; cleanup and the start of the next process run exactly those.
// The record's entries have three shapes, "ip -4 route del PREFIX via
// GATEWAY metric 1", "ip -4 route del PREFIX dev ADAPTER metric 1" and
// "ip -6 route del unreachable HALF metric 1" (ParseRemoval).
//
// The tools are found once, at construction, in the directories given
// (production: SystemToolDirs), never through PATH, and run by absolute
// path.
//
// Thread-safety: one thread at a time. Borrows the runner, the log and the
// record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/helper/hostnet/host_network.h"
#include "apps/desktop/helper/hostnet/undo_record.h"
#include "apps/desktop/helper/process.h"
#include "apps/desktop/helper/runtime.h"

namespace orvane::helper {

// Where the tools are looked for, in this order.
inline const std::vector<std::string> SystemToolDirs = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

class IpPlan final : public HostNetwork {
 public:
  // `adapter` is the tunnel adapter's name, the only one whose routes the
  // plan adds and removes.
  IpPlan(ProcessRunner& runner, ControllerLog& log, const std::vector<std::string>& toolDirs,
         UndoRecord& record, std::string adapter);
  IpPlan(const IpPlan&) = delete;
  IpPlan& operator=(const IpPlan&) = delete;

  // A recorded entry as exactly one of this plan's removals for `adapter`,
  // built anew from its checked fields; nullopt for anything else.
  [[nodiscard]] static std::optional<UndoCommand> ParseRemoval(const UndoCommand& c,
                                                              const std::string& adapter);

  [[nodiscard]] std::string defaultGateway() override;
  [[nodiscard]] std::string ifaceIndex(const std::string& name) override;
  [[nodiscard]] base::Error applyAddress(const std::string& ifName, const parsed& cfg) override;
  void addEndpointRoute(const std::string& host, const std::string& gw) override;
  [[nodiscard]] base::Error applyRoutes(const std::string& ifName, std::string ifIndex,
                                        const std::string& gw, const TunnelRoutes& routes) override;
  void moveGateway(const std::string& endpointHost, const std::string& gw,
                   bool directPrefixes) override;
  void cleanupNetwork(const std::string& endpointHost,
                      const std::vector<std::string>& allowed) override;
  void undoLeftovers() override;

 private:
  struct Tool {
    std::string name;  // for the log
    std::string path;  // what runs; the bare name when not found
    bool found = false;
  };

  bool run(const Tool& tool, const std::vector<std::string>& args);
  // Adds "ip -4 route add PREFIX <how> <target> metric 1" (how: "via"
  // or "dev"), recorded first with its removal; not at all when the
  // removal would be refused.
  void addRoute(const std::string& prefix, const std::string& how, const std::string& target);
  // Full tunnel: the IPv4 halves, then the pinned prefixes.
  void addTunnelHalves(const std::string& ifName, const std::vector<std::string>& pinned);
  // Full tunnel: the unreachable IPv6 halves.
  void blockIPv6();
  // Full tunnel: ruDirectPrefixes through the LAN gateway.
  void addDirectRoutes(const std::string& gw);
  // Standard output of `ip` with these arguments; "" on failure.
  [[nodiscard]] std::string query(const std::vector<std::string>& args);

  ProcessRunner& runner_;
  ControllerLog& log_;
  UndoRecord& record_;
  const std::string adapter_;
  Tool ip_;
  Tool sysctl_;
  Tool resolvectl_;
};

}  // namespace orvane::helper
