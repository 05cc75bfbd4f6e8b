// The host network plan of the Windows helper: "netsh", "route" and
// "powershell.exe".
//
// Builds the tools' argument lists and runs them through a ProcessRunner, so
// it compiles and is tested anywhere (tests give it a directory of stub
// programs). The tools are run by absolute path from the system directory
// the plan is given (<dir>\netsh.exe, <dir>\route.exe,
// <dir>\WindowsPowerShell\v1.0\powershell.exe), never found by a search.
// Commands run one at a time; a failing "netsh"/"route" command (and the
// IPv6-off command) is logged as
//   "<program> [<args...>]: <trimmed output> (<error>)"
// with the tool's short name, and the sequence goes on. Queries through
// `powershell` yield "" on any failure and log nothing.
//
// In full-tunnel mode IPv6, which is unbound from the adapter, gets routes
// for its two halves (::/1 and 8000::/1, metric 1) into the loopback
// pseudo-interface (IPv6 interface index 1 on every Windows): more specific
// than any default route, so only link-local and on-link prefixes are still
// reached, and the loopback interface delivers only the host's own
// addresses, so what is routed there for another one never leaves the
// host. Windows has no reject route to say so at once; a firewall rule
// would, but it outlives a reboot, where these active-store routes do not.
//
// Cleanup removes exactly the routes this plan added (each add that
// succeeded, in the order they were added), naming what they were added
// with: the LAN gateway for "route" routes, the tunnel interface, next hop
// and store for "netsh" routes. A route of the host's own that merely has
// the same destination (its default route, another interface's private
// ranges) is never touched. Each removal is written to the undo record
// before its route is added, so the next process removes what a killed one
// left. The record's entries have three shapes, "route delete DEST mask
// MASK GATEWAY", "netsh interface ipv4 delete route prefix=PREFIX
// interface=ADAPTER nexthop=0.0.0.0 store=active" and "netsh interface ipv6
// delete route prefix=HALF interface=1 nexthop=:: store=active"
// (ParseRemoval); a route whose removal would not read as one of them is
// not added.
//
// Thread-safety: one thread at a time. Borrows the runner, the log and the
// record, which must outlive the plan.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/helper/hostnet/host_network.h"
#include "apps/desktop/helper/hostnet/undo_record.h"
#include "apps/desktop/helper/process.h"
#include "apps/desktop/helper/runtime.h"

namespace orvane::helper {

class NetshPlan final : public HostNetwork {
 public:
  // `systemDir` is where the tools live: GetSystemDirectoryW's answer in
  // the helper, a stub directory in tests. `adapter` is the tunnel
  // adapter's name, the only one whose routes the plan adds and removes.
  NetshPlan(ProcessRunner& runner, ControllerLog& log, const std::string& systemDir,
            UndoRecord& record, std::string adapter);
  NetshPlan(const NetshPlan&) = delete;
  NetshPlan& operator=(const NetshPlan&) = delete;

  // A recorded entry as exactly one of this plan's removals for `adapter`,
  // built anew from its checked fields; nullopt for anything else (route.exe
  // takes wildcards and options anywhere, so only the exact shape passes).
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

  // Standard output of a PowerShell expression, trimmed; "" on failure.
  [[nodiscard]] std::string powershell(const std::string& expr);

 private:
  struct Tool {
    std::string name;  // for the log
    std::string path;  // what runs
  };

  // Runs a command with combined output; logs it if it fails. True when it
  // succeeded.
  bool run(const Tool& tool, const std::vector<std::string>& args);
  // Runs a removal of this plan's with the tool it names.
  void runRemoval(const UndoCommand& c);
  // Records the removal and runs `add`, unless the removal would be
  // refused: then the route is not added and `what` is logged.
  void addRoute(const UndoCommand& removal, const Tool& tool, const std::vector<std::string>& add,
                const std::string& what);
  void addTunnelRoute(const std::string& ifName, const std::string& prefix);
  void addGatewayRoute(const std::string& dest, const std::string& mask, const std::string& gw);
  // Full tunnel: the IPv4 halves, then the pinned prefixes.
  void addTunnelHalves(const std::string& ifName, const std::vector<std::string>& pinned);
  // Full tunnel: the IPv6 halves into the loopback interface.
  void blockIPv6();
  // Full tunnel: ruDirectPrefixes through the LAN gateway.
  void addDirectRoutes(const std::string& gw);

  ProcessRunner& runner_;
  ControllerLog& log_;
  const Tool netsh_;
  const Tool route_;
  const Tool powershell_;
  UndoRecord& record_;
  const std::string adapter_;
};

}  // namespace orvane::helper
