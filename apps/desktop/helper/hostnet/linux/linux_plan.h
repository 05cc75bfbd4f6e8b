// The Linux host network plan: the Windows plan's steps done with `ip`,
// `sysctl` and, where it exists, `resolvectl`.
//
// Step for step: address (a /32, no gateway) and link up; DNS through
// resolvectl, logged and skipped when resolvectl is missing; no interface
// metric (Linux has none; the routes carry metric 1); IPv6 off through
// sysctl; routes with "ip -4 route replace" and removed with "ip -4 route
// del". Failing commands are logged like the Windows plan's and never stop
// the sequence.
//
// Thread-safety: one thread at a time. Borrows the runner and the log.
#pragma once

#include <string>
#include <vector>

#include "apps/desktop/helper/hostnet/host_network.h"
#include "apps/desktop/helper/process.h"
#include "apps/desktop/helper/runtime.h"

namespace orvane::helper {

class LinuxPlan final : public HostNetwork {
 public:
  LinuxPlan(ProcessRunner& runner, ControllerLog& log) : runner_(runner), log_(log) {}

  [[nodiscard]] std::string defaultGateway() override;
  [[nodiscard]] std::string ifaceIndex(const std::string& name) override;
  [[nodiscard]] base::Error applyAddress(const std::string& ifName, const parsed& cfg) override;
  void addEndpointRoute(const std::string& host, const std::string& gw) override;
  [[nodiscard]] base::Error applyRoutes(const std::string& ifName, std::string ifIndex,
                                        const std::string& gw,
                                        const std::vector<std::string>& allowed) override;
  void cleanupNetwork(const std::string& endpointHost,
                      const std::vector<std::string>& allowed) override;

  void run(const std::string& name, const std::vector<std::string>& args);

 private:
  // Standard output of `ip` with these arguments; "" on failure.
  [[nodiscard]] std::string query(const std::vector<std::string>& args);

  ProcessRunner& runner_;
  ControllerLog& log_;
};

}  // namespace orvane::helper
