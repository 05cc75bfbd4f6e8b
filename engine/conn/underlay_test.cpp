#include "engine/conn/underlay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "testing/wine_windows.h"
#else
#include <net/if.h>
#include <sys/socket.h>
#endif

#include "engine/conn/std_net_bind.h"
#include "testing/watchdog.h"

namespace orvane::conn {
namespace {

uint32_t pinnedIndex(intptr_t sock, Family family) {
  base::Result<uint32_t> index = PinnedInterface(sock, family);
  EXPECT_TRUE(index.ok()) << index.error().Text();
  return index.ok() ? *index : ~0u;
}

// Wine hands the IPv6 option's index to Linux unconverted, where it reads
// as network byte order, so the pin is refused there (WSAEINVAL); real
// Windows takes it in host order.
bool ipv6PinRefused() {
#ifdef _WIN32
  return orvane::testing::UnderWine();
#else
  return false;
#endif
}

uint32_t loopbackIndex() {
#ifdef _WIN32
  MIB_IF_TABLE2* table = nullptr;
  EXPECT_EQ(GetIfTable2(&table), static_cast<DWORD>(NO_ERROR));
  uint32_t index = 0;
  for (ULONG i = 0; table != nullptr && i < table->NumEntries && index == 0; ++i) {
    if (table->Table[i].Type == IF_TYPE_SOFTWARE_LOOPBACK) index = table->Table[i].InterfaceIndex;
  }
  if (table != nullptr) FreeMibTable(table);
  return index;
#else
  return ::if_nametoindex("lo");
#endif
}

TEST(UnderlayTest, TheOptionCarriesTheIndexAsTheSystemReadsIt) {
  const uint32_t index = 0x01020304;
  const UnderlayOption v4 = UnderlayOptionFor(Family::IPv4, index);
  const UnderlayOption v6 = UnderlayOptionFor(Family::IPv6, index);
#ifdef _WIN32
  EXPECT_EQ(v4.level, IPPROTO_IP);
  EXPECT_EQ(v4.name, IP_UNICAST_IF);
  EXPECT_EQ(v4.value, (std::vector<uint8_t>{1, 2, 3, 4})) << "network byte order";
  EXPECT_EQ(v6.level, IPPROTO_IPV6);
  EXPECT_EQ(v6.name, IPV6_UNICAST_IF);
  uint32_t host = 0;
  ASSERT_EQ(v6.value.size(), sizeof host);
  std::memcpy(&host, v6.value.data(), sizeof host);
  EXPECT_EQ(host, index) << "host byte order";
#else
  for (const UnderlayOption& o : {v4, v6}) {
    EXPECT_EQ(o.level, SOL_SOCKET);
    EXPECT_EQ(o.name, SO_BINDTOIFINDEX);
    int value = 0;
    ASSERT_EQ(o.value.size(), sizeof value);
    std::memcpy(&value, o.value.data(), sizeof value);
    EXPECT_EQ(value, static_cast<int>(index));
  }
#endif
}

// The pin reaches every socket: those open when it is set, and those of a
// later Open; 0 lifts it. Pinned to loopback, loopback traffic still flows.
TEST(UnderlayTest, StdNetBindPinsEverySocketItHas) {
  std::vector<std::pair<intptr_t, Family>> made;
  auto listen = [&made](Family family, uint16_t port) -> base::Result<std::unique_ptr<UdpSocket>> {
    auto s = UdpSocket::Listen(family, port, 0);
    if (s.ok()) made.emplace_back((*s)->NativeHandle(), family);
    return s;
  };
  const uint32_t lo = loopbackIndex();
  ASSERT_NE(lo, 0u);
  StdNetBind bind(listen);
  ASSERT_FALSE(bind.SetUnderlay(lo)) << "nothing open yet: remembered";
  auto opened = bind.Open(0);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  ASSERT_FALSE(made.empty());
  for (const auto& [sock, family] : made) {
    if (family == Family::IPv6 && ipv6PinRefused()) continue;
    EXPECT_EQ(pinnedIndex(sock, family), lo);
  }

  StdNetBind peer;
  auto peerOpened = peer.Open(0);
  ASSERT_TRUE(peerOpened.ok());
  // A datagram the pin sent astray fails the test instead of hanging it.
  testing::Watchdog watchdog([&peer] { (void)peer.Close(); }, std::chrono::seconds(10));
  auto to = bind.ParseEndpoint("127.0.0.1:" + std::to_string(peerOpened->selectedPort));
  ASSERT_TRUE(to.ok());
  const uint8_t hello[] = {'h', 'i'};
  const std::span<const uint8_t> one[] = {hello};
  EXPECT_FALSE(bind.Send(one, **to));
  std::vector<uint8_t> buf(2016);
  std::span<uint8_t> bufs[] = {buf};
  int sizes[1] = {};
  std::shared_ptr<Endpoint> eps[1];
  const IOResult got = peerOpened->recvFns[0].fn(bufs, sizes, eps);
  EXPECT_EQ(got.n, 1);
  EXPECT_EQ(sizes[0], 2);

  // Pinned again while open, then unpinned.
  const base::Error again = bind.SetUnderlay(lo);
  EXPECT_EQ(static_cast<bool>(again), ipv6PinRefused()) << again.Text();
  ASSERT_FALSE(bind.SetUnderlay(0));
  for (const auto& [sock, family] : made) EXPECT_EQ(pinnedIndex(sock, family), 0u);
  ASSERT_FALSE(bind.Close());
  ASSERT_FALSE(peer.Close());
}

}  // namespace
}  // namespace orvane::conn
