#include "apps/desktop/helper/tunnel_run.h"

#include <charconv>
#include <string_view>
#include <utility>

#include "apps/desktop/helper/conf.h"
#include "apps/desktop/helper/files.h"
#include "apps/desktop/helper/handshake_wait.h"
#include "apps/desktop/helper/hostnet/route_watch.h"
#include "apps/desktop/helper/text.h"
#include "engine/base/netip.h"
#include "engine/conn/default_bind.h"
#include "engine/device/uapi_parse.h"

namespace orvane::helper {
namespace {

// Runs `undo` when the scope ends, on every exit path.
class Undo {
 public:
  explicit Undo(std::function<void()> undo) : undo_(std::move(undo)) {}
  ~Undo() {
    if (undo_) undo_();
  }
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;

 private:
  std::function<void()> undo_;
};

// Only the handshake-time lines of the device's configuration text, which
// also carries the private key; the full text is wiped.
base::Result<std::string> handshakeLines(device::Device& dev) {
  base::Result<std::string> text = dev.IpcGet();
  if (!text.ok()) return text.error();
  constexpr std::string_view key = "last_handshake_time_sec=";
  std::string out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.starts_with(key)) {
      out.append(line);
      out.push_back('\n');
    }
  }
  WipeString(*text);
  return out;
}

uint32_t parseIndex(const std::string& text) {
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

// Gets the peer talking over a new path at once: a keepalive with a usable
// session (the server learns the new address from it), else a handshake.
std::function<void()> nudger(device::Device& dev, const std::string& peerKey) {
  device::NoisePublicKey pk;
  base::Result<std::string> hex = b64hex(peerKey);
  if (!hex.ok() || pk.FromHex(*hex)) return [] {};
  return [&dev, pk] {
    if (std::shared_ptr<device::Peer> peer = dev.LookupPeer(pk)) peer->SendKeepalive();
  };
}

}  // namespace

