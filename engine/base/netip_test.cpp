/*
 * Table-driven tests for Addr, Prefix, AddrPort and SplitHostPort. Each case parses text, then
 * compares bytes (as hex via EncodeHex), formatted text, zone, family, masking or containment with
 * expected values, and formatted text is parsed again to check the round trip. Order tests list
 * values in strictly ascending order and check each neighbouring pair, then load them into an
 * unordered_set so that equal reparsed copies must hash alike. Rejection tests require a failed
 * parse and an error text starting with the parser's name and the quoted input.
 */
#include "engine/base/netip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/base/hex.h"

namespace orvane::base {
namespace {

// Records a non-fatal failure and returns the invalid Addr, so the case runs on and its later
// checks fail against that value; gtest streams the message only on failure, so r.error() is read
// only when parsing failed.
Addr mustAddr(std::string_view s) {
  Result<Addr> r = Addr::Parse(s);
  EXPECT_TRUE(r.ok()) << s << ": " << r.error().Text();
  return r.ok() ? r.value() : Addr();
}

// Same pattern as mustAddr, falling back to the invalid Prefix (Bits() -1).
Prefix mustPrefix(std::string_view s) {
  Result<Prefix> r = Prefix::Parse(s);
  EXPECT_TRUE(r.ok()) << s << ": " << r.error().Text();
  return r.ok() ? r.value() : Prefix();
}

// The hex length doubles as the family: 8 digits are 4 bytes (IPv4), 32 are 16 bytes (IPv6).
struct AddrCase {
  std::string in;
  std::string bytes;  // hex of AsSlice()
  std::string text;   // String()
  std::string zone;
};

TEST(AddrTest, ParseAndFormat) {
  const AddrCase cases[] = {
      {"1.2.3.4", "01020304", "1.2.3.4", ""},
      {"0.0.0.0", "00000000", "0.0.0.0", ""},
      {"255.255.255.255", "ffffffff", "255.255.255.255", ""},
      {"10.0.200.1", "0a00c801", "10.0.200.1", ""},
      {"::", "00000000000000000000000000000000", "::", ""},
      {"::1", "00000000000000000000000000000001", "::1", ""},
      {"1::", "00010000000000000000000000000000", "1::", ""},
      {"2001:DB8::1", "20010db8000000000000000000000001", "2001:db8::1", ""},
      {"0001:0002::00ff", "000100020000000000000000000000ff", "1:2::ff", ""},
      {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008", "1:2:3:4:5:6:7:8", ""},
      // A single zero group is never compressed.
      {"2001:db8:0:1:1:1:1:1", "20010db8000000010001000100010001", "2001:db8:0:1:1:1:1:1", ""},
      {"1:2:3:4:5:6:7::", "00010002000300040005000600070000", "1:2:3:4:5:6:7:0", ""},
      // Longest zero run wins; the first one on a tie.
      {"1:0:0:2:0:0:0:3", "00010000000000020000000000000003", "1:0:0:2::3", ""},
      {"2001:db8:0:0:1:0:0:1", "20010db8000000000001000000000001", "2001:db8::1:0:0:1", ""},
      {"::ffff:1.2.3.4", "00000000000000000000ffff01020304", "::ffff:1.2.3.4", ""},
      {"::FFFF:0102:0304", "00000000000000000000ffff01020304", "::ffff:1.2.3.4", ""},
      {"::1.2.3.4", "00000000000000000000000001020304", "::102:304", ""},
      {"64:ff9b::192.0.2.33", "0064ff9b0000000000000000c0000221", "64:ff9b::c000:221", ""},
      {"1:2:3:4:5:6:1.2.3.4", "00010002000300040005000601020304", "1:2:3:4:5:6:102:304", ""},
      {"fe80::1%eth0", "fe800000000000000000000000000001", "fe80::1%eth0", "eth0"},
      {"fe80::1%12", "fe800000000000000000000000000001", "fe80::1%12", "12"},
  };
  for (const AddrCase& c : cases) {
    SCOPED_TRACE(c.in);
    Addr a = mustAddr(c.in);
    EXPECT_EQ(EncodeHex(a.AsSlice()), c.bytes);
    EXPECT_EQ(a.String(), c.text);
    EXPECT_EQ(a.Zone(), c.zone);
    EXPECT_EQ(a.Is4(), c.bytes.size() == 8);
    EXPECT_EQ(a.Is6(), c.bytes.size() == 32);
    // Two hex digits per byte, eight bits per byte: 8 digits give 8 * 4 = 32 bits, 32 digits give
    // 128.
    EXPECT_EQ(a.BitLen(), static_cast<int>(c.bytes.size() * 4));
    // The text form parses back to the same address.
    EXPECT_EQ(mustAddr(a.String()), a);
  }
}

TEST(AddrTest, ParseRejectsJunk) {
  // Covers IPv4 leading zeros (also in an IPv6 tail), surrounding spaces, zones on IPv4 or without
  // a name, group counts one too few or too many, five-digit groups and brackets.
  const char* cases[] = {
      "",
      "hello",
      "1.2.3",
      "1.2.3.4.5",
      "1.2.3.256",
      "01.2.3.4",
      "1.2.3.",
      "1..2.3",
      ".1.2.3",
      "1.2.3.-4",
      "1.2.3.4%eth0",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1.2.3.0x4",
      "%eth0",
      "fe80::1%",
      ":",
      ":::",
      "1:::2",
      "1::2::3",
      "12345::",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "1::2:3:4:5:6:7:8",
      ":1",
      "1:",
      "g::",
      "1:2:g::",
      "::1.2.3",
      "::1.2.3.4:1",
      "1:2:3:4:5:1.2.3.4",
      "1:2:3:4:5:6:7::1.2.3.4",
      "::ffff:01.2.3.4",
      "[::1]",
  };
  for (const char* in : cases) {
    Result<Addr> r = Addr::Parse(in);
    // r.value() is streamed only when the check fails, that is when the junk parsed, so it is
    // never read from a failed Result.
    EXPECT_FALSE(r.ok()) << in << " parsed as " << r.value().String();
    if (!r.ok()) {
      // rfind(prefix, 0) == 0 means the text starts with the prefix.
      EXPECT_EQ(r.error().Text().rfind("ParseAddr(\"" + std::string(in) + "\"): ", 0), 0u) << r.error().Text();
    }
  }
  EXPECT_EQ(Addr::Parse("1.2.3").error().Text(), "ParseAddr(\"1.2.3\"): IPv4 address too short");
  EXPECT_EQ(Addr::Parse("1::2::3").error().Text(), "ParseAddr(\"1::2::3\"): multiple :: in address");
}

TEST(AddrTest, InvalidAddress) {
  Addr a;
  EXPECT_FALSE(a.IsValid());
  EXPECT_FALSE(a.Is4());
  EXPECT_FALSE(a.Is6());
  EXPECT_EQ(a.BitLen(), 0);
  EXPECT_TRUE(a.AsSlice().empty());
  EXPECT_EQ(a.String(), "invalid IP");
}

TEST(AddrTest, MappedAddresses) {
  struct Case {
    std::string in;
    bool is4In6;
    std::string unmapped;
  };
  const Case cases[] = {
      {"::ffff:10.1.2.3", true, "10.1.2.3"},
      {"::ffff:10.1.2.3%eth0", true, "10.1.2.3"},
      {"10.1.2.3", false, "10.1.2.3"},
      {"::10.1.2.3", false, "::a01:203"},
      {"::fffe:10.1.2.3", false, "::fffe:a01:203"},
      {"1::ffff:10.1.2.3", false, "1::ffff:a01:203"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Addr a = mustAddr(c.in);
    EXPECT_EQ(a.Is4In6(), c.is4In6);
    EXPECT_EQ(a.Unmap().String(), c.unmapped);
    // Unmap gives IPv4 exactly when the input was mapped or already IPv4.
    EXPECT_EQ(a.Unmap().Is4(), c.is4In6 || a.Is4());
  }
  Addr v4 = mustAddr("192.0.2.1");
  // As16 on IPv4 gives the ::ffff: form and As4 on that form gives the IPv4 bytes back, so both
  // conversions round-trip.
  EXPECT_EQ(Addr::From16(v4.As16()), mustAddr("::ffff:192.0.2.1"));
  EXPECT_EQ(Addr::From4(mustAddr("::ffff:192.0.2.1").As4()), v4);
}

TEST(AddrTest, FromSlice) {
  // The first 4 bytes read as IPv4 are 0x20.0x01.0x0d.0xb8, that is 32.1.13.184.
  const uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(Addr::FromSlice(std::span(b, 4)), mustAddr("32.1.13.184"));
  EXPECT_EQ(Addr::FromSlice(std::span(b, 16)), mustAddr("2001:db8::1"));
  // Every length other than 4 or 16, including 0, gives nullopt.
  for (size_t n : {0, 3, 5, 15}) {
    EXPECT_FALSE(Addr::FromSlice(std::span(b, n)).has_value()) << n;
  }
}

// Zones take part in equality; WithZone("") removes the zone and gives a value equal to the
// zoneless parse.
TEST(AddrTest, Zones) {
  Addr a = mustAddr("fe80::1");
  Addr z = a.WithZone("eth0");
  EXPECT_EQ(z.Zone(), "eth0");
  EXPECT_NE(a, z);
  EXPECT_EQ(z, mustAddr("fe80::1%eth0"));
  EXPECT_NE(z, mustAddr("fe80::1%eth1"));
  EXPECT_EQ(z.WithZone(""), a);
  // IPv4 addresses carry no zone.
  EXPECT_EQ(mustAddr("1.2.3.4").WithZone("eth0").Zone(), "");
}

TEST(AddrTest, OrderAndHash) {
  // Strictly ascending: invalid, IPv4, IPv6, then bytes, then zone.
  std::vector<Addr> sorted = {
      Addr(),
      mustAddr("0.0.0.0"),
      mustAddr("1.2.3.4"),
      mustAddr("1.2.3.5"),
      mustAddr("255.0.0.0"),
      mustAddr("::"),
      mustAddr("::1"),
      mustAddr("::ffff:0.0.0.0"),
      mustAddr("fe80::1"),
      mustAddr("fe80::1%a"),
      mustAddr("fe80::1%b"),
      mustAddr("ff00::"),
  };
  for (size_t i = 0; i + 1 < sorted.size(); i++) {
    EXPECT_LT(sorted[i], sorted[i + 1]) << sorted[i].String() << " vs " << sorted[i + 1].String();
    EXPECT_NE(sorted[i], sorted[i + 1]);
  }
  // A set as large as the list shows the values are pairwise unequal.
  std::unordered_set<Addr> set(sorted.begin(), sorted.end());
  EXPECT_EQ(set.size(), sorted.size());
  for (const Addr& a : sorted) {
    // "invalid IP" does not parse, so the invalid address is rebuilt by default construction
    // instead.
    Addr again = a.IsValid() ? mustAddr(a.String()) : Addr();
    EXPECT_EQ(again, a);
    EXPECT_EQ(std::hash<Addr>()(again), std::hash<Addr>()(a));
    EXPECT_TRUE(set.contains(again)) << a.String();
  }
}

TEST(PrefixTest, ParseAndFormat) {
  struct Case {
    std::string in;
    std::string text;
    int bits;
    std::string masked;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", 8, "10.0.0.0/8"},
      {"10.1.2.3/8", "10.1.2.3/8", 8, "10.0.0.0/8"},
      {"10.255.255.255/12", "10.255.255.255/12", 12, "10.240.0.0/12"},
      {"0.0.0.0/0", "0.0.0.0/0", 0, "0.0.0.0/0"},
      {"1.2.3.4/0", "1.2.3.4/0", 0, "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32", 32, "1.2.3.4/32"},
      {"::/0", "::/0", 0, "::/0"},
      {"::1/128", "::1/128", 128, "::1/128"},
      {"2001:db8::/32", "2001:db8::/32", 32, "2001:db8::/32"},
      {"2001:db8:ffff::1/33", "2001:db8:ffff::1/33", 33, "2001:db8:8000::/33"},
      {"::ffff:10.1.0.0/104", "::ffff:10.1.0.0/104", 104, "::ffff:10.0.0.0/104"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Prefix p = mustPrefix(c.in);
    EXPECT_TRUE(p.IsValid());
    EXPECT_EQ(p.String(), c.text);
    EXPECT_EQ(p.Bits(), c.bits);
    EXPECT_EQ(p.Masked().String(), c.masked);
    EXPECT_EQ(p.Masked().Addr().BitLen(), p.Addr().BitLen());
  }
}

// Bits must be plain decimal within range: no leading zero, sign, space or second slash; a zone is
// refused even with valid bits.
TEST(PrefixTest, ParseRejectsJunk) {
  const char* cases[] = {
      "",          "10.0.0.0",    "10.0.0.0/",   "10.0.0.0/33", "::/129",        "10.0.0.0/-1",
      "10.0.0.0/08", "10.0.0.0/+8", "10.0.0.0/ 8", "10.0.0.0/8 ", "10.0.0.0/1000", "10.0.0/8",
      "10.0.0.0/8/8", "/8",        "fe80::%eth0/64", "x/8",
  };
  for (const char* in : cases) {
    Result<Prefix> r = Prefix::Parse(in);
    EXPECT_FALSE(r.ok()) << in << " parsed as " << r.value().String();
    if (!r.ok()) {
      EXPECT_EQ(r.error().Text().rfind("ParsePrefix(\"" + std::string(in) + "\"): ", 0), 0u) << r.error().Text();
    }
  }
  EXPECT_EQ(Prefix::Parse("10.0.0.0/33").error().Text(), "ParsePrefix(\"10.0.0.0/33\"): bad bits after slash: \"33\"");
  // A bad address keeps the address error reachable as the cause.
  Error e = Prefix::Parse("10.0.0/8").error();
  EXPECT_EQ(e.Unwrap().Text(), "ParseAddr(\"10.0.0\"): IPv4 address too short");
}

// Out-of-range bits or an invalid address give the invalid prefix (Bits() -1, "invalid Prefix");
// the constructor drops a zone where Parse refuses it.
TEST(PrefixTest, Construct) {
  EXPECT_EQ(Prefix(mustAddr("10.0.0.0"), 8), mustPrefix("10.0.0.0/8"));
  EXPECT_FALSE(Prefix(mustAddr("10.0.0.0"), 33).IsValid());
  EXPECT_FALSE(Prefix(mustAddr("10.0.0.0"), -1).IsValid());
  EXPECT_FALSE(Prefix(Addr(), 0).IsValid());
  EXPECT_TRUE(Prefix(mustAddr("::"), 128).IsValid());
  EXPECT_EQ(Prefix(mustAddr("fe80::%eth0"), 64).Addr().Zone(), "");
  EXPECT_EQ(Prefix().Bits(), -1);
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  EXPECT_FALSE(Prefix().Masked().IsValid());
}

TEST(PrefixTest, Contains) {
  struct Case {
    std::string prefix;
    std::string addr;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.1", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},
      {"10.0.0.0/12", "10.15.255.255", true},
      {"10.0.0.0/12", "10.16.0.0", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "::1", true},
      {"::/0", "1.2.3.4", false},
      {"::/0", "fe80::1%eth0", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::", false},
      {"::ffff:10.0.0.0/104", "::ffff:10.1.1.1", true},
      {"::ffff:10.0.0.0/104", "10.1.1.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mustPrefix(c.prefix).Contains(mustAddr(c.addr)), c.want) << c.prefix << " " << c.addr;
  }
  EXPECT_FALSE(Prefix().Contains(mustAddr("1.2.3.4")));
}

TEST(PrefixTest, OrderAndHash) {
  std::vector<Prefix> sorted = {
      Prefix(),
      mustPrefix("10.0.0.0/8"),
      mustPrefix("11.0.0.0/8"),
      mustPrefix("10.0.0.0/16"),
      mustPrefix("::/0"),
      mustPrefix("::/8"),
  };
  for (size_t i = 0; i + 1 < sorted.size(); i++) {
    EXPECT_LT(sorted[i], sorted[i + 1]) << sorted[i].String() << " vs " << sorted[i + 1].String();
  }
  std::unordered_set<Prefix> set(sorted.begin(), sorted.end());
  EXPECT_EQ(set.size(), sorted.size());
  EXPECT_TRUE(set.contains(mustPrefix("10.0.0.0/16")));
  EXPECT_FALSE(set.contains(mustPrefix("10.0.0.0/17")));
}

// String reproduces each input exactly, brackets and zone included.
TEST(AddrPortTest, ParseAndFormat) {
  struct Case {
    std::string in;
    std::string addr;
    uint16_t port;
  };
  const Case cases[] = {
      {"1.2.3.4:51820", "1.2.3.4", 51820},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"1.2.3.4:65535", "1.2.3.4", 65535},
      {"[::1]:51820", "::1", 51820},
      {"[fe80::1%eth0]:51820", "fe80::1%eth0", 51820},
      {"[::ffff:1.2.3.4]:80", "::ffff:1.2.3.4", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<AddrPort> r = AddrPort::Parse(c.in);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r.value().Addr(), mustAddr(c.addr));
    EXPECT_EQ(r.value().Port(), c.port);
    EXPECT_EQ(r.value().String(), c.in);
    EXPECT_EQ(r.value(), AddrPort(mustAddr(c.addr), c.port));
  }
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  EXPECT_FALSE(AddrPort().IsValid());
}

// Ports must be plain decimal 0 to 65535; IPv6 must be bracketed and IPv4 must not; host names and
// empty brackets are refused.
TEST(AddrPortTest, ParseRejectsJunk) {
  const char* cases[] = {
      "",           "1.2.3.4",     "1.2.3.4:",     "1.2.3.4:65536", "1.2.3.4:123456", "1.2.3.4:+80",
      "1.2.3.4:-1", "1.2.3.4: 80", "::1:51820",    "[::1]",         "[::1]51820",     "[::1]:",
      "[::1:80",    "[1.2.3.4]:80", "host:80",     ":80",           "[]:80",          "1.2.3.4:0x50",
  };
  for (const char* in : cases) {
    Result<AddrPort> r = AddrPort::Parse(in);
    EXPECT_FALSE(r.ok()) << in << " parsed as " << r.value().String();
    if (!r.ok()) {
      EXPECT_EQ(r.error().Text().rfind("ParseAddrPort(\"" + std::string(in) + "\"): ", 0), 0u) << r.error().Text();
    }
  }
}

TEST(AddrPortTest, OrderAndHash) {
  std::vector<AddrPort> sorted = {
      AddrPort(),
      AddrPort(mustAddr("1.2.3.4"), 1),
      AddrPort(mustAddr("1.2.3.4"), 2),
      AddrPort(mustAddr("1.2.3.5"), 1),
      AddrPort(mustAddr("::1"), 0),
  };
  for (size_t i = 0; i + 1 < sorted.size(); i++) {
    EXPECT_LT(sorted[i], sorted[i + 1]) << sorted[i].String() << " vs " << sorted[i + 1].String();
  }
  std::unordered_set<AddrPort> set(sorted.begin(), sorted.end());
  EXPECT_EQ(set.size(), sorted.size());
  EXPECT_TRUE(set.contains(AddrPort(mustAddr("1.2.3.4"), 2)));
}

// SplitHostPort checks shape only: a host name and an empty port pass, while text without a port,
// an unbracketed IPv6 address or junk after the closing bracket fails.
TEST(SplitHostPort, Forms) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1:51820", true, "192.0.2.1", "51820"},
      {"vpn.example.com:443", true, "vpn.example.com", "443"},
      {"[2001:db8::1]:51820", true, "2001:db8::1", "51820"},
      {"host:", true, "host", ""},
      {"192.0.2.1", false, "", ""},
      {"2001:db8::1", false, "", ""},
      {"[2001:db8::1]", false, "", ""},
      {"[::1]x", false, "", ""},
  };
  for (const Case& c : cases) {
    Result<HostPort> r = SplitHostPort(c.in);
    // ASSERT ends the test on a mismatched outcome, so r-> is dereferenced only when the parse
    // succeeded.
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

}  // namespace
}  // namespace orvane::base
