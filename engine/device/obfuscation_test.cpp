// Two devices configured through the configuration text handshake and carry
// data under each obfuscation variant; the captured datagrams show what goes
// on the wire and in which order. Mismatched settings never complete a
// handshake.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/base/netip.h"
#include "engine/device/device.h"
#include "engine/device/device_test_access.h"
#include "engine/device/device_test_util.h"
#include "engine/device/tavik/special_junk.h"
#include "engine/device/tavik/wire_state.h"
#include "testing/manual_clock.h"

namespace orvane::device {
namespace {

using orvane::testing::Datagram;

struct Variant {
  std::string name;
  std::string text = {};  // obfuscation keys, the same on both sides
  size_t s1 = 0, s2 = 0;
  uint32_t h1 = 1, h2 = 2, h4 = 4;
  int jc = 0;
  size_t jmin = 0, jmax = 0;
  // The special or controlled junk expected ahead of the first initiation.
  std::vector<Packet> tagged = {};
};

class ObfuscationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    a = std::make_unique<TestDevice>(network, "10.0.0.1", clock);
    b = std::make_unique<TestDevice>(network, "10.0.0.2", clock);
  }

  void TearDown() override {
    for (auto* d : {a.get(), b.get()}) {
      if (!d) continue;
      for (const auto& line : d->log.Lines()) EXPECT_NE(line.rfind("E ", 0), 0u) << line;
    }
    a.reset();
    b.reset();
  }

  // Both sides configured; A's obfuscation keys first, then B's.
  void configure(const std::string& textA, const std::string& textB) {
    ASSERT_FALSE(a->device->IpcSet("private_key=" + a->key.ToHex() + "\nlisten_port=51001\n" + textA +
                                   "public_key=" + b->PublicKey().ToHex() +
                                   "\nendpoint=10.0.0.2:51002\nallowed_ip=192.168.2.0/24\n"));
    ASSERT_FALSE(b->device->IpcSet("private_key=" + b->key.ToHex() + "\nlisten_port=51002\n" + textB +
                                   "public_key=" + a->PublicKey().ToHex() +
                                   "\nendpoint=10.0.0.1:51001\nallowed_ip=192.168.1.0/24\n"));
    ASSERT_FALSE(a->device->Up());
    ASSERT_FALSE(b->device->Up());
  }

  orvane::testing::ManualClock clock;
  orvane::testing::MemoryNetwork network;
  std::unique_ptr<TestDevice> a;
  std::unique_ptr<TestDevice> b;
};

class ObfuscationTest : public ObfuscationFixture, public ::testing::WithParamInterface<Variant> {};

uint32_t typeAt(const Packet& p, size_t offset) { return base::LoadLittleEndian32(p.data() + offset); }

TEST_P(ObfuscationTest, HandshakeAndDataWithTheVariantOnTheWire) {
  const Variant& v = GetParam();
  configure(v.text, v.text);
  ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", 0)));
  ASSERT_EQ(b->tun->TakeWritten(1).size(), 1u);

  const std::vector<Datagram> sent = a->bind->Sent();
  const auto init = std::find_if(sent.begin(), sent.end(), [&](const Datagram& d) {
    return d.bytes.size() == MessageInitiationSize + v.s1 && typeAt(d.bytes, v.s1) == v.h1;
  });
  ASSERT_NE(init, sent.end());

  // Ahead of the initiation, in one send: the tagged junk, then the train.
  const std::vector<Datagram> junk(sent.begin(), init);
  ASSERT_EQ(junk.size(), v.tagged.size() + static_cast<size_t>(v.jc));
  for (size_t i = 0; i < junk.size(); i++) {
    EXPECT_EQ(junk[i].call, junk[0].call);
    EXPECT_LT(junk[i].call, init->call);
    if (i < v.tagged.size()) {
      const Packet& want = v.tagged[i];
      ASSERT_EQ(junk[i].bytes.size(), want.size()) << i;
      // Fixed bytes lead each description here; the rest is random.
      EXPECT_EQ(junk[i].bytes[0], want[0]) << i;
    } else {
      EXPECT_GE(junk[i].bytes.size(), v.jmin) << i;
      EXPECT_LT(junk[i].bytes.size(), v.jmax) << i;
    }
  }

  // After it, transport data with H4 and the usual length.
  ASSERT_EQ(sent.end() - init, 2);
  const Packet& data = (init + 1)->bytes;
  EXPECT_EQ(typeAt(data, 0), v.h4);
  EXPECT_EQ(data.size(), MessageTransportSize + 100 + 12);  // padded to 16

  // The responder sends its prefixed response alone.
  const std::vector<Datagram> answered = b->bind->Sent();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].bytes.size(), MessageResponseSize + v.s2);
  EXPECT_EQ(typeAt(answered[0].bytes, v.s2), v.h2);
}