base::Error runTunnel(const TunnelPlatform& platform, const std::string& confPath,
                      const std::string& stop, const std::string& ready, const std::string& quit) {
  ControllerLog& log = *platform.log;
  HostNetwork& host = *platform.host;

  // A stop marker left from before this run must not end it.
  (void)RemoveFile(stop);
  (void)RemoveFile(ready);

  parsed cfg;
  {
    base::Result<std::string> text = ReadFile(confPath);
    if (!text.ok()) return text.error();
    ConfReading read = parseConf(*text);
    WipeString(*text);
    for (const std::string& note : read.notes) log.Print(note);
    if (!read.conf.ok()) return read.conf.error();
    cfg = *read.conf;
  }

  const std::string gw = host.defaultGateway();
  // The transport takes numeric addresses only, so a name that resolves to
  // IPv4 reaches the engine as that address.
  const ResolvedEndpoint endpoint = resolveEndpoint(cfg.endpoint, platform.resolve);
  if (endpoint.lookupError) log.Print(endpoint.lookupError.Text());
  log.Printf("lan gateway %s endpoint %s", gw, PlainOrQuoted(endpoint.host));
  cfg.endpoint = endpoint.engineEndpoint;

  // Rendered and checked before the adapter exists: a key that is no
  // base-64, or a text the engine refuses, fails the run without an adapter
  // appearing and vanishing.
  base::Result<std::string> uapi = cfg.uapi();
  if (!uapi.ok()) return uapi.error();
  Undo wipeUapi([&uapi] { WipeString(*uapi); });
  // The transport parses the endpoint, so it is made first and checks it.
  std::shared_ptr<conn::Bind> bind = platform.newBind();
  // Kept to pin the transport to the network underneath.
  const std::shared_ptr<conn::Bind> transport = bind;
  if (base::Error err = device::uapi::CheckSet(*uapi, *bind)) return base::Errorf("IpcSet: %w", err);

  base::Result<std::shared_ptr<tun::Device>> created = platform.createTUN(AdapterName, tun::DefaultMTU);
  if (!created.ok()) return base::Errorf("CreateTUN: %w", created.error());
  std::shared_ptr<tun::Device> tunDev = *created;
  base::Result<std::string> named = tunDev->Name();
  const std::string realName = named.ok() ? *named : std::string();
  log.Print("tun " + realName);

  base::Logger logger = platform.newLogger();
  std::unique_ptr<device::Device> dev =
      platform.newDevice(std::move(tunDev), std::move(bind), logger);
  // Declared before the network undo, so it runs after it.
  Undo closeDevice([&dev] { dev->Close(); });

  {
    base::Error err = dev->IpcSet(*uapi);
    WipeString(*uapi);
    if (err) return base::Errorf("IpcSet: %w", err);
  }
  if (base::Error err = dev->Up()) return base::Errorf("Up: %w", err);

  const std::string ifIndex = host.ifaceIndex(realName);
  // The tunnel's own datagrams leave by the interface of the best default
  // route, whatever the tunnel's routes say, from the first handshake on.
  std::unique_ptr<RouteWatcher> watcher;
  Underlay underlay;
  if (platform.newRouteWatcher) {
    base::Result<std::unique_ptr<RouteWatcher>> made = platform.newRouteWatcher();
    if (made.ok()) {
      watcher = std::move(*made);
      underlay = BestUnderlay(watcher->DefaultRoutes(), parseIndex(ifIndex));
      // Two readings of one routing table; should they differ, the pin
      // waits for the next change rather than send the tunnel elsewhere.
      if (underlay.ifIndex != 0 && underlay.gateway == gw) {
        if (base::Error err = transport->SetUnderlay(underlay.ifIndex)) {
          log.Printf("transport not pinned to %s: %v", PlainOrQuoted(underlay.ifName), err);
        }
      } else if (underlay.ifIndex != 0) {
        log.Printf("transport not pinned: the routing table has %s, the LAN gateway is %s",
                   Describe(underlay), PlainOrQuoted(gw));
      }
    } else {
      log.Printf("network changes not followed: %v", made.error());
    }
  }
  (void)host.applyAddress(realName, cfg);
  if (!gw.empty() && !endpoint.host.empty() && base::Addr::Parse(endpoint.host).ok()) {
    host.addEndpointRoute(endpoint.host, gw);
  }

  // From here on the routes may exist, whatever happens next.
  Undo cleanupNetwork([&] { host.cleanupNetwork(endpoint.host, cfg.allowed); });

  if (base::Error err = waitHandshake([&dev] { return handshakeLines(*dev); }, stop, quit,
                                      *platform.clock, platform.sleep, log)) {
    return err;
  }
  if (base::Error err =
          host.applyRoutes(realName, ifIndex, gw, tunnelRoutes(cfg, gw, endpoint.host))) {
    return base::Errorf("routes: %w", err);
  }

  std::unique_ptr<NetworkFollower> follower;
  if (watcher) {
    // Changes since the routes were read are still pending at the watcher.
    NetworkFollower::Hooks hooks;
    hooks.host = &host;
    if (base::Addr::Parse(endpoint.host).ok()) hooks.endpointHost = endpoint.host;
    hooks.directPrefixes = isFullTunnel(cfg.allowed);
    hooks.pin = [&transport](uint32_t ifIndex) { return transport->SetUnderlay(ifIndex); };
    hooks.nudge = nudger(*dev, cfg.peerKey);
    follower = std::make_unique<NetworkFollower>(*watcher, parseIndex(ifIndex), underlay,
                                                 *platform.clock, log, std::move(hooks));
  }

  (void)WriteFileOwnerOnly(ready, "1");
  log.Print("tunnel up");
  while (!fileExists(stop) && !quitRequested(quit)) {
    if (follower) {
      follower->Step(UpPollInterval);
    } else {
      platform.sleep(UpPollInterval);
    }
  }
  log.Print("stop");
  (void)RemoveFile(ready);
  (void)RemoveFile(stop);
  return {};
}

void SystemTunnelPlatform::wireEngine(ControllerLog& log, const std::string& engineLog) {
  base::Clock& clock = base::SystemClock::Get();
  engineLog_ = std::make_unique<EngineLog>(engineLog);
  platform_.newLogger = [out = engineLog_.get()] { return out->NewLogger(); };
  platform_.newBind = [] { return std::shared_ptr<conn::Bind>(conn::NewWinRingBind()); };
  platform_.newDevice = [&clock](std::shared_ptr<tun::Device> tunDev,
                                 std::shared_ptr<conn::Bind> bind, base::Logger logger) {
    return device::NewDevice(std::move(tunDev), std::move(bind), std::move(logger), clock);
  };
  platform_.host = host_.get();
  platform_.newRouteWatcher = NewSystemRouteWatcher;
  platform_.resolve = SystemResolver();
  platform_.clock = &clock;
  platform_.sleep = [&clock](base::Duration d) { clock.SleepFor(d); };
  platform_.log = &log;
}

}  // namespace orvane::helper
