// The configuration protocol: each key accepted and refused with its exact
// error, the transaction rules, the exact output, and two devices brought to
// a handshake by configuration text alone.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/ipc_error.h"
#include "engine/base/netip.h"
#include "engine/conn/socket.h"
#include "engine/conn/std_net_bind.h"
#include "engine/device/device.h"
#include "engine/device/device_test_access.h"
#include "engine/device/device_test_util.h"
#include "testing/manual_clock.h"

namespace orvane::device {
namespace {

// Sixty-four hex digits, used throughout as the public key of a peer the device does not own.
const std::string kPeerKey(64, 'a');
// A well-formed 64-hex-digit preshared key, reused by every block that sets one so the dumps can
// be compared against it.
const std::string kPsk = "0101010101010101010101010101010101010101010101010101010101010101";

// Returns the numeric code of the IPCError inside err, or 0 when err holds none, so a check
// against any real code fails instead of dereferencing null.
int64_t codeOf(const base::Error& err) {
  const auto* ipc = err.As<base::IPCError>();
  return ipc == nullptr ? 0 : ipc->code;
}

// Each test starts with one fresh device a at 10.0.0.1. clock and network are declared before a,
// so a is destroyed while both still exist.
class UapiTest : public ::testing::Test {
 protected:
  void SetUp() override { a = std::make_unique<TestDevice>(network, "10.0.0.1", clock); }

  // Returns the device's configuration dump. A failed read is recorded as a test failure and
  // yields an empty string, so the caller's own comparison also fails and shows the full expected
  // text.
  std::string get(TestDevice& d) {
    auto text = d.device->IpcGet();
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : "";
  }