TEST_P(ObfuscationTest, CookieReplyIsSixtyFourBytesWithH3) {
  const Variant& v = GetParam();
  configure(v.text, v.text);
  DeviceTestAccess::rate(*b->device).underLoadUntil.store((clock.Now() + std::chrono::hours(1)).count());
  ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", 0)));
  ASSERT_TRUE(a->log.WaitFor("Receiving cookie response"));
  const std::vector<Datagram> replies = b->bind->Sent();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].bytes.size(), MessageCookieReplySize);
  EXPECT_EQ(typeAt(replies[0].bytes, 0), DeviceTestAccess::wire(*b->device).MessageCookieReplyType.load());
}

Packet lead(std::initializer_list<uint8_t> head, size_t size) {
  Packet p(size, 0);
  std::copy(head.begin(), head.end(), p.begin());
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Variants, ObfuscationTest,
    ::testing::Values(
        Variant{.name = "None"},
        Variant{.name = "JunkTrain", .text = "jc=3\njmin=40\njmax=70\n", .jc = 3, .jmin = 40, .jmax = 70},
        Variant{.name = "Prefixes", .text = "s1=15\ns2=18\n", .s1 = 15, .s2 = 18},
        Variant{.name = "MagicHeaders",
                .text = "h1=1001\nh2=1002\nh3=1003\nh4=1004\n",
                .h1 = 1001,
                .h2 = 1002,
                .h4 = 1004},
        Variant{.name = "SpecialJunk",
                .text = "i1=<b 0xf00d><r 10>\ni2=<b 0xbeef>\nitime=60\n",
                .tagged = {lead({0xf0, 0x0d}, 12), lead({0xbe, 0xef}, 2)}},
        Variant{.name = "ControlledJunk", .text = "j1=<b 0xaa><r 5>\n", .tagged = {lead({0xaa}, 6)}},
        Variant{.name = "All",
                .text = "jc=2\njmin=50\njmax=50\ns1=21\ns2=33\nh1=91\nh2=92\nh3=93\nh4=94\n"
                        "i1=<b 0x01><r 30>\nj1=<b 0x02><r 3>\nitime=60\n",
                .s1 = 21,
                .s2 = 33,
                .h1 = 91,
                .h2 = 92,
                .h4 = 94,
                .jc = 2,
                .jmin = 50,
                .jmax = 51,
                .tagged = {lead({0x01}, 31)}}),
    [](const ::testing::TestParamInfo<Variant>& info) { return info.param.name; });

