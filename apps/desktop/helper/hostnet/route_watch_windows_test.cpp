// The Windows route watcher read against the route the system itself takes.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "apps/desktop/helper/hostnet/route_watch.h"
#include "engine/base/windows/winsock.h"

namespace orvane::helper {
namespace {

// Kept for documentation, so no narrower route than a default one should
// cover it.
constexpr std::array<uint8_t, 4> probe = {198, 51, 100, 77};

// The interface the system sends from toward the probe: connecting a UDP
// socket sends nothing but picks the source address by the best route.
// Wine's own route lookups (GetBestRoute, GetBestInterfaceEx) ignore the
// metrics of two default routes; the socket's comes from Linux's kernel.
std::optional<uint32_t> interfaceTowardProbe() {
  if (base::StartWinsock() != 0) return std::nullopt;
  base::UniqueSocket s(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (!s.Valid()) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  std::memcpy(&to.sin_addr, probe.data(), probe.size());
  if (connect(s.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  sockaddr_in from{};
  int len = sizeof from;
  if (getsockname(s.Get(), reinterpret_cast<sockaddr*>(&from), &len) != 0) return std::nullopt;

  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG err = ERROR_BUFFER_OVERFLOW;
  for (int i = 0; i < 4 && err == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    err = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                               reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (err != NO_ERROR) return std::nullopt;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
      if (in->sin_family == AF_INET && in->sin_addr.s_addr == from.sin_addr.s_addr) return a->IfIndex;
    }
  }
  return std::nullopt;
}

// The watcher's best underlay is where the system sends to the internet,
// whatever uplinks the host has. Under Wine the interface metrics cannot be
// read (routes rank by their own metric): the read must still come back,
// with the default route Wine reports.
TEST(SystemRouteWatcherTest, BestUnderlayIsWhereTheSystemSends) {
  base::Result<std::unique_ptr<RouteWatcher>> made = NewSystemRouteWatcher();
  ASSERT_TRUE(made.ok()) << made.error().Text();
  const Underlay got = BestUnderlay((*made)->DefaultRoutes(), 0);

  IPAddr dest = 0;
  std::memcpy(&dest, probe.data(), sizeof dest);
  MIB_IPFORWARDROW best{};
  if (GetBestRoute(dest, 0, &best) != NO_ERROR) {
    EXPECT_EQ(got, Underlay{}) << "the system has no route there";
    return;
  }
  if (best.dwForwardMask != 0 || best.dwForwardNextHop == 0) {
    GTEST_SKIP() << "the system reaches the probe by a narrower or on-link route";
  }
  const std::optional<uint32_t> sends = interfaceTowardProbe();
  ASSERT_TRUE(sends.has_value());
  EXPECT_EQ(got.ifIndex, *sends);
  EXPECT_FALSE(got.gateway.empty());
  EXPECT_FALSE(got.ifName.empty());
}

}  // namespace
}  // namespace orvane::helper
