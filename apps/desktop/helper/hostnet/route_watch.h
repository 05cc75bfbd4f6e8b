// The system's RouteWatcher (network_follower.h): route and link events and
// the default routes, read through the system's own interfaces, never
// changed through them.
//
// Linux (route_watch_linux.cpp): a NETLINK_ROUTE socket subscribed to IPv4
// route and link events; a route dump for the default routes of the main
// table, ranked by their metric, a route whose link has no carrier counting
// as down. Windows (route_watch_windows.cpp): the route and interface change
// notifications, and the forwarding table ranked as Windows ranks it, by
// route metric plus interface metric (by route metric alone where the
// interface metrics cannot be read); an interface that is not operationally
// up counts as down. The plan's gateway query sorts by route metric, then
// interface metric: the two agree whenever the route metrics are equal, as
// those of addresses from DHCP are.
#pragma once

#include <memory>

#include "apps/desktop/helper/hostnet/network_follower.h"
#include "engine/base/error.h"

namespace orvane::helper {

[[nodiscard]] base::Result<std::unique_ptr<RouteWatcher>> NewSystemRouteWatcher();

}  // namespace orvane::helper
