// Linux: the TUN interface, ordinary UDP sockets and the `ip` host plan.
#include <signal.h>

#include "apps/desktop/helper/hostnet/ip_plan.h"
#include "apps/desktop/helper/tunnel_run.h"
#include "engine/tun/linux/tun_linux.h"

namespace orvane::helper {

SystemTunnelPlatform::SystemTunnelPlatform(ControllerLog& log, const std::string& undoRecord,
                                           const std::string& engineLog)
    : runner_(NewProcessRunner()),
      record_(std::make_unique<UndoRecord>(undoRecord, log)),
      host_(std::make_unique<IpPlan>(*runner_, log, SystemToolDirs, *record_, AdapterName)) {
  // The engine log goes to standard output; a reader of it that goes away
  // must not end the tunnel (the log moves to its file then).
  ::signal(SIGPIPE, SIG_IGN);
  platform_.createTUN = [](const std::string& name,
                           int mtu) -> base::Result<std::shared_ptr<tun::Device>> {
    base::Result<std::unique_ptr<tun::Device>> created = tun::CreateTUN(name, mtu);
    if (!created.ok()) return created.error();
    return std::shared_ptr<tun::Device>(std::move(*created));
  };
  wireEngine(log, engineLog);
}

SystemTunnelPlatform::~SystemTunnelPlatform() = default;

}  // namespace orvane::helper
