/*
 * Tests the INI conversion: telling the INI form apart, reading INI into protocol text with each
 * value form, error texts naming the line and key, writing INI from a device report, refusing
 * reports the INI form cannot carry, and a round trip through two test devices. Most tests are
 * tables of input and expected result checked in a loop. The B and H constants are the same keys
 * in the two spellings, so the expected outputs can be written out literally.
 */
#include "apps/engine/ini_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/device/device_test_util.h"
#include "testing/manual_clock.h"

namespace orvane::engine {
namespace {

// Three keys in both spellings.
const std::string B1 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// The hex spelling IniToUapi must produce from B1, as the first reading case expects.
const std::string H1 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string B2 = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
const std::string H2 = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
const std::string B3 = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";
const std::string H3 = "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f";

// A byte order mark, CRLF, a blank-only line, a comment and a lower-case header do not stop the
// INI form from being seen; a protocol line first, even before a later "[Interface]", means not
// INI; empty or comment-only text has no deciding line and is not INI.
TEST(IniConfig, IsToldApartByItsFirstLine) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[Interface]\n", true},
      {"# a server\n\n   [Peer]\nPublicKey = x\n", true},
      {"\xef\xbb\xbf[Interface]\n", true},
      {" \t\r\n#x\r\n[interface]\r\n", true},
      {"private_key=" + H1 + "\n", false},
      {"# comment\nlisten_port=1\n[Interface]\n", false},
      {"", false},
      {"# only a comment\n", false},
  };
  for (const auto& [text, ini] : cases) {
    EXPECT_EQ(IsIni(text), ini) << text;
  }
}

TEST(IniConfig, ReadsWhatPeopleWrite) {
  struct Case {
    const char* name;
    std::string ini;
    std::string uapi;
  };
  // In order: a full configuration, with "#" kept inside I2, two AllowedIPs lines accumulating and
  // FwMark 0x20 sent as 32; loose spelling, with the late PublicKey emitted first, "off" becoming
  // 0 and empty prefix pieces dropped; peers before the interface, which still comes out first,
  // and an empty AllowedIPs emitting nothing; normalised numbers including the smallest 64-bit
  // value; upper-case hex; an empty tag passed on; bare sections with a last line lacking "\n".
  const std::vector<Case> cases = {
      {"a server with obfuscation and a peer",
       "# server\n"
       "[Interface]\n"
       "PrivateKey = " + B1 + "\n"
       "ListenPort = 51820\n"
       "FwMark = 0x20\n"
       "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 17\nS2 = 23\n"
       "H1 = 1173450102\nH2 = 2147483651\nH3 = 305419896\nH4 = 3735928559\n"
       "I2 = <b 0xc0ffee> # between tags: <r 4>\n"
       "I1 = <c><t>\n"
       "J1 = <r 10>\n"
       "Itime = 60\n"
       "\n"
       "[Peer]\n"
       "PublicKey = " + B2 + "\n"
       "PresharedKey = " + B3 + "\n"
       "AllowedIPs = 10.0.0.2/32, fd00::2/128\n"
       "AllowedIPs = 10.1.0.0/16\n"
       "Endpoint = 192.0.2.1:51820\n"
       "PersistentKeepalive = 25\n",
       "private_key=" + H1 + "\nlisten_port=51820\nfwmark=32\n"
       "jc=4\njmin=40\njmax=70\ns1=17\ns2=23\nh1=1173450102\nh2=2147483651\nh3=305419896\nh4=3735928559\n"
       "i2=<b 0xc0ffee> # between tags: <r 4>\ni1=<c><t>\nj1=<r 10>\nitime=60\n"
       "public_key=" + H2 + "\npreshared_key=" + H3 + "\n"
       "allowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\nallowed_ip=10.1.0.0/16\n"
       "endpoint=192.0.2.1:51820\npersistent_keepalive_interval=25\n"},
      {"any letter case, comments, blanks, CRLF, a byte order mark; the public key written last",
       "\xef\xbb\xbf# c\r\n[interface]\r\n  privatekey=" + B1 + "  # mine\r\n\r\n[ PEER ] # first\r\n"
       "endpoint=[2001:db8::1]:51820\r\npersistentkeepalive = off\r\nallowedips = , 10.0.0.0/8,,\r\n"
       "PUBLICKEY\t=\t" + B2 + "\r\n",
       "private_key=" + H1 + "\npublic_key=" + H2 + "\nendpoint=[2001:db8::1]:51820\n"
       "persistent_keepalive_interval=0\nallowed_ip=10.0.0.0/8\n"},
      {"the interface after its peers, two peers",
       "[Peer]\nPublicKey = " + B2 + "\n[Peer]\nPublicKey = " + B3 + "\nAllowedIPs =\n[Interface]\nListenPort = 0\n",
       "listen_port=0\npublic_key=" + H2 + "\npublic_key=" + H3 + "\n"},
      {"FwMark and numbers in every form",
       "[Interface]\nFwMark = off\nJc = +3\nS1 = -0\nItime = -9223372036854775808\nH4 = 4294967295\n",
       "fwmark=0\njc=3\ns1=0\nitime=-9223372036854775808\nh4=4294967295\n"},
      {"FwMark in hex, upper case", "[Interface]\nFwMark = 0XFFFFFFFF\n", "fwmark=4294967295\n"},
      {"an empty tag changes nothing, as in the protocol", "[Interface]\nI1 =\n", "i1=\n"},
      {"sections only", "[Interface]\n[Peer]\nPublicKey=" + B2, "public_key=" + H2 + "\n"},
  };
  // Each case runs under its name, so a failure reports which one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = IniToUapi(c.ini);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->View(), c.uapi);
  }
}