TEST_F(ObfuscationFixture, LaterInitiationsCarryControlledJunkUntilTheIntervalPasses) {
  // Nobody answers at B's address, so the retransmissions come in turn.
  ASSERT_FALSE(a->device->IpcSet("i1=<b 0xf00d>\nj1=<b 0xaa>\nitime=60\njc=1\njmin=10\njmax=11\npublic_key=" +
                                 b->PublicKey().ToHex() + "\nendpoint=10.0.0.2:1\n"));
  ASSERT_FALSE(a->device->Up());
  auto peer = a->device->LookupPeer(b->PublicKey());
  ASSERT_TRUE(peer);
  auto heads = [&] {
    std::vector<uint8_t> out;
    for (const auto& d : a->bind->Sent()) out.push_back(d.bytes[0]);
    a->bind->ClearSent();
    return out;
  };
  const base::Duration retry = RekeyTimeout + std::chrono::milliseconds(RekeyTimeoutJitterMaxMs);

  ASSERT_FALSE(peer->SendHandshakeInitiation(false));
  const std::vector<uint8_t> first = heads();
  ASSERT_EQ(first.size(), 3u);  // special junk, one junk datagram, initiation
  EXPECT_EQ(first[0], 0xf0);

  clock.Advance(retry);
  DeviceTestAccess::WaitTimers(*a->device);
  const std::vector<uint8_t> second = heads();
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0], 0xaa);

  clock.Advance(std::chrono::seconds(60));
  DeviceTestAccess::WaitTimers(*a->device);
  const std::vector<uint8_t> third = heads();
  ASSERT_EQ(third.size(), 3u);
  EXPECT_EQ(third[0], 0xf0);
}

// However extreme its numbers, a configuration the device accepts leaves it
// able to send an initiation, and nothing it sends is larger than the
// transports carry; what it refuses leaves the previous settings in force.
TEST(ObfuscationBoundsTest, ConfigureThenInitiate) {
  std::string megabytes;
  for (int i = 0; i < 5000; i++) megabytes += "<r 1000>";
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"huge junk count", "jc=1000000000000\n", false},
      {"junk count above the bound", "jc=129\n", false},
      {"largest junk train", "jc=128\njmin=2014\njmax=2015\n", true},
      {"junk bounds at the limit", "jc=1\njmin=9223372036854775807\njmax=9223372036854775807\n", false},
      {"s1 at the limit", "s1=9223372036854775807\n", false},
      {"s1 that would wrap past the check", "s1=9223372036854775660\n", false},
      {"s2 at the limit", "s2=9223372036854775807\n", false},
      {"largest s1", "s1=1867\n", true},
      {"largest special junk", "i1=<r 1000><r 1000><r 16>\n", true},
      {"special junk of megabytes", "i1=" + megabytes + "\n", false},
      {"controlled junk too large", "j1=<r 1000><r 1000><r 17>\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvane::testing::ManualClock clock;
    orvane::testing::MemoryNetwork network;
    TestDevice a(network, "10.0.0.1", clock);
    const NoisePublicKey remote = testPrivateKey().publicKey();
    ASSERT_FALSE(a.device->IpcSet("public_key=" + remote.ToHex() + "\nendpoint=10.0.0.2:1\n"));
    EXPECT_EQ(!a.device->IpcSet(c.text), c.accepted);
    ASSERT_FALSE(a.device->Up());

    ASSERT_FALSE(a.device->LookupPeer(remote)->SendHandshakeInitiation(false));
    const std::vector<Datagram> sent = a.bind->Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_LE(sent.size(), size_t{tavik::MaxJunkPacketCount} + 5 + 1);
    for (const Datagram& d : sent) EXPECT_LE(d.bytes.size(), MaxSegmentSize);
  }
}

TEST(ObfuscationBoundsTest, ARefusedJunkRangeLeavesTheLastOneInForce) {
  orvane::testing::ManualClock clock;
  orvane::testing::MemoryNetwork network;
  TestDevice a(network, "10.0.0.1", clock);
  const NoisePublicKey remote = testPrivateKey().publicKey();
  ASSERT_FALSE(a.device->IpcSet("jc=8\njmin=40\njmax=70\npublic_key=" + remote.ToHex() +
                                "\nendpoint=10.0.0.2:1\n"));
  ASSERT_TRUE(a.device->IpcSet("jc=8\njmin=100\njmax=50\n"));
  ASSERT_FALSE(a.device->Up());
  ASSERT_FALSE(a.device->LookupPeer(remote)->SendHandshakeInitiation(false));
  const std::vector<Datagram> sent = a.bind->Sent();
  ASSERT_EQ(sent.size(), 9u);
  for (size_t i = 0; i + 1 < sent.size(); i++) {
    EXPECT_GE(sent[i].bytes.size(), 40u);
    EXPECT_LT(sent[i].bytes.size(), 70u);
  }
}