  orvane::testing::ManualClock clock;
  orvane::testing::MemoryNetwork network;
  std::unique_ptr<TestDevice> a;
};

// One transaction body for runCases, and what the device must answer to it.
struct KeyCase {
  std::string text;
  // Empty: accepted. Otherwise the error text must start with it.
  std::string errPrefix;
  // Every refusal in these tables uses this code except the line without '=', which is a protocol
  // error.
  int64_t code = base::IpcErrorInvalid;
};

// Sends each case as a separate IpcSet after head, so a case sees only what earlier accepted cases
// applied. A refusal must start with 'IPC error <code>: ' and then errPrefix. For code -22 and
// Jc=4 that is 'IPC error -22: invalid UAPI device key: Jc', the same text ErrorsAreLoggedOnce
// finds in the log.
void runCases(Device& device, const std::string& head, const std::vector<KeyCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The trailing newline ends the last line; head, when not empty, ends in its own newline.
    const base::Error err = device.IpcSet(head + c.text + "\n");
    if (c.errPrefix.empty()) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    // ASSERT returns from runCases, so a missing error skips the remaining cases rather than
    // reading the text of a non-error.
    ASSERT_TRUE(err);
    EXPECT_EQ(codeOf(err), c.code);
    const std::string want = "IPC error " + std::to_string(c.code) + ": " + c.errPrefix;
    // Only the prefix is compared, since for many cases the text after it, from the value parser,
    // is not pinned.
    EXPECT_EQ(err.Text().substr(0, want.size()), want) << err.Text();
  }
}

// Every device-level key in turn, with no peer block open.
TEST_F(UapiTest, DeviceKeys) {
  // The bounds follow the field widths. listen_port is unsigned 16-bit: 65535 fits and 65536 is
  // out of range. fwmark is unsigned 32-bit: 4294967295 fits and 4294967296 does not. s2 and itime
  // are signed 64-bit: -9223372036854775808 fits and 9223372036854775808 does not. A value with
  // stray characters, such as 70000x, is a syntax error even when its digits would overflow. Keys
  // are case-sensitive, and neither keys nor values are trimmed, so 'Jc', 'jc ' and ' 4' are all
  // refused.
  const std::vector<KeyCase> cases = {
      {"private_key=" + std::string(64, '0'), ""},
      {"private_key=" + std::string(64, '1'), ""},
      {"private_key=123", "failed to set private_key: "},
      {"listen_port=51820", ""},
      {"listen_port=65536", "failed to parse listen_port: strconv.ParseUint: parsing \"65536\": value out of range"},
      {"listen_port=-1", "failed to parse listen_port: strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"listen_port=70000x", "failed to parse listen_port: strconv.ParseUint: parsing \"70000x\": invalid syntax"},
      {"fwmark=4294967295", ""},
      {"fwmark=0", ""},
      {"fwmark=4294967296", "invalid fwmark: strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"replace_peers=true", ""},
      {"replace_peers=false", "failed to set replace_peers, invalid value: false"},
      {"jc=4\njmin=40\njmax=70", ""},
      {"jc=x", "parse junk_packet_count strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"jmin=", "parse junk_packet_min_size "},
      {"jmax=1.5", "parse junk_packet_max_size "},
      {"s1=+", "parse init_packet_junk_size "},
      {"s2=9223372036854775808",
       "parse response_packet_junk_size strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"s2=99999999999999999999x",
       "parse response_packet_junk_size strconv.ParseInt: parsing \"99999999999999999999x\": invalid syntax"},
      {"h1=4294967296", "parse init_packet_magic_header "},
      {"h2=-2", "parse response_packet_magic_header "},
      {"h3=x", "parse underload_packet_magic_header "},
      {"h4= 4", "parse transport_packet_magic_header "},
      {"i1=<b 0x0102><r 4>", ""},
      {"i1=", ""},
      {"i2=<r x>", "invalid i2: "},
      {"j1=<b 0x01>", ""},
      {"j3=<nope>", "invalid j3: "},
      {"itime=-9223372036854775808", ""},
      {"itime=9223372036854775808", "parse itime strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"Jc=4", "invalid UAPI device key: Jc"},
      {"jc = 4", "invalid UAPI device key: jc "},
      {"i6=<b 0x01>", "invalid UAPI device key: i6"},
      {"no equals sign", "failed to parse line \"no equals sign\"", base::IpcErrorProtocol},
  };
  runCases(*a->device, "", cases);
}

// The refusal is written to the log at error level exactly once, with the same text the caller
// receives.
TEST_F(UapiTest, ErrorsAreLoggedOnce) {
  ASSERT_TRUE(a->device->IpcSet("Jc=4\n"));
  EXPECT_EQ(a->log.Count("E IPC error -22: invalid UAPI device key: Jc"), 1);
}

// Each case reopens the same peer through head, so the peer created by the first case is the one
// the last case, remove=true, takes away.
TEST_F(UapiTest, PeerKeys) {
  const std::string head = "public_key=" + kPeerKey + "\n";
  // The table checks these rules. persistent_keepalive_interval is 16-bit: 65535 fits and 65536 is
  // refused. allowed_ip needs a prefix length. Only protocol_version 1 is accepted. A device key
  // such as listen_port is refused once a peer block is open.
  const std::vector<KeyCase> cases = {
      {"update_only=true", ""},
      {"update_only=1", "failed to set update only, invalid value: 1"},
      {"remove=yes", "failed to set remove, invalid value: yes"},
      {"preshared_key=" + kPsk, ""},
      {"preshared_key=01", "failed to set preshared key: "},
      {"endpoint=10.0.0.2:51820", ""},
      {"endpoint=bogus", "failed to set endpoint bogus: "},
      {"persistent_keepalive_interval=65535", ""},
      {"persistent_keepalive_interval=65536", "failed to set persistent keepalive interval: "},
      {"replace_allowed_ips=true", ""},
      {"replace_allowed_ips=yes", "failed to replace allowedips, invalid value: yes"},
      {"allowed_ip=10.0.0.0/8", ""},
      {"allowed_ip=fd00::/64", ""},
      {"allowed_ip=10.0.0.1", "failed to set allowed ip: "},
      {"protocol_version=1", ""},
      {"protocol_version=2", "invalid protocol version: 2"},
      {"listen_port=1", "invalid UAPI peer key: listen_port"},
      {"remove=true", ""},
  };
  runCases(*a->device, head, cases);
  // A public_key that is not valid hex fails before any peer block opens.
  runCases(*a->device, "", {{"public_key=xyz", "failed to get peer by public key: "}});
}

// The refusal of replace_allowed_ips=yes still leaves its log line, and the peer opened by the
// block exists afterwards although the transaction failed.
TEST_F(UapiTest, ReplaceAllowedIpsLogsBeforeCheckingTheValue) {
  ASSERT_TRUE(a->device->IpcSet("public_key=" + kPeerKey + "\nreplace_allowed_ips=yes\n"));
  NoisePublicKey key;
  // FromHex reports success as a false error.
  ASSERT_FALSE(key.FromHex(kPeerKey));
  auto peer = a->device->LookupPeer(key);
  ASSERT_TRUE(peer);
  EXPECT_EQ(a->log.Count(peer->String() + " - UAPI: Removing all allowedips"), 1);
}

// Four more peer keys log their action before their value is parsed. An invalid value therefore
// still leaves exactly one line of the form '<peer> - UAPI: <action>' per key, since each action
// text differs.
TEST_F(UapiTest, PeerKeysThatLogBeforeCheckingTheirValue) {
  NoisePublicKey key;
  ASSERT_FALSE(key.FromHex(kPeerKey));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"preshared_key=x", "Updating preshared key"},
      {"endpoint=x", "Updating endpoint"},
      {"persistent_keepalive_interval=x", "Updating persistent keepalive interval"},
      {"allowed_ip=x", "Adding allowedip"},
  };
  for (const auto& [line, logged] : cases) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(a->device->IpcSet("public_key=" + kPeerKey + "\n" + line + "\n"));
    auto peer = a->device->LookupPeer(key);
    ASSERT_TRUE(peer);
    EXPECT_EQ(a->log.Count(peer->String() + " - UAPI: " + logged), 1);
  }
}

TEST_F(UapiTest, OutputMatchesTheFormatLineForLine) {
  // A fresh device reports only its private key.
  EXPECT_EQ(get(*a), "private_key=" + a->key.ToHex() + "\n");

  ASSERT_FALSE(a->device->IpcSet("private_key=" + std::string(64, '0') + "\nlisten_port=51820\nfwmark=7\n"
                                 "public_key=" + kPeerKey + "\npreshared_key=" + kPsk +
                                 "\nendpoint=10.0.0.2:51821\npersistent_keepalive_interval=25\n"
                                 "allowed_ip=10.1.0.0/16\nallowed_ip=fd00::/64\n"));
  // Device fields come first. Then, for each peer: public_key, preshared_key, protocol_version,
  // endpoint, and the handshake time split into seconds and nanoseconds (0 with no handshake yet).
  // After those come the byte counters, the keepalive interval, and the allowed IPs in the order
  // they were added.
  EXPECT_EQ(get(*a),
            "listen_port=51820\n"
            "fwmark=7\n"
            "public_key=" + kPeerKey + "\n"
            "preshared_key=" + kPsk + "\n"
            "protocol_version=1\n"
            "endpoint=10.0.0.2:51821\n"
            "last_handshake_time_sec=0\n"
            "last_handshake_time_nsec=0\n"
            "tx_bytes=0\n"
            "rx_bytes=0\n"
            "persistent_keepalive_interval=25\n"
            "allowed_ip=10.1.0.0/16\n"
            "allowed_ip=fd00::/64\n");

  // A second peer without a preshared key: all zeros.
  const std::string other(64, 'b');
  // replace_peers=true drops the first peer before this block opens the second, so only the new
  // one is listed.
  ASSERT_FALSE(a->device->IpcSet("replace_peers=true\npublic_key=" + other + "\n"));
  // A peer with no endpoint gets no endpoint line, and one with no allowed IPs gets no allowed_ip
  // lines, while the keepalive interval is printed even at 0.
  EXPECT_EQ(get(*a),
            "listen_port=51820\nfwmark=7\npublic_key=" + other + "\npreshared_key=" + std::string(64, '0') +
                "\nprotocol_version=1\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n");
}

// The junk and header keys given in one pass are applied together, after which isTavik holds.
TEST_F(UapiTest, ObfuscationKeysTakeEffectTogetherAndShowInOutput) {
  // Defaults of the controller: the default headers are not printed.
  ASSERT_FALSE(a->device->IpcSet(
      "private_key=" + std::string(64, '0') +
      "\njc=4\njmin=40\njmax=70\ns1=0\ns2=0\nh1=1\nh2=2\nh3=3\nh4=4\n"
      "i2=<b 0x02>\ni1=<b 0x0102><r 4>\nj1=<b 0x01>\nitime=120\n"));
  EXPECT_TRUE(DeviceTestAccess::isTavik(*a->device));
  // s1 and s2 at 0 and h1 to h4 at 1 to 4 print nothing, and i2 is listed ahead of i1, as it was
  // given.
  EXPECT_EQ(get(*a),
            "jc=4\njmin=40\njmax=70\n"
            "i2=<b 0x02>\ni1=<b 0x0102><r 4>\n"
            "j1=<b 0x01>\n"
            "itime=120\n");
}

TEST_F(UapiTest, OutputShowsWhatIsInForceAfterALaterPass) {
  ASSERT_FALSE(a->device->IpcSet("private_key=" + std::string(64, '0') +
                                 "\njc=2\nh1=100\nh2=200\nh3=300\nh4=400\ni1=<b 0x01>\nitime=9\n"));
  // jmax=1 is reported though the pass never set it: the dump shows the value in force, not the
  // text received.
  EXPECT_EQ(get(*a), "jc=2\njmax=1\nh1=100\nh2=200\nh3=300\nh4=400\ni1=<b 0x01>\nitime=9\n");
  // Default headers and no tag keys: the type values are 1 to 4 again and
  // the special junk is no longer sent, so neither is reported.
  ASSERT_FALSE(a->device->IpcSet("jc=2\nh1=1\nh2=2\nh3=3\nh4=4\n"));
  EXPECT_EQ(get(*a), "jc=2\njmax=1\n");
  // A refused value is not reported as if it were in force.
  ASSERT_TRUE(a->device->IpcSet("jc=2\njmin=100\njmax=50\n"));
  EXPECT_EQ(get(*a), "jc=2\njmax=1\n");
}

// The junk keys come before the failing line in both passes. Yet neither an unknown device key nor
// a bad public_key lets them apply.
TEST_F(UapiTest, FailedTransactionAppliesNoObfuscationKey) {
  ASSERT_TRUE(a->device->IpcSet("jc=4\njmin=40\njmax=70\nbogus=1\n"));
  EXPECT_FALSE(DeviceTestAccess::isTavik(*a->device));
  ASSERT_TRUE(a->device->IpcSet("jc=4\njmin=40\njmax=70\npublic_key=zz\n"));
  EXPECT_FALSE(DeviceTestAccess::isTavik(*a->device));
}

// An empty i1 is accepted with a verbose log line and leaves isTavik false.
TEST_F(UapiTest, EmptyInnerJunkKeyIsIgnored) {
  ASSERT_FALSE(a->device->IpcSet("i1=\n"));
  EXPECT_EQ(a->log.Count("V UAPI: received empty i1"), 1);
  EXPECT_FALSE(DeviceTestAccess::isTavik(*a->device));
}

TEST_F(UapiTest, EmptyLineEndsTheTransaction) {
  ASSERT_FALSE(a->device->IpcSet("listen_port=51820\n\nfwmark=1\n"));
  // CRLF line ends are accepted, as fwmark=2 in the dump shows. 'nonsense' after the blank line is
  // never parsed, so the pass succeeds.
  ASSERT_FALSE(a->device->IpcSet("fwmark=2\r\n\r\nnonsense\n"));
  const std::string out = get(*a);
  EXPECT_NE(out.find("listen_port=51820\nfwmark=2\n"), std::string::npos) << out;
}

// A block naming the device's own public key is accepted, but its allowed_ip and preshared_key
// change nothing: the dump is that of a fresh device.
TEST_F(UapiTest, OwnPublicKeySelectsADummyBlock) {
  ASSERT_FALSE(a->device->IpcSet("public_key=" + a->PublicKey().ToHex() +
                                 "\nallowed_ip=10.0.0.0/8\npreshared_key=" + kPsk + "\n"));
  EXPECT_EQ(get(*a), "private_key=" + a->key.ToHex() + "\n");
}

// Each pass is its own transaction; whether the peer exists is judged by a public_key line in the
// dump.
TEST_F(UapiTest, UpdateOnlyAndRemove) {
  // update_only drops a peer this block created...
  ASSERT_FALSE(a->device->IpcSet("public_key=" + kPeerKey + "\nupdate_only=true\nallowed_ip=10.0.0.0/8\n"));
  EXPECT_EQ(get(*a).find("public_key="), std::string::npos);
  // ...but keeps one that existed, and changes it.
  ASSERT_FALSE(a->device->IpcSet("public_key=" + kPeerKey + "\n"));
  ASSERT_FALSE(a->device->IpcSet("public_key=" + kPeerKey + "\nupdate_only=true\nallowed_ip=10.0.0.0/8\n"));
  EXPECT_NE(get(*a).find("allowed_ip=10.0.0.0/8\n"), std::string::npos);
  // remove takes it away; later lines of the block change nothing.
  ASSERT_FALSE(a->device->IpcSet("public_key=" + kPeerKey + "\nremove=true\nallowed_ip=10.2.0.0/16\n"));
  EXPECT_EQ(get(*a).find("public_key="), std::string::npos);
}

// A 70000-character line fails the read itself with the I/O code -5, not a parse error, even
// though a valid line comes before it.
TEST_F(UapiTest, OverlongLineFailsTheRead) {
  const base::Error err = a->device->IpcSet("fwmark=1\nx=" + std::string(70000, 'y') + "\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(codeOf(err), base::IpcErrorIO);
  // rfind with position 0 is a starts-with check.
  EXPECT_EQ(err.Text().rfind("IPC error -5: failed to read input: ", 0), 0u) << err.Text();
}

// A stream already in a bad state makes IpcGetOperation return the I/O code.
TEST_F(UapiTest, WriteFailureIsAnIOError) {
  std::ostringstream w;
  w.setstate(std::ios::badbit);
  const base::Error err = a->device->IpcGetOperation(w);
  ASSERT_TRUE(err);
  EXPECT_EQ(codeOf(err), base::IpcErrorIO);
}

// Two devices configured only through the configuration text.
class UapiTwoDevicesTest : public UapiTest {
 protected:
  // Each device gets its key, a fixed port, the same junk settings and preshared key. It also gets
  // a peer block for the other, with the other's port as endpoint and the other's subnet as
  // allowed IPs. Both are configured before Up.
  void SetUp() override {
    UapiTest::SetUp();
    b = std::make_unique<TestDevice>(network, "10.0.0.2", clock);
    ASSERT_FALSE(a->device->IpcSet("private_key=" + ka.ToHex() + "\nlisten_port=51001\njc=3\njmin=10\njmax=20\n"
                                   "public_key=" + kb.publicKey().ToHex() + "\npreshared_key=" + kPsk +
                                   "\nendpoint=10.0.0.2:51002\nallowed_ip=192.168.2.0/24\n"));
    ASSERT_FALSE(b->device->IpcSet("private_key=" + kb.ToHex() + "\nlisten_port=51002\njc=3\njmin=10\njmax=20\n"
                                   "public_key=" + ka.publicKey().ToHex() + "\npreshared_key=" + kPsk +
                                   "\nendpoint=10.0.0.1:51001\nallowed_ip=192.168.1.0/24\n"));
    ASSERT_FALSE(a->device->Up());
    ASSERT_FALSE(b->device->Up());
  }

  // Fails the test if either device logged any line at error level, that is, one starting with 'E
  // '.
  void TearDown() override {
    for (auto* d : {a.get(), b.get()}) {
      for (const auto& line : d->log.Lines()) EXPECT_NE(line.rfind("E ", 0), 0u) << line;
    }
  }

  // Sends one packet from a's subnet to b's through a's tun; the first one needs the handshake,
  // and exactly one packet must come out of b's tun.
  void roundTrip(uint32_t id) {
    ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", id)));
    ASSERT_EQ(b->tun->TakeWritten(1).size(), 1u);
  }

  std::unique_ptr<TestDevice> b;
  // Generated by member initializers, before SetUp uses them.
  const NoisePrivateKey ka = testPrivateKey();
  const NoisePrivateKey kb = testPrivateKey();
};

// The clock never moves, so the handshake time is the clock's start in whole seconds with 0
// nanoseconds. The device lines appear in the order listen_port, jc, jmin, jmax.
TEST_F(UapiTwoDevicesTest, HandshakeAndDataAfterTextConfiguration) {
  roundTrip(1);
  const std::string out = get(*a);
  const std::string want = "last_handshake_time_sec=" + std::to_string(orvane::testing::ManualClock::StartUnixNanos / 1000000000) +
                           "\nlast_handshake_time_nsec=0\n";
  EXPECT_NE(out.find(want), std::string::npos) << out;
  EXPECT_NE(out.find("listen_port=51001\njc=3\njmin=10\njmax=20\n"), std::string::npos) << out;
}

// Fifty passes reconfigure a, each followed by a dump, while a second thread keeps sending. A
// single lost packet stops that thread and fails the test. The passes move a's jc and jmax away
// from b's values, and traffic must still get through.
TEST_F(UapiTwoDevicesTest, ConfigurationPassDuringLiveTraffic) {
  roundTrip(0);
  std::atomic<bool> stop{false};
  std::atomic<bool> lost{false};
  std::thread traffic([&] {
    for (uint32_t id = 1; !stop.load(); id++) {
      if (!a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", id)) || b->tun->TakeWritten(1).size() != 1) {
        lost.store(true);
        break;
      }
    }
  });
  const std::string pass = "jc=5\njmin=10\njmax=30\ni1=<b 0x0102><r 8>\nitime=60\npublic_key=" +
                           kb.publicKey().ToHex() + "\npersistent_keepalive_interval=0\nallowed_ip=192.168.2.0/24\n";
  for (int i = 0; i < 50; i++) {
    ASSERT_FALSE(a->device->IpcSet(pass));
    ASSERT_TRUE(a->device->IpcGet().ok());
  }
  stop.store(true);
  traffic.join();
  EXPECT_FALSE(lost.load());
}

// The clock stays still, so the keepalive b logs is the one sent when the block turning the
// interval on ends, not one from a timer.
TEST_F(UapiTwoDevicesTest, KeepaliveSwitchedOnIsSentAtTheEndOfTheBlock) {
  roundTrip(0);
  auto peerA = b->device->LookupPeer(ka.publicKey());
  ASSERT_TRUE(peerA);
  // Packets of one peer arrive in order, so nothing sent before the data
  // can still be on its way.
  const std::string line = peerA->String() + " - Receiving keepalive packet";
  // Counted after the round trip, so only the new keepalive raises it.
  const int before = b->log.Count(line);
  ASSERT_FALSE(a->device->IpcSet("public_key=" + kb.publicKey().ToHex() + "\npersistent_keepalive_interval=25\n"));
  EXPECT_TRUE(b->log.WaitFor(line, before + 1));
}

// A refused listen_port keeps the port in use: the reply is the error, and
// the device still answers and sends on the old port. Over the memory
// transport and over real sockets on the loopback.
struct TransportCase {
  std::string name;
  // Builds one side's bind: the memory variant binds the given address on the shared network, and
  // the socket variant ignores both arguments.
  std::function<std::shared_ptr<conn::Bind>(orvane::testing::MemoryNetwork&, const char* addr)> make;
  // Where the other device is reached; the memory transport has one
  // address per device.
  bool loopback;
  // The transport's own address-in-use error, which the refusal must wrap.
  base::Error inUse;
};
// Lets gtest print the parameter by its name.
void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }

class KeptListenPortTest : public ::testing::TestWithParam<TransportCase> {
 protected:
  // One device with its own tun, bind, log and key. log is declared first, so its Logger exists
  // when the constructor body creates the device, and device, declared last, is destroyed first.
  struct Side {
    Side(orvane::testing::MemoryNetwork& network, const TransportCase& c, const char* addr, base::Clock& clock)
        : tun(std::make_shared<orvane::testing::MemoryTun>()),
          bind(c.make(network, addr)),
          host(c.loopback ? "127.0.0.1" : addr) {
      device = NewDevice(tun, bind, log.Logger(), clock);
    }
    LogCapture log;
    std::shared_ptr<orvane::testing::MemoryTun> tun;
    std::shared_ptr<conn::Bind> bind;
    std::string host;
    NoisePrivateKey key = testPrivateKey();
    std::unique_ptr<Device> device;
  };