TEST(IniConfig, ErrorsNameTheLineAndTheKeyButNeverAKeysValue) {
  const std::string peer = "[Peer]\nPublicKey = " + B2 + "\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[Interface]\nPrivateKey = " + B1.substr(0, 43) + "\n", "line 2: PrivateKey: not a base-64 key of 32 bytes"},
      {"[Interface]\nPrivateKey = " + H1 + "\n", "line 2: PrivateKey: not a base-64 key of 32 bytes"},
      {"[Peer]\nPublicKey = " + B2 + "\nPresharedKey = " + B3 + "x\n",
       "line 3: PresharedKey: not a base-64 key of 32 bytes"},
      {"ListenPort = 1\n[Interface]\n", "line 1: \"ListenPort\" is outside a section"},
      {"[Interface]\nAddress = 10.0.0.1/24\n", "line 2: \"Address\" is not a key of [Interface]"},
      {"[Interface]\n\n[Peer]\nListenPort = 1\n", "line 4: \"ListenPort\" is not a key of [Peer]"},
      {"[Interfaces]\n", "line 1: unknown section [Interfaces]; there are [Interface] and [Peer]"},
      {"[Interface\n", "line 1: a section header ends with \"]\""},
      {"[Interface]\nListenPort 51820\n", "line 2: not KEY = VALUE"},
      {"[Interface]\nListenPort = 1\n# x\nlistenport = 2\n", "line 4: ListenPort: given twice (first on line 2)"},
      {"[Interface]\nI1 = <c>\n[Interface]\nI1 = <t>\n", "line 4: I1: given twice (first on line 2)"},
      {peer + "Endpoint = 192.0.2.1:1\nEndpoint = 192.0.2.1:2\n", "line 4: Endpoint: given twice (first on line 3)"},
      {"[Interface]\nListenPort = 65536\n", "line 2: ListenPort: \"65536\" is not a number from 0 to 65535"},
      {"[Interface]\nListenPort =\n", "line 2: ListenPort: \"\" is not a number from 0 to 65535"},
      {"[Interface]\nFwMark = 0x100000000\n",
       "line 2: FwMark: \"0x100000000\" is not a number from 0 to 4294967295 (decimal or 0x hex) or off"},
      {"[Interface]\nFwMark = 0x\n",
       "line 2: FwMark: \"0x\" is not a number from 0 to 4294967295 (decimal or 0x hex) or off"},
      {"[Interface]\nJc = four\n", "line 2: Jc: \"four\" is not a signed 64-bit decimal number"},
      {"[Interface]\nJmax = 9223372036854775808\n",
       "line 2: Jmax: \"9223372036854775808\" is not a signed 64-bit decimal number"},
      {"[Interface]\nH1 = -1\n", "line 2: H1: \"-1\" is not a number from 0 to 4294967295"},
      {"[Interface]\nH2 = 4294967296\n", "line 2: H2: \"4294967296\" is not a number from 0 to 4294967295"},
      {"[Interface]\nI1 = <x>\n", "line 2: I1: invalid tag: x"},
      {"[Interface]\nJ3 = <r 1001>\n", "line 2: J3: gen: random packet size must be less than 1000"},
      {peer + "Endpoint = vpn.example.com:51820\n",
       "line 3: Endpoint: \"vpn.example.com:51820\" is not ADDRESS:PORT (an IPv6 address in brackets; host names "
       "are not looked up)"},
      {peer + "AllowedIPs = 10.0.0.0/8, 10.0.0.1\n",
       "line 3: AllowedIPs: \"10.0.0.1\" is not an address prefix (ADDRESS/BITS)"},
      {peer + "PersistentKeepalive = 70000\n",
       "line 3: PersistentKeepalive: \"70000\" is not a number from 0 to 65535 or off"},
      {"[Interface]\n[Peer]\nAllowedIPs = 10.0.0.0/8\n", "line 2: [Peer] without PublicKey"},
  };
  // Each case must fail with exactly the expected text.
  for (const auto& [ini, want] : cases) {
    auto got = IniToUapi(ini);
    ASSERT_FALSE(got.ok()) << ini;
    EXPECT_EQ(got.error().Text(), want) << ini;
  }
}