// "wt" tags worth ten hours in one line.
std::string tenHoursOfWaits() {
  std::string value;
  for (int i = 0; i < 7200; i++) value += "<wt 5000>";
  return value;
}

// What happens while a junk train waits: it must not wait for the train.
struct WaitCase {
  std::string name;
  std::function<base::Error(Device& a, const NoisePublicKey& b)> during;
  // Whether the initiation still goes out once the waits are over; not
  // when the peer's run stopped.
  bool initiates;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class JunkWaitFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* d : {&a, &b, &c}) {
      const std::string addr = "10.0.0." + std::to_string(d - &a + 1);
      *d = std::make_unique<TestDevice>(network, addr, clock);
      ASSERT_FALSE((*d)->device->IpcSet("private_key=" + (*d)->key.ToHex() + "\nlisten_port=5100" +
                                        std::to_string(d - &a + 1) + "\n"));
    }
    ASSERT_FALSE(a->device->IpcSet("public_key=" + b->PublicKey().ToHex() +
                                   "\nendpoint=10.0.0.2:51002\nallowed_ip=192.168.2.0/24\npublic_key=" +
                                   c->PublicKey().ToHex() + "\nendpoint=10.0.0.3:51003\nallowed_ip=192.168.3.0/24\n"));
    for (auto* d : {b.get(), c.get()}) {
      ASSERT_FALSE(d->device->IpcSet("public_key=" + a->PublicKey().ToHex() +
                                     "\nendpoint=10.0.0.1:51001\nallowed_ip=192.168.1.0/24\n"));
    }
    for (auto* d : {a.get(), b.get(), c.get()}) ASSERT_FALSE(d->device->Up());
  }

  // Closed with the clock driven on: a routine left waiting on it fails the
  // test instead of hanging it.
  void TearDown() override {
    EXPECT_TRUE(endsPromptly(
        [&] {
          for (auto* d : {&a, &b, &c}) d->reset();
        },
        [&] { clock.Advance(std::chrono::hours(1)); }));
  }

  WaitWatchingClock clock;
  orvane::testing::MemoryNetwork network;
  std::unique_ptr<TestDevice> a;
  std::unique_ptr<TestDevice> b;
  std::unique_ptr<TestDevice> c;
};

class JunkWaitTest : public JunkWaitFixture, public ::testing::WithParamInterface<WaitCase> {};

// An initiation whose special junk holds ten hours of waits: the train
// waits five seconds in all, off the adapter reader (traffic to another
// peer flows meanwhile), holding nothing a configuration pass, Down or
// Close needs; stopping the peer's run ends the waits at once.
TEST_P(JunkWaitTest, ATrainWaitsFiveSecondsAndHoldsUpNothing) {
  ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.3.1", 1)));
  ASSERT_EQ(c->tun->TakeWritten(1).size(), 1u);
  ASSERT_FALSE(a->device->IpcSet("i1=" + tenHoursOfWaits() + "\n"));
  a->bind->ClearSent();

  ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", 2)));
  ASSERT_TRUE(clock.WaitForWaits(1));
  ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.3.1", 3)));
  EXPECT_EQ(c->tun->TakeWritten(1).size(), 1u);

  EXPECT_TRUE(endsPromptly([&] { EXPECT_FALSE(GetParam().during(*a->device, b->PublicKey())); },
                           [&] { clock.Advance(std::chrono::hours(1)); }));

  clock.Advance(tavik::MaxTrainWait);
  if (GetParam().initiates) {
    const auto got = b->tun->TakeWritten(1);
    ASSERT_EQ(got.size(), 1u);
  } else {
    // The peer's run has stopped, and its train with it.
    for (const Datagram& d : a->bind->Sent()) EXPECT_NE(d.destination.Addr().String(), "10.0.0.2");
  }
}

