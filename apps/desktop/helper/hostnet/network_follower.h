// Following the network underneath a running tunnel.
//
// The underlay is the host's best IPv4 default route that does not go
// through the tunnel adapter: its gateway carries the endpoint's host route
// (and in full-tunnel mode the direct prefixes), and its interface is where
// the transport's sockets are pinned, so that the tunnel's own datagrams
// never follow the tunnel's routes into the adapter.
//
// A RouteWatcher reports that routes or links changed, without saying how;
// the follower lets a flurry of such events settle (no event for
// SettleInterval, or MaxSettle after the first), then reads the default
// routes once and compares the best one with what it applied. Events the
// run's own route changes cause come out equal and do nothing: routes
// through the adapter never count. On a change the controller log says
// "network changed: <old> -> <new>", the transport is pinned to the new
// interface (its datagrams take that interface's default route at once),
// the peer is nudged (a keepalive at once, or a handshake when the session
// is stale), and then the plan moves the gateway routes. Without a
// default route the gateway routes go and the transport stays pinned to
// the interface it had, so nothing leaves through the tunnel meanwhile; the
// run stays up and waits for one.
//
// Thread-safety: one thread (the run's). Borrows everything it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/helper/hostnet/host_network.h"
#include "apps/desktop/helper/runtime.h"
#include "engine/base/clock.h"
#include "engine/base/error.h"

namespace orvane::helper {

struct Underlay {
  std::string gateway;  // IPv4 text; "" when there is no default route
  std::string ifName;
  uint32_t ifIndex = 0;

  bool operator==(const Underlay&) const = default;
};

// "gateway 192.168.1.1 via eth0", or "no gateway"; an interface name that
// is not plain (a Windows alias with a blank) is quoted.
[[nodiscard]] std::string Describe(const Underlay& u);

// One IPv4 default route as the system lists it.
struct DefaultRoute {
  std::string gateway;  // "" or "0.0.0.0" for an on-link default
  uint32_t ifIndex = 0;
  std::string ifName;
  uint64_t metric = 0;  // the route's own
  bool linkUp = true;
  // Windows ranks a route by its own metric plus its interface's (which
  // follows link speed unless set); none where the system adds nothing
  // (Linux) or could not say.
  std::optional<uint32_t> interfaceMetric;
};

// Of the routes that have a gateway, a link that is up and an interface
// other than `adapterIndex`, the one with the lowest metric plus interface
// metric, the first of equals. Should any of them lack an interface metric,
// all rank by their own metric alone: a sum beside a bare metric would rank
// by chance.
[[nodiscard]] Underlay BestUnderlay(const std::vector<DefaultRoute>& routes, uint32_t adapterIndex);

// Where route and link events come from. Reads only: changes are the
// plan's.
class RouteWatcher {
 public:
  virtual ~RouteWatcher() = default;
  // Blocks until routes or links change or `timeout` passes, whichever is
  // first; true when changes were seen (all those pending are taken).
  virtual bool Wait(base::Duration timeout) = 0;
  // The host's IPv4 default routes now.
  [[nodiscard]] virtual std::vector<DefaultRoute> DefaultRoutes() = 0;
};

class NetworkFollower {
 public:
  static constexpr base::Duration SettleInterval = std::chrono::milliseconds(500);
  static constexpr base::Duration MaxSettle = std::chrono::seconds(3);

  struct Hooks {
    HostNetwork* host = nullptr;
    // The endpoint's host route goes through the gateway: "" when the
    // endpoint is no IP literal.
    std::string endpointHost;
    // Full tunnel: the direct prefixes follow the gateway too.
    bool directPrefixes = false;
    // Pins the transport to an interface.
    std::function<base::Error(uint32_t ifIndex)> pin;
    // Gets the peer talking over the new path at once.
    std::function<void()> nudge;
  };

  // `applied` is what the run set up; `adapterIndex` the tunnel adapter's
  // interface, whose routes never count.
  NetworkFollower(RouteWatcher& watcher, uint32_t adapterIndex, Underlay applied, base::Clock& clock,
                  ControllerLog& log, Hooks hooks);

  // Waits at most `limit` for route events, and re-plans once they have
  // settled.
  void Step(base::Duration limit);
  // As if an event had just arrived: the routes are compared once settled.
  void Recheck();

  [[nodiscard]] const Underlay& Applied() const { return applied_; }

 private:
  void settle();

  RouteWatcher& watcher_;
  const uint32_t adapterIndex_;
  Underlay applied_;
  base::Clock& clock_;
  ControllerLog& log_;
  Hooks hooks_;
  bool pending_ = false;
  base::Duration firstEvent_{};
  base::Duration deadline_{};
};

}  // namespace orvane::helper
