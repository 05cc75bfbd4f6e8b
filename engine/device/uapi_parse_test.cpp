// The configuration protocol's set text without a device: each key's
// operation and its exact error, the blocks, the line reader, and the
// whole-text check, which must refuse what a fresh device refuses with the
// same error.

#include "engine/device/uapi_parse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/ipc_error.h"
#include "engine/device/device.h"
#include "engine/device/device_test_util.h"
#include "testing/manual_clock.h"
#include "testing/memory_bind.h"

namespace orvane::device::uapi {
namespace {

// 64 hex digits, the length every key line in these tests needs.
const std::string kKey(64, 'a');

struct ParseCase {
  std::string line;
  Key key;
  // An empty text means the line is accepted. Otherwise it is the full error text, with -22 for
  // invalid values and -71 for malformed lines.
  std::string err;  // empty: accepted
  // Set when a public_key line is parsed first, so the case is read as a peer key.
  bool inPeer = false;
};

// Each case runs on its own parser, so the block it reads in depends only on inPeer.
TEST(SetParserTest, EachKeyGivesItsOperationOrItsError) {
  const std::vector<ParseCase> cases = {
      {"private_key=" + kKey, Key::PrivateKey, ""},
      {"private_key=" + std::string(64, '0'), Key::PrivateKey, ""},
      {"private_key=abc", Key::PrivateKey, "IPC error -22: failed to set private_key: encoding/hex: odd length hex string"},
      {"private_key=" + std::string(62, 'a'), Key::PrivateKey,
       "IPC error -22: failed to set private_key: hex string does not fit the slice"},
      {"listen_port=65535", Key::ListenPort, ""},
      {"listen_port=65536", Key::ListenPort,
       "IPC error -22: failed to parse listen_port: strconv.ParseUint: parsing \"65536\": value out of range"},
      {"listen_port=-1", Key::ListenPort,
       "IPC error -22: failed to parse listen_port: strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"fwmark=4294967295", Key::Fwmark, ""},
      {"fwmark=4294967296", Key::Fwmark,
       "IPC error -22: invalid fwmark: strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"replace_peers=true", Key::ReplacePeers, ""},
      {"replace_peers=false", Key::ReplacePeers,
       "IPC error -22: failed to set replace_peers, invalid value: false"},
      {"jc=-3", Key::JunkValue, ""},
      {"jmax=x", Key::JunkValue,
       "IPC error -22: parse junk_packet_max_size strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"s2=9223372036854775808", Key::JunkValue,
       "IPC error -22: parse response_packet_junk_size strconv.ParseInt: parsing \"9223372036854775808\": value "
       "out of range"},
      {"h4=4294967295", Key::MagicHeader, ""},
      {"h1=-1", Key::MagicHeader,
       "IPC error -22: parse init_packet_magic_header strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"i5=<b 0x01>", Key::TagJunk, ""},
      {"j3=", Key::TagJunk, ""},
      {"i6=<b 0x01>", Key::None, "IPC error -22: invalid UAPI device key: i6"},
      {"itime=-5", Key::ITime, ""},
      {"itime=1.5", Key::ITime, "IPC error -22: parse itime strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"no equals sign", Key::None, "IPC error -71: failed to parse line \"no equals sign\""},
      {"=1", Key::None, "IPC error -22: invalid UAPI device key: "},
      {"endpoint=1.2.3.4:5", Key::None, "IPC error -22: invalid UAPI device key: endpoint"},
      {"public_key=" + kKey, Key::PublicKey, ""},
      {"public_key=zz", Key::PublicKey,
       "IPC error -22: failed to get peer by public key: encoding/hex: invalid byte: U+007A 'z'"},
      // A peer's block.
      {"public_key=" + kKey, Key::PublicKey, "", true},
      {"update_only=true", Key::UpdateOnly, "", true},
      {"update_only=1", Key::UpdateOnly, "IPC error -22: failed to set update only, invalid value: 1", true},
      {"remove=true", Key::Remove, "", true},
      {"remove=", Key::Remove, "IPC error -22: failed to set remove, invalid value: ", true},
      {"preshared_key=" + kKey, Key::PresharedKey, "", true},
      {"preshared_key=a", Key::PresharedKey,
       "IPC error -22: failed to set preshared key: encoding/hex: odd length hex string", true},
      // Parsed by the device's transport.
      {"endpoint=not an endpoint", Key::Endpoint, "", true},
      {"persistent_keepalive_interval=65535", Key::PersistentKeepaliveInterval, "", true},
      {"persistent_keepalive_interval=65536", Key::PersistentKeepaliveInterval,
       "IPC error -22: failed to set persistent keepalive interval: strconv.ParseUint: parsing \"65536\": value "
       "out of range",
       true},
      {"replace_allowed_ips=true", Key::ReplaceAllowedIPs, "", true},
      {"replace_allowed_ips=yes", Key::ReplaceAllowedIPs,
       "IPC error -22: failed to replace allowedips, invalid value: yes", true},
      {"allowed_ip=fd00::/8", Key::AllowedIP, "", true},
      {"allowed_ip=10.0.0.0/33", Key::AllowedIP,
       "IPC error -22: failed to set allowed ip: ParsePrefix(\"10.0.0.0/33\"): bad bits after slash: \"33\"", true},
      {"protocol_version=1", Key::ProtocolVersion, "", true},
      {"protocol_version=2", Key::ProtocolVersion, "IPC error -22: invalid protocol version: 2", true},
      {"listen_port=1", Key::None, "IPC error -22: invalid UAPI peer key: listen_port", true},
      {"jc=1", Key::None, "IPC error -22: invalid UAPI peer key: jc", true},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.line);
    SetParser parser;
    if (c.inPeer) {
      // The priming public_key uses 'b' digits and must itself be accepted.
      ASSERT_TRUE(parser.Next("public_key=" + std::string(64, 'b')).op.ok());
    }
    const Line got = parser.Next(c.line);
    // The key is checked on refused lines too, since a refusal still names its key.
    EXPECT_EQ(got.key, c.key);
    if (c.err.empty()) {
      ASSERT_TRUE(got.op.ok()) << got.op.error().Text();
      // Key follows the operations' order, None first.
      EXPECT_EQ(static_cast<size_t>(got.key), got.op->index() + 1);
    } else {
      ASSERT_FALSE(got.op.ok());
      // Whole text compared, including the strconv wording and the IPC number.
      EXPECT_EQ(got.op.error().Text(), c.err);
    }
  }
}

// One parser runs through all the device keys. The public_key line then switches it, so every
// later line is a peer key.
TEST(SetParserTest, OperationsCarryTheirValues) {
  SetParser parser;
  Line l = parser.Next("private_key=" + std::string(64, 'f'));
  ASSERT_TRUE(l.op.ok());
  // Clamped like every private key.
  EXPECT_EQ(std::get<PrivateKey>(*l.op).key.bytes[0], 0xf8);
  // 0xff in the last byte loses its top bit, giving 0x7f.
  EXPECT_EQ(std::get<PrivateKey>(*l.op).key.bytes[31], 0x7f);
  EXPECT_EQ(std::get<ListenPort>(*parser.Next("listen_port=51820").op).port, 51820);
  EXPECT_EQ(std::get<Fwmark>(*parser.Next("fwmark=4294967295").op).mark, 4294967295u);
  const JunkValue jmin = std::get<JunkValue>(*parser.Next("jmin=-7").op);
  EXPECT_EQ(jmin.name, "junk_packet_min_size");
  EXPECT_EQ(jmin.field, &tavik::tavikSecCfgType::JunkPacketMinSize);
  EXPECT_EQ(jmin.value, -7);
  const MagicHeader h3 = std::get<MagicHeader>(*parser.Next("h3=77").op);
  EXPECT_EQ(h3.field, &tavik::tavikSecCfgType::UnderloadPacketMagicHeader);
  EXPECT_EQ(h3.value, 77u);
  // A controlled tag: special is false, and the test expects a packet size of 2 for this
  // expression.
  const TagJunk j2 = std::get<TagJunk>(*parser.Next("j2=<b 0xaabb>").op);
  EXPECT_EQ(j2.key, "j2");
  EXPECT_FALSE(j2.special);
  ASSERT_TRUE(j2.generator);
  EXPECT_EQ(j2.generator->packetSize, 2);
  // An empty tag value is accepted but carries no generator.
  EXPECT_FALSE(std::get<TagJunk>(*parser.Next("i1=").op).generator);
  EXPECT_EQ(std::get<ITime>(*parser.Next("itime=60").op).timeout, std::chrono::seconds(60));

  // Digit pairs "11" decode to 0x11 unchanged, so public keys get no clamping. The preshared key
  // below gives 0x22 the same way.
  EXPECT_EQ(std::get<PublicKey>(*parser.Next("public_key=" + std::string(64, '1')).op).key.bytes[5], 0x11);
  EXPECT_EQ(std::get<PresharedKey>(*parser.Next("preshared_key=" + std::string(64, '2')).op).key.bytes[9], 0x22);
  EXPECT_EQ(std::get<Endpoint>(*parser.Next("endpoint=[::1]:7").op).text, "[::1]:7");
  EXPECT_EQ(std::get<PersistentKeepaliveInterval>(*parser.Next("persistent_keepalive_interval=25").op).seconds,
            25);
  EXPECT_EQ(std::get<AllowedIP>(*parser.Next("allowed_ip=10.1.0.0/16").op).prefix.String(), "10.1.0.0/16");
}

// Only operations with an AddToPass overload reach the pass. The rest, like a parser's own output
// for port keys, are skipped.
TEST(SetParserTest, APassCollectsTheObfuscationKeys) {
  SetParser parser;
  tavik::Protocol pass;
  // "i1=" is empty, so only i2 ends up among the special generators.
  for (const char* text : {"jc=3", "h2=99", "i2=<b 0x01>", "i1=", "j1=<b 0x02>", "itime=9"}) {
    Line l = parser.Next(text);
    ASSERT_TRUE(l.op.ok()) << text;
    std::visit(
        [&pass](auto& op) {
          // The requires-expression compiles the call only for types with a matching overload.
          if constexpr (requires { AddToPass(pass, op); }) AddToPass(pass, op);
        },
        *l.op);
  }
  EXPECT_TRUE(pass.TavikSecCfg.IsSet);
  EXPECT_EQ(pass.TavikSecCfg.JunkPacketCount, 3);
  EXPECT_EQ(pass.TavikSecCfg.ResponsePacketMagicHeader, 99u);
  EXPECT_TRUE(pass.HandshakeHandler.IsSet);
  // One special generator (i2) and one controlled one (j1). The empty i1 added none.
  ASSERT_EQ(pass.HandshakeHandler.SpecialJunk.tagGenerators.size(), 1u);
  EXPECT_EQ(pass.HandshakeHandler.SpecialJunk.tagGenerators[0].name, "i2");
  EXPECT_EQ(pass.HandshakeHandler.ControlledJunk.tagGenerators.size(), 1u);
  EXPECT_EQ(pass.HandshakeHandler.ITimeout, std::chrono::seconds(9));
}

TEST(SetLineReaderTest, LinesEndAtLineFeedsAndStopWhereTheTransactionEnds) {
  // The first line ends in "\r\n" and must come back as "a=1". The empty line after "b=2" ends the
  // loop.
  std::istringstream in("a=1\r\nb=2\n\nc=3");
  SetLineReader reader(in);
  crypto::SecretText line;
  std::vector<std::string> got;
  // Stops on an error, the end of the input, or an empty line, as SetLines does.
  for (base::Result<bool> r = reader.Next(line); r.ok() && *r && !line.empty(); r = reader.Next(line)) {
    got.push_back(std::string(line.View()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a=1", "b=2"}));
  std::string rest;
  // The reader left the stream just after the empty line, so the untouched rest is "c=3".
  std::getline(in, rest);
  EXPECT_EQ(rest, "c=3");

  std::istringstream last("d=4");
  SetLineReader lastReader(last);
  ASSERT_TRUE(*lastReader.Next(line));
  EXPECT_EQ(line.View(), "d=4");
  // After a last line with no line feed, the next call reports the end of the input.
  EXPECT_FALSE(*lastReader.Next(line));

  // 65535 bytes is the longest line allowed. One byte more is refused.
  std::istringstream big(std::string(65535, 'x') + "\n" + std::string(65536, 'y') + "\n");
  SetLineReader bigReader(big);
  ASSERT_TRUE(*bigReader.Next(line));
  EXPECT_EQ(line.View().size(), 65535u);
  const base::Result<bool> tooLong = bigReader.Next(line);
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().Text(), "token too long");
}

// Each text is refused by the check exactly as by a fresh device.
TEST(CheckSetTest, RefusesWhatAFreshDeviceRefusesWithItsError) {
  // Opens a peer block, so the lines after it are read as peer keys.
  const std::string peer = "public_key=" + std::string(64, 'b') + "\n";
  struct Case {
    std::string text;
    // An empty text means accepted. A trailing "..." compares only the part before it.
    std::string err;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"private_key=" + kKey + "\nlisten_port=0\njc=4\njmin=40\njmax=70\ns1=15\ns2=18\nh1=5\nh2=6\nh3=7\nh4=8\n" +
           peer + "endpoint=10.0.0.1:51820\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=25\n",
       ""},
      {"private_key=" + std::string(62, 'a') + "\n",
       "IPC error -22: failed to set private_key: hex string does not fit the slice"},
      {peer + "endpoint=vpn.example:51820\n",
       "IPC error -22: failed to set endpoint vpn.example:51820: ParseAddrPort(\"vpn.example:51820\"): "
       "ParseAddr(\"vpn.example\"): unexpected character"},
      {peer + "remove=true\nendpoint=1.2.3.4\n",
       "IPC error -22: failed to set endpoint 1.2.3.4: ParseAddrPort(\"1.2.3.4\"): missing port"},
      {peer + "allowed_ip=10.0.0.0/8\nallowed_ip=10.0.0.1\n",
       "IPC error -22: failed to set allowed ip: ParsePrefix(\"10.0.0.1\"): no '/'"},
      {"s1=1868\ns2=1\n",
       "IPC error -22: init header size(148) + junkSize:1868; should be smaller than maxSegmentSize: 2016"},
      {"jc=2\njmin=30\njmax=20\nh1=1\nh2=5\nh3=5\n",
       "IPC error -22: maxSize: 20; should be greater than minSize: 30\n"
       "IPC error -22: magic headers should differ; got: init:1; recv:5; unde:5; tran:4"},
      {"i2=<b 0x01>\n", "IPC error -22: handshake handler validate: ..."},
      // A refused line ends the transaction before its obfuscation pass.
      {"s1=1868\nfwmark=x\n",
       "IPC error -22: invalid fwmark: strconv.ParseUint: parsing \"x\": invalid syntax"},
      // What follows the transaction's empty line is not read.
      {"jc=1\n\nfwmark=x\n", ""},
      {std::string(65536, 'k') + "\n", "IPC error -5: failed to read input: token too long"},
  };
  // Shared by every case. Each case builds its own bind and fresh device below.
  orvane::testing::ManualClock clock;
  orvane::testing::MemoryNetwork network;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 200));
    // A bind separate from the device's, used only to parse endpoints.
    orvane::testing::MemoryBind bind(network, *base::Addr::Parse("10.0.0.9"));
    const base::Error checked = CheckSet(c.text, bind);
    TestDevice fresh(network, "10.0.0.1", clock);
    const base::Error applied = fresh.device->IpcSet(c.text);
    // The check and a real set of the same text must give the same error text, empty included.
    EXPECT_EQ(checked.Text(), applied.Text());
    // Cases ending in "..." compare only the start of the error.
    if (c.err.ends_with("...")) {
      EXPECT_TRUE(checked.Text().starts_with(c.err.substr(0, c.err.size() - 3))) << checked.Text();
    } else {
      EXPECT_EQ(checked.Text(), c.err);
    }
  }
}

// Only a running device can refuse these; the text is fine.
TEST(CheckSetTest, LeavesTheDevicesOwnRefusalsToIt) {
  orvane::testing::MemoryNetwork network;
  orvane::testing::MemoryBind bind(network, *base::Addr::Parse("10.0.0.9"));
  // A port, a mark and a peer removal pass the text check, because only the device's own state can
  // refuse them.
  EXPECT_FALSE(CheckSet("listen_port=1\nfwmark=1\npublic_key=" + kKey + "\nremove=true\n", bind));
}

}  // namespace
}  // namespace orvane::device::uapi
