// The Windows host network plan: "netsh", "route" and "powershell.exe".
//
// Builds the tools' argument lists and runs them through a ProcessRunner, so
// it compiles and is tested anywhere (tests put stub programs on PATH).
// Commands run one at a time; a failing "netsh"/"route" command (and the
// IPv6-off command) is logged as
//   "<program> [<args...>]: <trimmed output> (<error>)"
// and the sequence goes on. Queries through `powershell` yield "" on any
// failure and log nothing.
//
// Thread-safety: one thread at a time. Borrows the runner and the log, which
// must outlive the plan.
#pragma once

#include <string>
#include <vector>

#include "apps/desktop/helper/hostnet/host_network.h"
#include "apps/desktop/helper/process.h"
#include "apps/desktop/helper/runtime.h"

namespace orvane::helper {

class WindowsPlan final : public HostNetwork {
 public:
  WindowsPlan(ProcessRunner& runner, ControllerLog& log) : runner_(runner), log_(log) {}

  [[nodiscard]] std::string defaultGateway() override;
  [[nodiscard]] std::string ifaceIndex(const std::string& name) override;
  [[nodiscard]] base::Error applyAddress(const std::string& ifName, const parsed& cfg) override;
  void addEndpointRoute(const std::string& host, const std::string& gw) override;
  [[nodiscard]] base::Error applyRoutes(const std::string& ifName, std::string ifIndex,
                                        const std::string& gw,
                                        const std::vector<std::string>& allowed) override;
  void cleanupNetwork(const std::string& endpointHost,
                      const std::vector<std::string>& allowed) override;

  // Runs a command with combined output; logs it if it fails.
  void run(const std::string& name, const std::vector<std::string>& args);
  // Standard output of a PowerShell expression, trimmed; "" on failure.
  [[nodiscard]] std::string powershell(const std::string& expr);

 private:
  void addTunnelRoute(const std::string& ifName, const std::string& prefix);

  ProcessRunner& runner_;
  ControllerLog& log_;
};

}  // namespace orvane::helper
