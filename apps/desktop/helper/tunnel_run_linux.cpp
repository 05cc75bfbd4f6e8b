// Linux: the TUN interface, ordinary UDP sockets and the `ip` host plan.
#include <signal.h>

#include "apps/desktop/helper/hostnet/linux/linux_plan.h"
#include "apps/desktop/helper/tunnel_run.h"
#include "engine/conn/default_bind.h"
#include "engine/tun/linux/tun_linux.h"

namespace orvane::helper {

SystemTunnelPlatform::SystemTunnelPlatform(ControllerLog& log, const std::string& undoRecord)
    : runner_(NewProcessRunner()),
      record_(std::make_unique<UndoRecord>(undoRecord, log)),
      host_(std::make_unique<LinuxPlan>(*runner_, log, *record_)) {
  // The engine log goes to standard output; a reader of it that goes away
  // must not end the tunnel.
  ::signal(SIGPIPE, SIG_IGN);
  base::Clock& clock = base::SystemClock::Get();
  platform_.createTUN = [](const std::string& name,
                           int mtu) -> base::Result<std::shared_ptr<tun::Device>> {
    base::Result<std::unique_ptr<tun::Device>> created = tun::CreateTUN(name, mtu);
    if (!created.ok()) return created.error();
    return std::shared_ptr<tun::Device>(std::move(*created));
  };
  platform_.newLogger = [] { return base::NewLogger(base::LogLevelVerbose, "orvane: "); };
  platform_.newBind = [] { return std::shared_ptr<conn::Bind>(conn::NewWinRingBind()); };
  platform_.newDevice = [&clock](std::shared_ptr<tun::Device> tunDev,
                                 std::shared_ptr<conn::Bind> bind, base::Logger logger) {
    return device::NewDevice(std::move(tunDev), std::move(bind), std::move(logger), clock);
  };
  platform_.host = host_.get();
  platform_.resolve = SystemResolver();
  platform_.clock = &clock;
  platform_.sleep = [&clock](base::Duration d) { clock.SleepFor(d); };
  platform_.log = &log;
}

SystemTunnelPlatform::~SystemTunnelPlatform() = default;

}  // namespace orvane::helper
