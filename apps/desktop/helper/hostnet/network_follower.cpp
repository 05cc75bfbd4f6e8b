/*
 * Picks the host's best IPv4 default route that avoids the tunnel adapter, and re-plans when it
 * changes. Recheck opens or extends a settle window, Step waits on the RouteWatcher no longer than
 * that window's deadline, and settle then reads the routes once. On a new underlay, settle pins
 * the transport, nudges the peer, and then has the host move the gateway routes, in that order.
 */
#include "apps/desktop/helper/hostnet/network_follower.h"

#include <algorithm>
#include <utility>

#include "apps/desktop/helper/text.h"

namespace orvane::helper {

std::string Describe(const Underlay& u) {
  if (u.gateway.empty()) return "no gateway";
  return "gateway " + u.gateway + " via " + PlainOrQuoted(u.ifName);
}

Underlay BestUnderlay(const std::vector<DefaultRoute>& routes, uint32_t adapterIndex) {
  std::vector<const DefaultRoute*> usable;
  bool summed = true;
  for (const DefaultRoute& r : routes) {
    if (r.gateway.empty() || r.gateway == "0.0.0.0" || !r.linkUp || r.ifIndex == adapterIndex ||
        r.ifIndex == 0) {
      continue;
    }
    usable.push_back(&r);
    // If any usable route lacks an interface metric, summed ends false and every route ranks by
    // its own metric.
    summed = summed && r.interfaceMetric.has_value();
  }
  const auto rank = [summed](const DefaultRoute& r) {
    return summed ? r.metric + *r.interfaceMetric : r.metric;
  };
  // min_element keeps the first of equal ranks, so list order breaks ties.
  const auto best = std::min_element(usable.begin(), usable.end(), [&rank](auto* a, auto* b) {
    return rank(*a) < rank(*b);
  });
  if (best == usable.end()) return {};
  return Underlay{(*best)->gateway, (*best)->ifName, (*best)->ifIndex};
}

NetworkFollower::NetworkFollower(RouteWatcher& watcher, uint32_t adapterIndex, Underlay applied,
                                 base::Clock& clock, ControllerLog& log, Hooks hooks)
    : watcher_(watcher),
      adapterIndex_(adapterIndex),
      applied_(std::move(applied)),
      clock_(clock),
      log_(log),
      hooks_(std::move(hooks)) {}

void NetworkFollower::Recheck() {
  const base::Duration now = clock_.Now();
  if (!pending_) {
    pending_ = true;
    firstEvent_ = now;
  }
  // Example: first event at 0 ms gives a deadline of 500 ms; an event at 2800 ms gives min(3300,
  // 3000) = 3000 ms.
  deadline_ = std::min(now + SettleInterval, firstEvent_ + MaxSettle);
}

void NetworkFollower::Step(base::Duration limit) {
  base::Duration wait = limit;
  // A deadline already past clamps to a zero wait.
  if (pending_) wait = std::clamp(deadline_ - clock_.Now(), base::Duration::zero(), limit);
  if (watcher_.Wait(wait)) Recheck();
  if (pending_ && clock_.Now() >= deadline_) settle();
}

void NetworkFollower::settle() {
  // Cleared before reading, so any later event opens a fresh window.
  pending_ = false;
  Underlay next = BestUnderlay(watcher_.DefaultRoutes(), adapterIndex_);
  if (next == applied_) return;
  log_.Printf("network changed: %s -> %s", Describe(applied_), Describe(next));
  if (next.gateway.empty()) {
    // Keeps the pin: unpinned, the datagrams would take the tunnel's routes.
    hooks_.host->moveGateway(hooks_.endpointHost, "", hooks_.directPrefixes);
    // The name and index of the last interface stay, matching the pin left in place.
    applied_.gateway.clear();
    return;
  }
  // Pinned, the datagrams take the new interface's default route at once;
  // the host routes follow for everything else that stays off the tunnel.
  if (base::Error err = hooks_.pin(next.ifIndex)) {
    log_.Printf("transport not pinned to %s: %v", PlainOrQuoted(next.ifName), err);
  }
  hooks_.nudge();
  hooks_.host->moveGateway(hooks_.endpointHost, next.gateway, hooks_.directPrefixes);
  applied_ = std::move(next);
}

}  // namespace orvane::helper