INSTANTIATE_TEST_SUITE_P(
    During, JunkWaitTest,
    ::testing::Values(
        WaitCase{"Nothing", [](Device&, const NoisePublicKey&) { return base::Error(); }, true},
        WaitCase{"ConfigurationPass",
                 [](Device& a, const NoisePublicKey&) { return a.IpcSet("jc=2\njmin=10\njmax=20\n"); }, true},
        WaitCase{"PeerRemoved",
                 [](Device& a, const NoisePublicKey& b) {
                   return a.IpcSet("public_key=" + b.ToHex() + "\nremove=true\n");
                 },
                 false},
        WaitCase{"Down", [](Device& a, const NoisePublicKey&) { return a.Down(); }, false},
        WaitCase{"Close",
                 [](Device& a, const NoisePublicKey&) {
                   a.Close();
                   return base::Error();
                 },
                 false}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

// Timer handlers may block: here six peers' initiations wait out their
// junk trains, more than the timer service keeps threads for, and another
// peer's persistent keepalive still goes out when it is due.
TEST_F(JunkWaitFixture, WaitingTrainsDoNotHoldBackAnotherPeersTimers) {
  ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.3.1", 1)));
  ASSERT_EQ(c->tun->TakeWritten(1).size(), 1u);

  // Every initiation now waits; six peers nobody answers.
  constexpr int waiting = 6;
  std::string text = "i1=<wt 5000>\nj1=<wt 5000>\n";
  for (int i = 0; i < waiting; i++) {
    text += "public_key=" + testPrivateKey().publicKey().ToHex() + "\nendpoint=10.9.0." + std::to_string(i + 1) +
            ":1\nallowed_ip=192.168.1" + std::to_string(i) + ".0/24\n";
  }
  // The keepalive switched on goes out at the end of the block and arms
  // the next one, a second on.
  text += "public_key=" + c->PublicKey().ToHex() + "\npersistent_keepalive_interval=1\n";
  ASSERT_FALSE(a->device->IpcSet(text));
  const std::string keepalive = c->device->LookupPeer(a->PublicKey())->String() + " - Receiving keepalive packet";
  ASSERT_TRUE(c->log.WaitFor(keepalive, 1));

  for (int i = 0; i < waiting; i++) {
    ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", ("192.168.1" + std::to_string(i) + ".1").c_str(), 2)));
  }
  ASSERT_TRUE(clock.WaitForWaits(waiting));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(c->log.WaitFor(keepalive, 2));

  clock.Advance(tavik::MaxTrainWait);
  EXPECT_TRUE(a->log.WaitFor(" - Sending handshake initiation", waiting + 1));
}

struct Mismatch {
  std::string name;
  std::string sender, receiver;  // obfuscation keys of each side of the message that differs
  // The initiation (A to B) or the response (B to A) is the one that differs.
  bool response;
  std::string dropLine;
};

class MismatchTest : public ObfuscationFixture, public ::testing::WithParamInterface<Mismatch> {};

TEST_P(MismatchTest, NeverCompletesAHandshake) {
  const Mismatch& c = GetParam();
  if (c.response) {
    configure(c.receiver, c.sender);
  } else {
    configure(c.sender, c.receiver);
  }
  TestDevice& receiver = c.response ? *a : *b;
  ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", 0)));
  ASSERT_TRUE(receiver.log.WaitFor(c.dropLine));
  // An initiation that does not match is answered with nothing at all.
  if (!c.response) {
    EXPECT_TRUE(b->bind->Sent().empty());
  }
  EXPECT_EQ(a->log.Count("Received handshake response"), 0);
  EXPECT_TRUE(b->tun->TakeWritten().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Obfuscation, MismatchTest,
    ::testing::Values(Mismatch{"S1", "s1=15\n", "s1=16\n", false, "tavikSec: Received message with unknown type"},
                      Mismatch{"H1", "h1=1001\n", "h1=1002\n", false, "Received message with unknown type"},
                      Mismatch{"S2", "s2=18\n", "s2=19\n", true, "tavikSec: Received message with unknown type"},
                      Mismatch{"H2", "h2=1001\n", "h2=1002\n", true, "Received message with unknown type"}),
    [](const ::testing::TestParamInfo<Mismatch>& info) { return info.param.name; });

}  // namespace
}  // namespace orvane::device