// The report interleaves state lines with configuration, has an all-zero preshared key and a zero
// keepalive in the first peer, and lists its peers out of key order. The expected INI prints the
// B2 peer first, omits that preshared key and keepalive, prints FwMark as 0x20 and joins the
// second peer's two prefixes on one line.
TEST(IniConfig, WritesWhatADeviceReports) {
  const std::string get =
      "private_key=" + H1 + "\nlisten_port=51820\nfwmark=32\njc=4\njmin=40\njmax=70\ns1=17\nh1=1173450102\n"
      "i2=<b 0xc0ffee>\ni1=<c>\nitime=60\n"
      "public_key=" + H3 + "\npreshared_key=" + std::string(64, '0') + "\nprotocol_version=1\n"
      "endpoint=[2001:db8::1]:51820\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\n"
      "rx_bytes=0\npersistent_keepalive_interval=0\nallowed_ip=fd00::/64\n"
      "public_key=" + H2 + "\npreshared_key=" + H3 + "\nprotocol_version=1\nlast_handshake_time_sec=1700000000\n"
      "last_handshake_time_nsec=5\ntx_bytes=100\nrx_bytes=200\npersistent_keepalive_interval=25\n"
      "allowed_ip=10.0.0.2/32\nallowed_ip=10.1.0.0/16\n";
  const std::string want =
      "[Interface]\nPrivateKey = " + B1 + "\nListenPort = 51820\nFwMark = 0x20\nJc = 4\nJmin = 40\nJmax = 70\n"
      "S1 = 17\nH1 = 1173450102\nI2 = <b 0xc0ffee>\nI1 = <c>\nItime = 60\n"
      "\n[Peer]\nPublicKey = " + B2 + "\nPresharedKey = " + B3 + "\nAllowedIPs = 10.0.0.2/32, 10.1.0.0/16\n"
      "PersistentKeepalive = 25\n"
      "\n[Peer]\nPublicKey = " + B3 + "\nAllowedIPs = fd00::/64\nEndpoint = [2001:db8::1]:51820\n";
  auto ini = UapiToIni(get);
  ASSERT_TRUE(ini.ok()) << ini.error().Text();
  EXPECT_EQ(ini->View(), want);

  // An empty report still yields the interface header alone.
  auto empty = UapiToIni("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->View(), "[Interface]\n");
}

// Refused: errno and protocol_version at interface level, an interface key after a peer has
// opened, allowed_ip before any public_key, a key that is not 64 hex digits, a tag with a leading
// blank, an unknown tag, a repeated key, an out-of-range port, a host name endpoint, and a line
// without "=".
TEST(IniConfig, RefusesToWriteWhatItCouldNotReadBack) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"errno=0\n", "line 1: \"errno\" is not a key the INI form carries"},
      {"protocol_version=1\n", "line 1: \"protocol_version\" is not a key the INI form carries"},
      {"public_key=" + H2 + "\nlisten_port=1\n", "line 2: listen_port: out of place"},
      {"allowed_ip=10.0.0.0/8\n", "line 1: allowed_ip: out of place"},
      {"private_key=xyz\n", "line 1: private_key: not a key of 64 hex digits"},
      {"i1= <c>\n", "line 1: i1: blanks around the value would be lost"},
      {"i1=<x>\n", "line 1: i1: invalid tag: x"},
      {"listen_port=1\nlisten_port=2\n", "line 2: listen_port: given twice"},
      {"listen_port=65536\n", "line 1: listen_port: \"65536\" is out of range"},
      {"public_key=" + H2 + "\nendpoint=host:1\n", "line 2: endpoint: \"host:1\" is not ADDRESS:PORT"},
      {"garbage\n", "line 1: not key=value"},
  };
  for (const auto& [get, want] : cases) {
    auto got = UapiToIni(get);
    ASSERT_FALSE(got.ok()) << get;
    EXPECT_EQ(got.error().Text(), want) << get;
  }
}

