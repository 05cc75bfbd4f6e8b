/*
 * Tests the socket address conversions with callbacks that name scope id N "ifN" and map only
 * "if7" back to 7. It checks round trips in both families, network byte order in the wire form,
 * refusal of the wrong family, and address extraction from a linked list.
 */
#include "engine/base/sockaddr.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::base {
namespace {

std::string zoneName(uint32_t scope) { return "if" + std::to_string(scope); }
uint32_t scopeNumber(std::string_view zone) { return zone == "if7" ? 7 : 0; }

AddrPort parse(const char* text) { return AddrPort::Parse(text).value(); }

TEST(SockaddrTest, RoundTripsEitherFamily) {
  struct Case {
    const char* addr;
    bool v4;
  } cases[] = {{"192.0.2.1:51820", true},    {"0.0.0.0:0", true},    {"[2001:db8::1]:443", false},
               {"[fe80::1%if7]:51820", false}, {"[::]:65535", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    sockaddr_storage ss{};
    SockaddrLength len = 0;
    ASSERT_TRUE(ToSockaddr(c.v4, parse(c.addr), scopeNumber, ss, len));
    EXPECT_EQ(len, static_cast<SockaddrLength>(c.v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)));
    EXPECT_EQ(ss.ss_family, c.v4 ? AF_INET : AF_INET6);
    EXPECT_EQ(FromSockaddr(ss, zoneName), parse(c.addr));
  }
}

TEST(SockaddrTest, WireFormIsNetworkOrder) {
  sockaddr_storage ss{};
  SockaddrLength len = 0;
  ASSERT_TRUE(ToSockaddr(true, parse("192.0.2.1:258"), nullptr, ss, len));
  // Port 258 is 0x0102, so network order stores 1 first and 2 second.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 2);
  const auto* addr = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(ss).sin_addr);
  EXPECT_EQ(addr[0], 192);
  EXPECT_EQ(addr[3], 1);
}

TEST(SockaddrTest, RefusesTheOtherFamilyAndIgnoresUnknownOnes) {
  sockaddr_storage ss{};
  SockaddrLength len = 0;
  // An IPv6 address is not written as IPv4, or the reverse; the call returns false.
  EXPECT_FALSE(ToSockaddr(true, parse("[2001:db8::1]:1"), nullptr, ss, len));
  EXPECT_FALSE(ToSockaddr(false, parse("192.0.2.1:1"), nullptr, ss, len));

  sockaddr_storage other{};
  other.ss_family = AF_UNSPEC;
  EXPECT_FALSE(FromSockaddr(other).IsValid());

  // Without a zone mapping the scope is dropped.
  ASSERT_TRUE(ToSockaddr(false, parse("[fe80::1%if7]:1"), scopeNumber, ss, len));
  EXPECT_EQ(FromSockaddr(ss), parse("[fe80::1]:1"));
}

// Holds only the two members AddrsOf reads, so a list can be built by hand.
struct Entry {
  sockaddr* ai_addr = nullptr;
  Entry* ai_next = nullptr;
};

TEST(SockaddrTest, AddrsOfKeepsTheListOrderAndSkipsOtherFamilies) {
  sockaddr_storage a{}, b{}, c{};
  SockaddrLength len = 0;
  ASSERT_TRUE(ToSockaddr(false, parse("[2001:db8::2]:0"), nullptr, a, len));
  b.ss_family = AF_UNSPEC;
  ASSERT_TRUE(ToSockaddr(true, parse("198.51.100.7:0"), nullptr, c, len));
  Entry third{reinterpret_cast<sockaddr*>(&c), nullptr};
  Entry second{reinterpret_cast<sockaddr*>(&b), &third};
  Entry first{reinterpret_cast<sockaddr*>(&a), &second};
  const std::vector<Addr> got = AddrsOf(&first);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], parse("[2001:db8::2]:0").Addr());
  EXPECT_EQ(got[1], parse("198.51.100.7:0").Addr());
  // An empty list gives an empty result.
  EXPECT_TRUE(AddrsOf<Entry>(nullptr).empty());
}

}  // namespace
}  // namespace orvane::base
