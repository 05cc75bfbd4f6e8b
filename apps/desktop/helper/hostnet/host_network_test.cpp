/*
 * Table tests for the pure route helpers. Each case pairs an input text with the exact output
 * required, covering the bounds of prefix lengths, the canonical forms the undo-record parsers
 * demand, and the full-tunnel pin and IPv6 decisions. Each failure prints its input or case name
 * through the streamed message.
 */
#include "apps/desktop/helper/hostnet/host_network.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::helper {
namespace {

TEST(CidrToRoute, Conversions) {
  struct Case {
    std::string cidr, dest, mask;
  };
  // ParseInt64 takes an optional sign, so /+8 and /-0 give masks. /8/8 fails because its length
  // text "8/8" is not a number, and lengths outside 0..32 give the empty pair. The destination is
  // never parsed, so x/17 passes.
  const std::vector<Case> cases = {
      {"10.1.2.3/24", "10.1.2.3", "255.255.255.0"},  // destination kept as written
      {"10.0.0.1", "10.0.0.1", "255.255.255.255"},
      {"0.0.0.0/0", "0.0.0.0", "0.0.0.0"},
      {"1.2.3.4/32", "1.2.3.4", "255.255.255.255"},
      {"172.16.0.0/12", "172.16.0.0", "255.240.0.0"},
      {"10.0.0.0/1", "10.0.0.0", "128.0.0.0"},
      {"10.0.0.0/31", "10.0.0.0", "255.255.255.254"},
      {"5.45.192.0/18", "5.45.192.0", "255.255.192.0"},
      {"x/17", "x", "255.255.128.0"},  // the destination is not checked
      {"10.0.0.0/+8", "10.0.0.0", "255.0.0.0"},
      {"10.0.0.0/-0", "10.0.0.0", "0.0.0.0"},
      {"10.0.0.0/33", "", ""},
      {"10.0.0.0/-1", "", ""},
      {"10.0.0.0/x", "", ""},
      {"10.0.0.0/", "", ""},
      {"10.0.0.0/8/8", "", ""},
      {"10.0.0.0/99999999999", "", ""},
  };
  for (const Case& c : cases) {
    const auto [dest, mask] = cidrToRoute(c.cidr);
    EXPECT_EQ(dest, c.dest) << c.cidr;
    EXPECT_EQ(mask, c.mask) << c.cidr;
  }
}

TEST(IsFullTunnel, OnlyTheSingleDefaultRoute) {
  EXPECT_TRUE(isFullTunnel({"0.0.0.0/0"}));
  EXPECT_FALSE(isFullTunnel({"10.0.0.0/8", "0.0.0.0/0"}));
  // Duplicates count: two entries are never full tunnel.
  EXPECT_FALSE(isFullTunnel({"0.0.0.0/0", "0.0.0.0/0"}));
  // The comparison is textual, so "/00" is not full tunnel even though it names the same prefix.
  EXPECT_FALSE(isFullTunnel({"0.0.0.0/00"}));
  EXPECT_FALSE(isFullTunnel({}));
}

// The record's fields pass only in the one text a plan writes for them.
TEST(RecordFields, OnlyCanonicalIPv4Text) {
  for (const char* ok : {"10.0.0.1", "0.0.0.0", "255.255.255.255", "192.168.1.1"}) {
    const std::optional<base::Addr> a = parseIPv4(ok);
    ASSERT_TRUE(a.has_value()) << ok;
    EXPECT_EQ(a->String(), ok);
  }
  // Each rejected form either prints differently through String() or is not IPv4: a trailing dot,
  // an octet over 255, hex, a prefix suffix, mapped or pure IPv6, wildcards, empty text and a
  // fullwidth digit.
  for (const char* bad : {"010.0.0.1", "10.0.0", "10.0.0.1.", "10.0.0.256", " 10.0.0.1",
                          "10.0.0.1 ", "0x0a.0.0.1", "10.0.0.1/32", "::ffff:10.0.0.1", "::1", "*",
                          "10.*", "", "１0.0.0.1"}) {
    EXPECT_FALSE(parseIPv4(bad).has_value()) << bad;
  }
  for (const char* ok : {"10.0.0.0/8", "0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1", "192.0.2.1/32"}) {
    const std::optional<base::Prefix> p = parseIPv4Prefix(ok);
    ASSERT_TRUE(p.has_value()) << ok;
    EXPECT_EQ(p->String(), ok);
  }
  // Rejected forms include set host bits, padded or signed lengths, lengths over 32, a bare
  // address, IPv6 and plain words.
  for (const char* bad : {"10.0.0.1/8", "10.0.0.0/08", "10.0.0.0/+8", "10.0.0.0/33", "10.0.0.0",
                          "10.0.0.0/", "010.0.0.0/8", "10.0.0.0/8/8", "default", "::/0",
                          "10.0.0.0\xEF\xBC\x8F" "8"}) {
    EXPECT_FALSE(parseIPv4Prefix(bad).has_value()) << bad;
  }
  // The string holds all 11 bytes, so an embedded NUL after a valid prefix is seen and rejected.
  EXPECT_FALSE(parseIPv4Prefix(std::string("10.0.0.0/8\0", 11)).has_value());
  struct Mask {
    std::string text;
    std::optional<int> bits;
  };
  const std::vector<Mask> masks = {
      {"255.255.255.255", 32}, {"255.0.0.0", 8},         {"0.0.0.0", 0},
      {"128.0.0.0", 1},        {"255.255.255.254", 31},  {"255.255.192.0", 18},
      {"255.0.255.0", {}},     {"0.255.255.255", {}},    {"255.255.255.253", {}},
      {"255.000.0.0", {}},     {"255.0.0", {}},          {"*", {}},
  };
  for (const Mask& m : masks) EXPECT_EQ(parseMask(m.text), m.bits) << m.text;
}

// Through the gateway a plan adds the endpoint's host route and the direct
// prefixes, never a default route and never through 0.0.0.0.
TEST(RecordFields, GatewayRoutes) {
  const base::Addr gw = *parseIPv4("192.168.1.1");
  EXPECT_TRUE(isGatewayRoute(*parseIPv4Prefix("192.0.2.1/32"), gw));
  for (std::string_view direct : ruDirectPrefixes) {
    EXPECT_TRUE(isGatewayRoute(*parseIPv4Prefix(direct), gw)) << direct;
  }
  EXPECT_FALSE(isGatewayRoute(*parseIPv4Prefix("0.0.0.0/0"), gw));
  EXPECT_FALSE(isGatewayRoute(*parseIPv4Prefix("0.0.0.0/1"), gw));
  EXPECT_FALSE(isGatewayRoute(*parseIPv4Prefix("10.77.0.0/16"), gw));
  EXPECT_FALSE(isGatewayRoute(*parseIPv4Prefix("10.0.0.0/8"), *parseIPv4("0.0.0.0")));
  EXPECT_FALSE(isGatewayRoute(*parseIPv4Prefix("10.0.0.0/8"), base::Addr()));
}

TEST(RoutedPrefix, TheNetworkTheEngineRoutes) {
  // Host bits are cleared only for valid IPv4 prefixes; an out-of-range length, a zero-padded
  // octet or plain text comes back exactly as given.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.0/8", "10.0.0.0/8"},   {"10.1.2.3/8", "10.0.0.0/8"},     {"0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/0", "0.0.0.0/0"},     {"10.9.9.9/32", "10.9.9.9/32"},   {"10.9.9.9", "10.9.9.9"},
      {"10.0.0.0/40", "10.0.0.0/40"}, {"010.0.0.0/8", "010.0.0.0/8"},   {"x", "x"},
  };
  for (const auto& [entry, want] : cases) EXPECT_EQ(routedPrefix(entry), want) << entry;
}

