// The Linux host network plan: the Windows plan's steps done with `ip`,
// `sysctl` and, where it exists, `resolvectl`.
//
// Step for step: address (a /32, no gateway) and link up; DNS through
// resolvectl, logged and skipped when resolvectl is missing; no interface
// metric (Linux has none; the routes carry metric 1); IPv6 off through
// sysctl; routes with "ip -4 route add" and removed with "ip -4 route
// del". Failing commands are logged like the Windows plan's and never stop
// the sequence. A route is added, never replaced: a route the host already
// had with the same destination and metric makes the add fail (logged), so
// it is neither taken over while the tunnel is up nor removed afterwards.
//
// Every route is written to the undo record before it is added, with the
// removal that names what it was added with (device, or gateway, and metric
// 1), so removal never takes a route of the host's own with the same
// destination; cleanup and the start of the next process run exactly those.
//
// Thread-safety: one thread at a time. Borrows the runner, the log and the
// record.
#pragma once

#include <string>
#include <vector>

#include "apps/desktop/helper/hostnet/host_network.h"
#include "apps/desktop/helper/hostnet/undo_record.h"
#include "apps/desktop/helper/process.h"
#include "apps/desktop/helper/runtime.h"

namespace orvane::helper {

class LinuxPlan final : public HostNetwork {
 public:
  LinuxPlan(ProcessRunner& runner, ControllerLog& log, UndoRecord& record)
      : runner_(runner), log_(log), record_(record) {}

  [[nodiscard]] std::string defaultGateway() override;
  [[nodiscard]] std::string ifaceIndex(const std::string& name) override;
  [[nodiscard]] base::Error applyAddress(const std::string& ifName, const parsed& cfg) override;
  void addEndpointRoute(const std::string& host, const std::string& gw) override;
  [[nodiscard]] base::Error applyRoutes(const std::string& ifName, std::string ifIndex,
                                        const std::string& gw,
                                        const std::vector<std::string>& allowed) override;
  void cleanupNetwork(const std::string& endpointHost,
                      const std::vector<std::string>& allowed) override;
  void undoLeftovers() override;

  // Runs a command with combined output; logs it if it fails. True when it
  // succeeded.
  bool run(const std::string& name, const std::vector<std::string>& args);

 private:
  // Adds a route with "ip -4 route add <route...> metric 1", recorded
  // first with its removal.
  void addRoute(const std::vector<std::string>& route);
  // Standard output of `ip` with these arguments; "" on failure.
  [[nodiscard]] std::string query(const std::vector<std::string>& args);

  ProcessRunner& runner_;
  ControllerLog& log_;
  UndoRecord& record_;
};

}  // namespace orvane::helper