  void SetUp() override {
    a = std::make_unique<Side>(network, GetParam(), "10.0.0.1", clock);
    b = std::make_unique<Side>(network, GetParam(), "10.0.0.2", clock);
    for (Side* s : {a.get(), b.get()}) {
      // Only a private key is set, so Up picks the port, which is read back through ListenPort.
      ASSERT_FALSE(s->device->IpcSet("private_key=" + s->key.ToHex() + "\n"));
      ASSERT_FALSE(s->device->Up());
    }
    // A port of 0 after Up means no port is reported, and the test is skipped.
    if (b->device->ListenPort() == 0) GTEST_SKIP() << "no port to report without IPv6";
    peerWith(*a, *b, "192.168.2.0/24");
    peerWith(*b, *a, "192.168.1.0/24");
  }

  // Opens a peer block for other, with its endpoint at other's host and current port, and routes
  // allowed to it.
  void peerWith(Side& self, Side& other, const char* allowed) {
    ASSERT_FALSE(self.device->IpcSet("public_key=" + other.key.publicKey().ToHex() + "\nendpoint=" + other.host + ":" +
                                     std::to_string(other.device->ListenPort()) + "\nallowed_ip=" + allowed + "\n"));
  }

  // One packet each way.
  void roundTrip(uint32_t id) {
    ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", id)));
    ASSERT_EQ(b->tun->TakeWritten(1).size(), 1u);
    ASSERT_TRUE(b->tun->InjectPacket(ipv4("192.168.2.1", "192.168.1.1", id)));
    ASSERT_EQ(a->tun->TakeWritten(1).size(), 1u);
  }

