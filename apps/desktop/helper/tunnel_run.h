// One tunnel run: the operation the supervise loop calls.
//
// runTunnel reads and parses the configuration file, finds the LAN gateway
// and the peer's address, creates the transport, the adapter "Orvane" and a
// fresh device, configures and starts the device, makes the host use the
// tunnel, waits for the first handshake, writes the ready marker and then
// waits for the stop or quit marker (or a quit request, runtime.h), following
// changes of the network underneath meanwhile: the transport stays pinned
// to the interface of the best default route, and the gateway routes move
// with that route (network_follower.h). Whatever it did is undone on the way
// out, in reverse: the routes first, then the device (which owns and closes
// the adapter and the transport). The adapter's address and DNS settings go
// with the adapter.
//
// Everything that touches the operating system comes in through
// TunnelPlatform, so that tests drive a whole run in-process over memory
// adapters and transports, a recording host plan and a manual clock.
//
// Errors: the configuration file's read error, "incomplete config", the
// base-64 decoder's error, "CreateTUN: %w", "IpcSet: %w", "Up: %w",
// "stopped", "handshake timeout" and "routes: %w". Success means the run was
// up and ended by a stop or quit marker. Before a run fails on its
// configuration, the reader's notes (conf.h) say why; a key that is not
// base-64, and whatever the engine refuses in the configuration text itself
// ("IpcSet: %w"), is found before the adapter is made. An endpoint host
// name that does not resolve to IPv4 is logged with the lookup's error and
// goes to the engine as written, which refuses it.
//
// Thread-safety: runs on the caller's thread and blocks it; the platform's
// pieces are only used from it. Key material read from the file is wiped
// before the run returns and never logged.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "apps/desktop/helper/endpoint.h"
#include "apps/desktop/helper/engine_log.h"
#include "apps/desktop/helper/hostnet/host_network.h"
#include "apps/desktop/helper/hostnet/network_follower.h"
#include "apps/desktop/helper/hostnet/undo_record.h"
#include "apps/desktop/helper/process.h"
#include "apps/desktop/helper/runtime.h"
#include "engine/base/clock.h"
#include "engine/base/error.h"
#include "engine/base/logger.h"
#include "engine/conn/conn.h"
#include "engine/device/device.h"
#include "engine/tun/tun.h"

namespace orvane::helper {

inline constexpr char AdapterName[] = "Orvane";
// Between checks of the stop and quit markers while the tunnel is up.
inline constexpr base::Duration UpPollInterval = std::chrono::milliseconds(400);

// The operating system's side of a run. All members must be set; the
// referenced objects outlive every run made with it.
struct TunnelPlatform {
  // Creates the virtual adapter with this name and MTU.
  std::function<base::Result<std::shared_ptr<tun::Device>>(const std::string& name, int mtu)>
      createTUN;
  // The engine's log: verbose level, prefix "orvane: ".
  std::function<base::Logger()> newLogger;
  // A new, closed transport.
  std::function<std::shared_ptr<conn::Bind>()> newBind;
  // The device over the adapter and transport; the device clock is the
  // platform's clock.
  std::function<std::unique_ptr<device::Device>(std::shared_ptr<tun::Device>,
                                                std::shared_ptr<conn::Bind>, base::Logger)>
      newDevice;
  HostNetwork* host = nullptr;
  // Watches the host's routes while the tunnel is up, so that the run
  // follows the network underneath (network_follower.h). Unset: the run
  // neither pins the transport nor follows changes.
  std::function<base::Result<std::unique_ptr<RouteWatcher>>()> newRouteWatcher;
  Resolver resolve;
  base::Clock* clock = nullptr;
  Sleeper sleep;
  ControllerLog* log = nullptr;
};

[[nodiscard]] base::Error runTunnel(const TunnelPlatform& platform, const std::string& confPath,
                                    const std::string& stop, const std::string& ready,
                                    const std::string& quit);

// The real adapter, transport, host plan and resolver of this operating
// system, on the system clock. Owns the host plan, its undo record (at
// `undoRecord`), the process runner and the engine's log (standard output,
// else the file `engineLog`, engine_log.h).
class SystemTunnelPlatform {
 public:
  SystemTunnelPlatform(ControllerLog& log, const std::string& undoRecord,
                       const std::string& engineLog);
  ~SystemTunnelPlatform();
  SystemTunnelPlatform(const SystemTunnelPlatform&) = delete;
  SystemTunnelPlatform& operator=(const SystemTunnelPlatform&) = delete;

  [[nodiscard]] const TunnelPlatform& Get() const { return platform_; }
  // What an earlier process left on the host: see HostNetwork.
  void UndoLeftovers() const { host_->undoLeftovers(); }

 private:
  std::unique_ptr<ProcessRunner> runner_;
  std::unique_ptr<UndoRecord> record_;
  std::unique_ptr<HostNetwork> host_;
  std::unique_ptr<EngineLog> engineLog_;
  TunnelPlatform platform_;

  // What every operating system sets alike: the engine's logger, the
  // transport, the device, the host plan, name lookup and time.
  void wireEngine(ControllerLog& log, const std::string& engineLog);
};

}  // namespace orvane::helper