// A full tunnel keeps its own DNS server and network off the LAN even where
// a direct prefix covers them, but never the gateway or the endpoint; IPv6
// is blocked unless the tunnel itself runs over it.
TEST(TunnelRoutes, PinsAndIPv6) {
  struct Case {
    std::string name;
    std::vector<std::string> allowed;
    std::string address, dns, gw, endpoint;
    std::vector<std::string> pinned;
    bool blockIPv6;
  };
  const std::string gw = "192.168.1.1";
  const std::string ep = "192.0.2.1";
  const std::vector<std::string> full = {"0.0.0.0/0"};
  const std::vector<Case> cases = {
      {"outside the direct prefixes", full, "100.64.0.2/32", "1.1.1.1", gw, ep, {}, true},
      {"a private DNS server", full, "100.64.0.2/32", "10.2.0.1", gw, ep, {"10.2.0.1/32"}, true},
      {"a public DNS server behind a direct prefix", full, "100.64.0.2/32", "77.88.8.8", gw, ep,
       {"77.88.8.8/32"}, true},
      {"the tunnel network, the DNS server in it", full, "10.8.0.2/24", "10.8.0.1", gw, ep,
       {"10.8.0.0/24"}, true},
      {"the tunnel network as written, host bits set", full, "172.20.3.4/16", "1.1.1.1", gw, ep,
       {"172.20.0.0/16"}, true},
      {"both", full, "10.8.0.2/24", "172.16.5.53", gw, ep, {"10.8.0.0/24", "172.16.5.53/32"}, true},
      {"no gateway", full, "10.8.0.2/24", "10.2.0.1", "", ep, {"10.8.0.0/24", "10.2.0.1/32"}, true},
      {"the DNS server is the gateway", full, "100.64.0.2/32", gw, gw, ep, {}, true},
      {"the DNS server is the endpoint", full, "100.64.0.2/32", "10.9.0.1", gw, "10.9.0.1", {},
       true},
      {"the tunnel network holds the gateway", full, "192.168.1.77/24", "1.1.1.1", gw, ep, {},
       true},
      {"the tunnel network holds the endpoint", full, "10.9.0.7/24", "1.1.1.1", gw, "10.9.0.1", {},
       true},
      {"the tunnel network is a direct prefix", full, "10.0.0.2/8", "1.1.1.1", gw, ep, {}, true},
      {"the tunnel network is wider", full, "10.0.0.2/7", "1.1.1.1", gw, ep, {}, true},
      {"no usable address or DNS entry", full, "10.8.0.2/40", "fd00::53", gw, ep, {}, true},
      {"an IPv6 address", full, "fd00::2/64", "", gw, ep, {}, true},
      {"an IPv6 endpoint", full, "10.8.0.2/24", "1.1.1.1", gw, "2001:db8::1", {"10.8.0.0/24"},
       false},
      {"an IPv4-mapped endpoint", full, "100.64.0.2/32", "1.1.1.1", gw, "::ffff:192.0.2.1", {},
       true},
      {"a name that did not resolve", full, "100.64.0.2/32", "1.1.1.1", gw, "vpn.invalid", {},
       true},
      {"split tunnel", {"10.0.0.0/8"}, "10.8.0.2/24", "10.2.0.1", gw, ep, {}, false},
      {"split tunnel holding the default route", {"0.0.0.0/0", "10.0.0.0/8"}, "10.8.0.2/24",
       "10.2.0.1", gw, ep, {}, false},
  };
  for (const Case& c : cases) {
    // Only the fields tunnelRoutes reads are set; the rest of parsed keeps its defaults.
    parsed cfg;
    cfg.allowed = c.allowed;
    cfg.addressEntry = c.address;
    cfg.dns = c.dns;
    const TunnelRoutes r = tunnelRoutes(cfg, c.gw, c.endpoint);
    // allowed is copied through unchanged in full and split tunnels alike.
    EXPECT_EQ(r.allowed, c.allowed) << c.name;
    EXPECT_EQ(r.pinned, c.pinned) << c.name;
    EXPECT_EQ(r.blockIPv6, c.blockIPv6) << c.name;
  }
}

}  // namespace
}  // namespace orvane::helper