  orvane::testing::ManualClock clock;
  orvane::testing::MemoryNetwork network;
  std::unique_ptr<Side> a;
  std::unique_ptr<Side> b;
};

TEST_P(KeptListenPortTest, RefusedPortKeepsTheOldOne) {
  roundTrip(1);
  const uint16_t port = b->device->ListenPort();
  // A second bind at b's address takes some free port, reported in selectedPort, so that b can be
  // asked to move onto a taken port.
  auto squatter = GetParam().make(network, "10.0.0.2");
  auto taken = squatter->Open(0);
  ASSERT_TRUE(taken.ok()) << taken.error().Text();

  // Expected: code -98, wrapping the transport's in-use error.
  const base::Error err = b->device->IpcSet("listen_port=" + std::to_string(taken->selectedPort) + "\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(codeOf(err), base::IpcErrorPortInUse);
  EXPECT_TRUE(err.Is(GetParam().inUse)) << err.Text();
  EXPECT_EQ(err.Text().rfind("IPC error -98: failed to set listen_port: ", 0), 0u) << err.Text();

  // The refused pass leaves the old port in force: in ListenPort, in the dump, and for traffic in
  // both directions.
  EXPECT_EQ(b->device->ListenPort(), port);
  auto text = b->device->IpcGet();
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("listen_port=" + std::to_string(port) + "\n"), std::string::npos) << *text;
  roundTrip(2);

  // Once the port is free the change goes through.
  (void)squatter->Close();
  // With the squatter closed, the same pass succeeds.
  ASSERT_FALSE(b->device->IpcSet("listen_port=" + std::to_string(taken->selectedPort) + "\n"));
  EXPECT_EQ(b->device->ListenPort(), taken->selectedPort);
}

INSTANTIATE_TEST_SUITE_P(
    Transports, KeptListenPortTest,
    ::testing::Values(
        TransportCase{"Memory",
                      [](orvane::testing::MemoryNetwork& network, const char* addr) -> std::shared_ptr<conn::Bind> {
                        // Each side binds its own address on the shared memory network.
                        return std::make_shared<orvane::testing::MemoryBind>(network, *base::Addr::Parse(addr));
                      },
                      false, orvane::testing::ErrAddrInUse},
        TransportCase{"Sockets",
                      [](orvane::testing::MemoryNetwork&, const char*) -> std::shared_ptr<conn::Bind> {
                        // Real sockets; the network and address arguments are unused.
                        return std::make_shared<conn::StdNetBind>();
                      },
                      true, conn::ErrAddrInUse}),
    [](const ::testing::TestParamInfo<TransportCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orvane::device