// The lines of a device's report that are configuration, sorted.
std::vector<std::string> configLines(std::string_view get) {
  std::vector<std::string> out;
  for (size_t at = 0; at < get.size();) {
    // find gives npos for a last line without "\n"; min clamps it, and the next "at" then passes
    // the end and stops the loop.
    const size_t end = std::min(get.find('\n', at), get.size());
    const std::string line(get.substr(at, end - at));
    at = end + 1;
    // The key is the text before the first "=", or the whole line when there is none.
    const std::string key = line.substr(0, line.find('='));
    if (key != "last_handshake_time_sec" && key != "last_handshake_time_nsec" && key != "tx_bytes" &&
        key != "rx_bytes") {
      out.push_back(line);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Device a is set up by protocol text, including tags with blanks inside; its report becomes INI,
// which must show FwMark in hex and the tags unchanged. That INI is read back and applied to a
// fresh device b, whose configuration lines must equal a's and whose INI must equal a's, checking
// the inverse property end to end.
TEST(IniConfig, ADevicesConfigurationComesBackWhole) {
  orvane::testing::ManualClock clock;
  orvane::testing::MemoryNetwork network;
  device::TestDevice a(network, "10.0.0.1", clock);
  ASSERT_FALSE(a.device->IpcSet(
      "listen_port=51820\nfwmark=7\njc=4\njmin=40\njmax=70\ns1=17\ns2=23\n"
      "h1=1173450102\nh2=2147483651\nh3=305419896\nh4=3735928559\n"
      "i2=<b 0xc0ffee><r 8>\ni1=<c> <t>\nj1=<r 10>\nitime=60\n"
      "public_key=" + H2 + "\npreshared_key=" + H3 + "\nendpoint=10.0.0.9:51820\npersistent_keepalive_interval=25\n"
      "allowed_ip=10.5.0.0/16\nallowed_ip=fd00::/64\n"
      "public_key=" + H3 + "\nallowed_ip=10.6.0.1/32\n"));
  auto get = a.device->IpcGet();
  ASSERT_TRUE(get.ok());
  auto ini = UapiToIni(*get);
  ASSERT_TRUE(ini.ok()) << ini.error().Text();
  for (const char* line : {"ListenPort = 51820\n", "FwMark = 0x7\n", "Jc = 4\n", "S2 = 23\n", "H4 = 3735928559\n",
                           "I2 = <b 0xc0ffee><r 8>\n", "I1 = <c> <t>\n", "J1 = <r 10>\n", "Itime = 60\n"}) {
    EXPECT_NE(ini->View().find(line), std::string_view::npos) << line;
  }

  auto uapi = IniToUapi(ini->View());
  ASSERT_TRUE(uapi.ok()) << uapi.error().Text();
  device::TestDevice b(network, "10.0.0.2", clock);
  // IpcSet must report no error for the converted text.
  ASSERT_FALSE(b.device->IpcSet(uapi->View()));
  auto getB = b.device->IpcGet();
  ASSERT_TRUE(getB.ok());
  EXPECT_EQ(configLines(*getB), configLines(*get));
  auto iniB = UapiToIni(*getB);
  ASSERT_TRUE(iniB.ok());
  EXPECT_EQ(iniB->View(), ini->View());
}

}  // namespace
}  // namespace orvane::engine
