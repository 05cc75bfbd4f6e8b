// Linux: route and link events from rtnetlink, and the default routes from
// a route dump. Reads only.
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <span>

#include "apps/desktop/helper/hostnet/route_watch.h"
#include "engine/base/netip.h"
#include "engine/base/posix/unique_fd.h"

namespace orvane::helper {
namespace {

base::Error sysError(const char* op, int code) {
  return base::Errorf("route watch: %s: %s", op, std::strerror(code));
}

base::UniqueFd netlinkSocket(uint32_t groups, int& err) {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.Get() < 0) {
    err = errno;
    return fd;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    err = errno;
    return base::UniqueFd();
  }
  return fd;
}

// One datagram, retried on EINTR; `fromKernel` says whether the kernel sent
// it. Any local process may send to our port, so only the kernel's word
// counts.
ssize_t recvDatagram(int fd, std::span<uint8_t> buf, int flags, bool& fromKernel) {
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), flags, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0 && errno == EINTR) continue;
    fromKernel = n >= 0 && from.nl_pid == 0;
    return n;
  }
}

int remainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// One default route of the main table from an RTM_NEWROUTE message; false
// for any other route.
bool readDefaultRoute(const nlmsghdr* h, DefaultRoute& out) {
  if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
  if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return false;
  uint32_t table = rt->rtm_table;
  uint32_t oif = 0;
  uint32_t priority = 0;
  std::array<uint8_t, 4> gateway{};
  bool haveGateway = false;
  int len = static_cast<int>(RTM_PAYLOAD(h));
  for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    const size_t n = RTA_PAYLOAD(a);
    if (a->rta_type == RTA_TABLE && n == 4) std::memcpy(&table, RTA_DATA(a), 4);
    if (a->rta_type == RTA_OIF && n == 4) std::memcpy(&oif, RTA_DATA(a), 4);
    if (a->rta_type == RTA_PRIORITY && n == 4) std::memcpy(&priority, RTA_DATA(a), 4);
    if (a->rta_type == RTA_GATEWAY && n == 4) {
      std::memcpy(gateway.data(), RTA_DATA(a), 4);
      haveGateway = true;
    }
  }
  if (table != RT_TABLE_MAIN || oif == 0) return false;
  out = DefaultRoute{};
  if (haveGateway) out.gateway = base::Addr::From4(gateway).String();
  out.ifIndex = oif;
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(oif, name) != nullptr) out.ifName = name;
  out.metric = priority;
  out.linkUp = (rt->rtm_flags & (RTNH_F_LINKDOWN | RTNH_F_DEAD)) == 0;
  return true;
}

class LinuxRouteWatcher final : public RouteWatcher {
 public:
  static constexpr int MaxEventsPerWait = 256;

  explicit LinuxRouteWatcher(base::UniqueFd events) : events_(std::move(events)) {}

  bool Wait(base::Duration timeout) override {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    pollfd p{events_.Get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max())));
    if (r <= 0) return false;
    // What the events say does not matter, only that there were some; an
    // overrun (ENOBUFS) lost some, which is news too. Bounded, so that a
    // flood cannot keep the run from its stop and quit markers.
    std::array<uint8_t, 16384> buf;
    bool seen = false;
    for (int i = 0; i < MaxEventsPerWait; ++i) {
      bool fromKernel = false;
      const ssize_t n = recvDatagram(events_.Get(), buf, MSG_DONTWAIT, fromKernel);
      if (n == 0 || (n < 0 && errno != ENOBUFS)) break;
      if (fromKernel || n < 0) seen = true;
    }
    return seen;
  }

  std::vector<DefaultRoute> DefaultRoutes() override {
    std::vector<DefaultRoute> routes;
    int err = 0;
    base::UniqueFd fd = netlinkSocket(0, err);
    if (fd.Get() < 0) return routes;
    // The kernel answers a dump at once; the bound only guards the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    struct {
      nlmsghdr h;
      rtmsg rt;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = RTM_GETROUTE;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    req.rt.rtm_family = AF_INET;
    if (::send(fd.Get(), &req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) return routes;
    std::array<uint8_t, 32768> buf;
    for (;;) {
      pollfd p{fd.Get(), POLLIN, 0};
      if (::poll(&p, 1, remainingMs(deadline)) <= 0) return routes;
      bool fromKernel = false;
      const ssize_t n = recvDatagram(fd.Get(), buf, MSG_DONTWAIT, fromKernel);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) return routes;
      if (!fromKernel) continue;
      auto len = static_cast<uint32_t>(n);
      for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
           h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != req.h.nlmsg_seq) continue;
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return routes;
        DefaultRoute r;
        if (readDefaultRoute(h, r)) routes.push_back(std::move(r));
      }
    }
  }

 private:
  base::UniqueFd events_;
};

}  // namespace

base::Result<std::unique_ptr<RouteWatcher>> NewSystemRouteWatcher() {
  int err = 0;
  base::UniqueFd fd = netlinkSocket(RTMGRP_IPV4_ROUTE | RTMGRP_LINK, err);
  if (fd.Get() < 0) return sysError("netlink", err);
  return std::unique_ptr<RouteWatcher>(std::make_unique<LinuxRouteWatcher>(std::move(fd)));
}

}  // namespace orvane::helper
