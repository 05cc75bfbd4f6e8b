// Two devices over the memory transport and memory adapters exchange IP
// packets through the outbound and inbound data paths, on a manual clock.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/format.h"
#include "engine/base/mutex.h"
#include "engine/base/netip.h"
#include "engine/base/notification.h"
#include "engine/base/thread_annotations.h"
#include "engine/device/device.h"
#include "engine/device/device_test_access.h"
#include "engine/device/device_test_util.h"
#include "engine/device/keypair.h"
#include "engine/device/tavik/wire_state.h"
#include "testing/manual_clock.h"

namespace orvane::device {
namespace {

using namespace std::chrono_literals;

uint32_t idOf(const Packet& p) {
  uint32_t id = 0;
  std::memcpy(&id, &p[(p[0] >> 4) == 4 ? 20 : 40], 4);
  return id;
}

// One device whose adapter and transport report `batch` as their batch size.
struct Side {
  Side(orvane::testing::MemoryNetwork& network, std::string_view addr, base::Clock& clock, int batch,
       NoisePrivateKey k)
      : tun(std::make_shared<orvane::testing::MemoryTun>()),
        bind(std::make_shared<orvane::testing::MemoryBind>(network, *base::Addr::Parse(addr))),
        key(k) {
    tun->SetBatchSize(batch);
    bind->SetBatchSize(batch);
    device = NewDevice(tun, bind, log.Logger(), clock);
    (void)device->SetPrivateKey(key);
  }
  std::shared_ptr<conn::Endpoint> Endpoint() { return *bind->ParseEndpoint(bind->LocalAddr().String()); }
  void WaitTimers() { DeviceTestAccess::WaitTimers(*device); }

  LogCapture log;
  std::shared_ptr<orvane::testing::MemoryTun> tun;
  std::shared_ptr<orvane::testing::MemoryBind> bind;
  NoisePrivateKey key;
  std::unique_ptr<Device> device;
};

class DataPathTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    a = std::make_unique<Side>(network, "10.0.0.1", clock, GetParam(), testPrivateKey());
    b = std::make_unique<Side>(network, "10.0.0.2", clock, GetParam(), testPrivateKey());
    ASSERT_FALSE(a->device->Up());
    ASSERT_FALSE(b->device->Up());
    peerB = configure(*a, *b, "192.168.2.0/24", "fd00:2::/64");
    peerA = configure(*b, *a, "192.168.1.0/24", "fd00:1::/64");
  }

  // Gives `self` a running peer for `other` owning the two prefixes.
  std::shared_ptr<Peer> configure(Side& self, Side& other, const char* p4, const char* p6) {
    auto peer = *self.device->NewPeer(other.key.publicKey());
    DeviceTestAccess::allowedips(*self.device).Insert(*base::Prefix::Parse(p4), peer);
    DeviceTestAccess::allowedips(*self.device).Insert(*base::Prefix::Parse(p6), peer);
    peer->SetEndpoint(other.Endpoint());
    peer->Start();
    return peer;
  }

  void TearDown() override {
    for (auto* d : {a.get(), b.get()}) {
      if (d == nullptr) continue;
      if (HasFailure()) {
        for (const auto& line : d->log.Lines()) std::cerr << (d == a.get() ? "A " : "B ") << line << "\n";
      }
      for (const auto& line : d->log.Lines()) EXPECT_NE(line.rfind("E ", 0), 0u) << line;
    }
  }

  // A packet from A's host to B's host and back, delivered.
  void establish() {
    ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", 0)));
    auto got = b->tun->TakeWritten(1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(idOf(got[0]), 0u);
    // A's sender signals the data after handing it to the transport; a
    // keepalive behind it shows that this has happened.
    peerB->SendKeepalive();
    ASSERT_TRUE(b->log.WaitFor(peerA->String() + " - Receiving keepalive packet"));
  }

  int count(Side& s, const std::string& part) { return s.log.Count(part); }

  // At 10 s B's keepalive answers the data of establish(). A second one,
  // sent by hand, is handled by A's receiver only after the first one's
  // timer hooks have run, so A's no-reply timer is surely off afterwards.
  void answeredAtTenSeconds() {
    clock.Advance(KeepaliveTimeout);
    b->WaitTimers();
    const std::string line = peerB->String() + " - Receiving keepalive packet";
    ASSERT_TRUE(a->log.WaitFor(line));
    peerA->SendKeepalive();
    ASSERT_TRUE(a->log.WaitFor(line, 2));
  }

  orvane::testing::ManualClock clock;
  orvane::testing::MemoryNetwork network;
  std::unique_ptr<Side> a;
  std::unique_ptr<Side> b;
  std::shared_ptr<Peer> peerB;  // A's view of B
  std::shared_ptr<Peer> peerA;  // B's view of A
};

INSTANTIATE_TEST_SUITE_P(Batch, DataPathTest, ::testing::Values(1, 8));

TEST(PaddingTest, LastUnitIsPaddedToSixteenWithinTheMTU) {
  struct Case {
    size_t size;
    int mtu;
    size_t want;
  };
  for (const Case& c : {Case{0, 1420, 0}, Case{1, 1420, 15}, Case{100, 1420, 12}, Case{1419, 1420, 1},
                        Case{1420, 1420, 0}, Case{1421, 1420, 15}, Case{100, 0, 12}, Case{1415, 1418, 3},
                        Case{1417, 1418, 1}}) {
    EXPECT_EQ(calculatePaddingSize(c.size, c.mtu), c.want) << c.size << " " << c.mtu;
  }
}

TEST_P(DataPathTest, PacketsFlowBothWaysInOrder) {
  establish();
  constexpr uint32_t n = 100;
  for (uint32_t i = 1; i <= n; i++) {
    ASSERT_TRUE(a->tun->InjectPacket(i % 2 ? ipv4("192.168.1.1", "192.168.2.7", i, 60 + i)
                                           : ipv6("fd00:1::1", "fd00:2::7", i, 60 + i)));
    ASSERT_TRUE(b->tun->InjectPacket(i % 2 ? ipv6("fd00:2::7", "fd00:1::1", i, 1420)
                                           : ipv4("192.168.2.7", "192.168.1.1", i, 1420)));
  }
  auto atB = b->tun->TakeWritten(n);
  auto atA = a->tun->TakeWritten(n);
  ASSERT_EQ(atB.size(), n);
  ASSERT_EQ(atA.size(), n);
  for (uint32_t i = 1; i <= n; i++) {
    EXPECT_EQ(atB[i - 1], i % 2 ? ipv4("192.168.1.1", "192.168.2.7", i, 60 + i)
                                : ipv6("fd00:1::1", "fd00:2::7", i, 60 + i));
    EXPECT_EQ(atA[i - 1], i % 2 ? ipv6("fd00:2::7", "fd00:1::1", i, 1420)
                                : ipv4("192.168.2.7", "192.168.1.1", i, 1420));
  }
  // One handshake; every data message is padded to 16 and sealed.
  EXPECT_EQ(count(*a, "Sending handshake initiation") + count(*b, "Sending handshake initiation"), 1);
  for (const auto& d : a->bind->Sent()) {
    if (base::LoadLittleEndian32(d.bytes.data()) != DeviceTestAccess::wire(*a->device).MessageTransportType.load())
      continue;
    EXPECT_EQ(d.bytes.size() % 16, 0u);
  }
}

// Many peers' traffic at once on the device's shared threads: each peer's
// packets arrive in the order they were sent, both ways.
TEST_P(DataPathTest, EveryPeerKeepsItsOrderAmongMany) {
  constexpr int spokes = 6;
  constexpr uint32_t n = 60;
  std::vector<std::unique_ptr<Side>> spoke;
  std::vector<std::string> host;
  for (int k = 0; k < spokes; k++) {
    spoke.push_back(
        std::make_unique<Side>(network, base::Sprintf("10.0.1.%d", k + 1), clock, GetParam(), testPrivateKey()));
    ASSERT_FALSE(spoke[k]->device->Up());
    const std::string p4 = base::Sprintf("192.168.%d.0/24", 10 + k);
    const std::string p6 = base::Sprintf("fd00:%d::/64", 10 + k);
    configure(*a, *spoke[k], p4.c_str(), p6.c_str());
    configure(*spoke[k], *a, "192.168.1.0/24", "fd00:1::/64");
    host.push_back(base::Sprintf("192.168.%d.1", 10 + k));
  }
  // Each spoke's first packet makes its session; the hub's packets then
  // never meet an exchange crossing its own.
  for (int k = 0; k < spokes; k++) {
    ASSERT_TRUE(spoke[k]->tun->InjectPacket(ipv4(host[k].c_str(), "192.168.1.1", 0)));
  }
  ASSERT_EQ(a->tun->TakeWritten(spokes).size(), spokes);
  for (uint32_t i = 1; i <= n; i++) {
    for (int k = 0; k < spokes; k++) {
      ASSERT_TRUE(spoke[k]->tun->InjectPacket(ipv4(host[k].c_str(), "192.168.1.1", i)));
      ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", host[k].c_str(), i)));
    }
  }
  const auto atHub = a->tun->TakeWritten(spokes * n);
  ASSERT_EQ(atHub.size(), spokes * n);
  std::vector<uint32_t> last(spokes, 0);
  for (const Packet& p : atHub) {
    const int k = p[14] - 10;  // the source's third byte names the spoke
    ASSERT_TRUE(k >= 0 && k < spokes);
    EXPECT_EQ(idOf(p), ++last[k]) << "from spoke " << k;
  }
  for (int k = 0; k < spokes; k++) {
    const auto got = spoke[k]->tun->TakeWritten(n);
    ASSERT_EQ(got.size(), n) << "at spoke " << k;
    for (uint32_t i = 1; i <= n; i++) EXPECT_EQ(idOf(got[i - 1]), i) << "at spoke " << k;
  }
}

TEST_P(DataPathTest, PacketsStagedBeforeTheHandshakeGoOutInOrder) {
  for (uint32_t i = 0; i < 5; i++) ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", i)));
  auto got = b->tun->TakeWritten(5);
  ASSERT_EQ(got.size(), 5u);
  for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(idOf(got[i]), i);
  EXPECT_EQ(count(*a, "Sending handshake initiation"), 1);
  // The responder's keypair was confirmed by the first data and the
  // endpoint learnt from it.
  EXPECT_TRUE(DeviceTestAccess::keypairs(*peerA).Current());
  EXPECT_GT(DeviceTestAccess::lastHandshakeNano(*peerA).load(), 0);
}

TEST_P(DataPathTest, TheResponderSendsWhatItStagedOnceTheFirstDataConfirmsItsKey) {
  using orvane::testing::MemoryBind;
  // A's data waits; B's own initiations never arrive, so only A's first
  // data can confirm B's key and release what B staged meanwhile.
  a->bind->SetHook([](orvane::testing::Datagram& d) {
    return d.bytes.size() > MessageKeepaliveSize &&
                   base::LoadLittleEndian32(d.bytes.data()) == tavik::DefaultMessageTransportType
               ? MemoryBind::Verdict::Hold
               : MemoryBind::Verdict::Deliver;
  });
  b->bind->SetHook([](orvane::testing::Datagram& d) {
    return base::LoadLittleEndian32(d.bytes.data()) == tavik::DefaultMessageInitiationType
               ? MemoryBind::Verdict::Drop
               : MemoryBind::Verdict::Deliver;
  });
  ASSERT_TRUE(b->tun->InjectPacket(ipv4("192.168.2.1", "192.168.1.1", 2)));
  ASSERT_TRUE(b->log.WaitFor("Sending handshake initiation"));
  ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", 1)));
  ASSERT_TRUE(a->bind->WaitForHeld(1));  // A's data
  EXPECT_TRUE(a->tun->TakeWritten().empty());

  EXPECT_EQ(a->bind->ReleaseHeld(), 1u);
  const auto atB = b->tun->TakeWritten(1);
  ASSERT_EQ(atB.size(), 1u);
  EXPECT_EQ(idOf(atB[0]), 1u);
  const auto atA = a->tun->TakeWritten(1);
  ASSERT_EQ(atA.size(), 1u);
  EXPECT_EQ(idOf(atA[0]), 2u);
}

// B's host answers each packet inside the adapter write with `n` packets
// back to its source (ids from 1000 on). The answers go out from the
// writing thread while B's reader waits on; those beyond what the writer
// takes wake the reader once, and none is lost or reordered.
TEST_P(DataPathTest, TheHostsAnswersToAWriteGoOutWithoutWakingTheReader) {
  establish();
  for (const uint32_t n : {1u, static_cast<uint32_t>(AnswerSlots) + 3}) {
    SCOPED_TRACE(n);
    b->tun->SetAnswerer([n](std::span<const uint8_t>) {
      std::vector<Packet> out;
      for (uint32_t i = 0; i < n; i++) out.push_back(ipv4("192.168.2.1", "192.168.1.1", 1000 + i));
      return out;
    });
    ASSERT_TRUE(b->tun->WaitForParkedReader());
    const uint64_t before = b->tun->ReaderWakeups();
    ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", 1)));
    const auto atA = a->tun->TakeWritten(n);
    ASSERT_EQ(atA.size(), n);
    for (uint32_t i = 0; i < n; i++) EXPECT_EQ(idOf(atA[i]), 1000 + i);
    const size_t taken = std::min<size_t>(AnswerSlots, static_cast<size_t>(GetParam()));
    // The reader wakes only for what the writer left.
    EXPECT_EQ(b->tun->ReaderWakeups() - before, n > taken ? 1u : 0u);
    EXPECT_EQ(b->tun->TakeWritten(1).size(), 1u);
  }
}

// While B's transport lock is taken (a rebind, say), B's writer cannot send
// the host's answer without waiting for it: the peer's timer sends it once
// the lock is free, and nothing is lost.
TEST_P(DataPathTest, AnAnswerThatFindsTheTransportLockTakenGoesOutOnceItIsFree) {
  establish();
  b->tun->SetAnswerer(
      [](std::span<const uint8_t>) { return std::vector<Packet>{ipv4("192.168.2.1", "192.168.1.1", 7)}; });
  ASSERT_TRUE(b->tun->WaitForParkedReader());
  auto& bNet = DeviceTestAccess::net(*b->device).mu;
  bNet.Lock();
  const bool injected = a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", 1));
  const bool written = injected && b->tun->WaitForWritten(1);
  // The writer has let go of the read: it is done with the answer.
  const bool released = written && b->tun->WaitForParkedReader();
  bNet.Unlock();
  ASSERT_TRUE(injected);
  ASSERT_TRUE(written);
  ASSERT_TRUE(released);
  const auto atA = a->tun->TakeWritten(1);
  ASSERT_EQ(atA.size(), 1u);
  EXPECT_EQ(idOf(atA[0]), 7u);
}

TEST_P(DataPathTest, PacketToAnAddressNoPeerOwnsIsDropped) {
  ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "172.16.0.1", 1)));
  ASSERT_TRUE(a->tun->InjectPacket(ipv6("fd00:1::1", "fd00:9::1", 2)));
  // Whatever came after them is handled, and nothing of theirs was sent.
  establish();
  EXPECT_EQ(b->tun->WrittenCount(), 1u);
  EXPECT_EQ(count(*a, "Sending handshake initiation"), 1);
}

TEST_P(DataPathTest, PacketFromADisallowedSourceIsDroppedAndLogged) {
  establish();
  ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.9.9", "192.168.2.1", 1)));
  ASSERT_TRUE(a->tun->InjectPacket(ipv6("fd00:9::1", "fd00:2::1", 2)));
  ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", 3)));
  auto got = b->tun->TakeWritten(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(idOf(got[0]), 3u);
  EXPECT_EQ(count(*b, "V IPv4 packet with disallowed source address from " + peerA->String()), 1);
  EXPECT_EQ(count(*b, "V IPv6 packet with disallowed source address from " + peerA->String()), 1);
}

TEST_P(DataPathTest, MalformedInnerPacketsAreDroppedAndPaddingCut) {
  establish();
  Packet shortTotal = ipv4("192.168.1.1", "192.168.2.1", 1);
  shortTotal[3] = 19;
  Packet longTotal = ipv4("192.168.1.1", "192.168.2.1", 2);
  longTotal[3] = 200;  // beyond even the padded plaintext
  Packet bigPayload = ipv6("fd00:1::1", "fd00:2::1", 3);
  bigPayload[4] = bigPayload[5] = 0xff;
  Packet padded = ipv4("192.168.1.1", "192.168.2.1", 4, 100);
  padded[3] = 60;  // the adapter handed over trailing bytes
  for (const auto& p : {shortTotal, longTotal, bigPayload, padded}) ASSERT_TRUE(a->tun->InjectPacket(p));
  auto got = b->tun->TakeWritten(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Packet(padded.begin(), padded.begin() + 60));
}

TEST_P(DataPathTest, FullSizeReadIsSealedWhole) {
  establish();
  a->bind->ClearSent();
  ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", 1, 2000)));
  ASSERT_TRUE(a->bind->WaitForSent(1));
  // 2000 bytes are a full unit and a 580-byte one padded to 592.
  EXPECT_EQ(a->bind->Sent()[0].bytes.size(), 16 + 2012 + 16u);
}

TEST_P(DataPathTest, KeypairIsRenewedAfter120SecondsOfTraffic) {
  establish();
  answeredAtTenSeconds();
  const auto old = DeviceTestAccess::keypairs(*peerB).Current();

  clock.Advance(109s);  // 119 s
  ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", 1)));
  ASSERT_EQ(b->tun->TakeWritten(1).size(), 1u);
  EXPECT_EQ(count(*a, "Sending handshake initiation"), 1);

  clock.Advance(2s);  // 121 s: sent under the old keypair, then renewed
  ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", 2)));
  // The keepalive that follows a completed handshake comes after the new
  // keypair is in place.
  ASSERT_TRUE(a->log.WaitFor(peerB->String() + " - Sending keepalive packet", 2));
  ASSERT_TRUE(b->tun->WaitForWritten(1));
  EXPECT_EQ(count(*a, "Sending handshake initiation"), 2);
  EXPECT_NE(DeviceTestAccess::keypairs(*peerB).Current(), old);
}

TEST_P(DataPathTest, KeypairOlderThan180SecondsIsNeitherUsedNorAccepted) {
  establish();
  answeredAtTenSeconds();
  const auto oldA = DeviceTestAccess::keypairs(*peerB).Current();
  const auto oldB = DeviceTestAccess::keypairs(*peerA).Current();
  ASSERT_TRUE(oldA && oldB);

  // A message sealed by B under its old keypair, injected straight onto the
  // wire.
  auto forge = [&](uint64_t counter) {
    const Packet inner = ipv4("192.168.2.1", "192.168.1.1", 99, 32);
    Packet msg(16 + inner.size() + 16);
    base::StoreLittleEndian32(msg.data(), DeviceTestAccess::wire(*b->device).MessageTransportType.load());
    base::StoreLittleEndian32(msg.data() + 4, oldB->remoteIndex);
    base::StoreLittleEndian64(msg.data() + 8, counter);
    std::memcpy(msg.data() + 16, inner.data(), inner.size());
    oldB->send.Seal(std::span<uint8_t>(msg.data() + 16, inner.size() + 16), crypto::Aead::CounterNonce(counter),
                    std::span<const uint8_t>(msg.data() + 16, inner.size()), {});
    const std::array<std::span<const uint8_t>, 1> bufs{std::span<const uint8_t>(msg)};
    ASSERT_FALSE(b->bind->Send(bufs, *a->Endpoint()));
  };
  forge(1000);  // fresh: delivered
  auto got = a->tun->TakeWritten(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(idOf(got[0]), 99u);

  // A staging pass that checked the keypair before the jump may drain later
  // packets with it; the handshake worker's pass (after the response) must
  // be over before the clock passes 180 s.
  { base::WriteLock finished(DeviceTestAccess::TavikSecMux(*a->device)); }
  clock.Advance(171s);  // 181 s
  forge(1001);
  a->bind->ClearSent();
  ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", 1)));
  got = b->tun->TakeWritten(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(idOf(got[0]), 1u);
  // The packet waited for a new handshake.
  EXPECT_EQ(count(*a, "Sending handshake initiation"), 2);
  for (const auto& d : a->bind->Sent()) {
    if (base::LoadLittleEndian32(d.bytes.data()) == DeviceTestAccess::wire(*a->device).MessageTransportType.load()) {
      EXPECT_NE(base::LoadLittleEndian32(d.bytes.data() + 4), oldA->remoteIndex);
    }
  }
  // B's reply under the new keypair reaches A; the forged one never did.
  ASSERT_TRUE(b->tun->InjectPacket(ipv4("192.168.2.1", "192.168.1.1", 2)));
  got = a->tun->TakeWritten(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(idOf(got[0]), 2u);
}

TEST_P(DataPathTest, KeysAreWipedAfter540SecondsWithoutAHandshake) {
  establish();
  answeredAtTenSeconds();
  clock.Advance(RejectAfterTime * 3 - KeepaliveTimeout - 1s);
  a->WaitTimers();
  EXPECT_TRUE(DeviceTestAccess::keypairs(*peerB).Current());
  clock.Advance(1s);
  a->WaitTimers();
  EXPECT_EQ(count(*a, peerB->String() + " - Removing all keys, since we haven't received a new one in 540 seconds"),
            1);
  EXPECT_FALSE(DeviceTestAccess::keypairs(*peerB).Current());
  EXPECT_FALSE(DeviceTestAccess::keypairs(*peerB).next.load());
}

TEST_P(DataPathTest, UnansweredInitiationIsRetriedThenGivenUp) {
  b->device->RemovePeer(a->key.publicKey());
  // From this thread, so that the retry timer is armed before time moves.
  ASSERT_FALSE(peerB->SendHandshakeInitiation(false));
  const auto step = RekeyTimeout + std::chrono::milliseconds(RekeyTimeoutJitterMaxMs);
  for (int i = 2; i <= 20; i++) {
    clock.Advance(step);
    a->WaitTimers();
    EXPECT_EQ(count(*a, peerB->String() + " - Handshake did not complete after 5 seconds, retrying (try " +
                            std::to_string(i) + ")"),
              1);
    EXPECT_EQ(count(*a, "Sending handshake initiation"), i);
  }
  clock.Advance(step);
  a->WaitTimers();
  EXPECT_EQ(count(*a, peerB->String() + " - Handshake did not complete after 20 attempts, giving up"), 1);
  for (int i = 0; i < 3; i++) {
    clock.Advance(step);
    a->WaitTimers();
  }
  EXPECT_EQ(count(*a, "Sending handshake initiation"), 20);
}

TEST_P(DataPathTest, KeepaliveAnswersDataAfterTenSecondsOnly) {
  establish();
  const std::string line = peerA->String() + " - Sending keepalive packet";
  clock.Advance(KeepaliveTimeout - 1ms);
  b->WaitTimers();
  EXPECT_EQ(count(*b, line), 0);
  clock.Advance(1ms);
  b->WaitTimers();
  EXPECT_EQ(count(*b, line), 1);
  ASSERT_TRUE(a->log.WaitFor(peerB->String() + " - Receiving keepalive packet"));
  peerA->SendKeepalive();
  ASSERT_TRUE(a->log.WaitFor(peerB->String() + " - Receiving keepalive packet", 2));
  // Heard back: no new handshake, and no more keepalives without data.
  clock.Advance(30s);
  a->WaitTimers();
  b->WaitTimers();
  EXPECT_EQ(count(*b, line), 2);
  EXPECT_EQ(count(*a, "Sending handshake initiation"), 1);
}

TEST_P(DataPathTest, PersistentKeepaliveGoesOutOnItsInterval) {
  DeviceTestAccess::persistentKeepaliveInterval(*peerB).store(25);
  ASSERT_FALSE(peerB->SendHandshakeInitiation(false));
  const std::string line = peerB->String() + " - Sending keepalive packet";
  ASSERT_TRUE(a->log.WaitFor(line));
  ASSERT_TRUE(b->log.WaitFor(peerA->String() + " - Receiving keepalive packet"));
  for (int n = 2; n <= 4; n++) {
    clock.Advance(24s);
    a->WaitTimers();
    EXPECT_EQ(count(*a, line), n - 1);
    clock.Advance(1s);
    a->WaitTimers();
    EXPECT_EQ(count(*a, line), n);
    ASSERT_TRUE(b->log.WaitFor(peerA->String() + " - Receiving keepalive packet", n));
  }
}

TEST_P(DataPathTest, LossDuplicationAndReorderingNeverDeliverTwiceNorStall) {
  establish();
  std::atomic<int> seen{0};
  std::atomic<int> dropped{0};
  a->bind->SetHook([&](orvane::testing::Datagram& d) {
    if (d.bytes.size() <= MessageKeepaliveSize) return orvane::testing::MemoryBind::Verdict::Deliver;
    switch (seen.fetch_add(1) % 7) {
      case 1:
        dropped.fetch_add(1);
        return orvane::testing::MemoryBind::Verdict::Drop;
      case 3:
        return orvane::testing::MemoryBind::Verdict::Duplicate;
      case 5:
        return orvane::testing::MemoryBind::Verdict::Hold;
      default:
        return orvane::testing::MemoryBind::Verdict::Deliver;
    }
  });
  // Of 200 data messages, 29 are dropped and 28 held back (every seventh
  // from the second and the sixth); a duplicate follows every seventh from
  // the fourth.
  constexpr uint32_t n = 200;
  for (uint32_t i = 1; i <= n; i++) ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", i)));
  // The last message is delivered, so every hook call has been made (one
  // sender thread makes them in order).
  ASSERT_TRUE(b->tun->WaitForWritten(n - 29 - 28));
  EXPECT_EQ(dropped.load(), 29);
  EXPECT_EQ(a->bind->ReleaseHeld(), 28u);
  a->bind->SetHook(nullptr);
  // Still flowing; once these arrive everything before them has been handled.
  for (uint32_t i = n + 1; i <= n + 10; i++) {
    ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", i)));
  }
  const size_t want = n - 29 + 10;
  auto got = b->tun->TakeWritten(want);
  ASSERT_EQ(got.size(), want);
  std::set<uint32_t> ids;
  for (const auto& p : got) EXPECT_TRUE(ids.insert(idOf(p)).second) << "delivered twice: " << idOf(p);
  for (uint32_t i = n + 1; i <= n + 10; i++) EXPECT_TRUE(ids.contains(i));
  EXPECT_TRUE(b->tun->TakeWritten().empty());
}

TEST_P(DataPathTest, RestartedPeerIsBackInOneHandshake) {
  establish();
  const NoisePrivateKey key = b->key;
  peerA.reset();  // a peer must not outlive its device
  b.reset();
  b = std::make_unique<Side>(network, "10.0.0.2", clock, GetParam(), key);
  ASSERT_FALSE(b->device->Up());
  peerA = configure(*b, *a, "192.168.1.0/24", "fd00:1::/64");
  ASSERT_TRUE(b->tun->InjectPacket(ipv4("192.168.2.1", "192.168.1.1", 1)));
  auto got = a->tun->TakeWritten(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(idOf(got[0]), 1u);
  ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", 2)));
  got = b->tun->TakeWritten(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(idOf(got[0]), 2u);
  EXPECT_EQ(count(*b, "Sending handshake initiation"), 1);
}

TEST_P(DataPathTest, CloseWhileTrafficFlows) {
  establish();
  for (uint32_t i = 1; i <= 300; i++) {
    ASSERT_TRUE(a->tun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", i, 1400)));
    ASSERT_TRUE(b->tun->InjectPacket(ipv6("fd00:2::1", "fd00:1::1", i, 1400)));
  }
  a->device->Close();
  b->device->Close();
  EXPECT_TRUE(a->log.WaitFor("Routine: TUN reader - stopped"));
  EXPECT_EQ(count(*a, peerB->String() + " - Routine: sequential sender - stopped"), 1);
  EXPECT_EQ(count(*a, peerB->String() + " - Routine: sequential receiver - stopped"), 1);
}

TEST_P(DataPathTest, PermanentReceiveErrorEndsTheRoutine) {
  // A non-temporary error ends the routine at once, a temporary one is retried.
  std::atomic<int> calls{0};
  conn::ReceiveFunc recv{"test", [&](conn::Buffers, std::span<int>, std::span<std::shared_ptr<conn::Endpoint>>) {
                            calls.fetch_add(1);
                            return conn::IOResult{0, conn::NetError::Make("read udp4", base::Error::New("boom"),
                                                                          false)};
                          }};
  DeviceTestAccess::net(*a->device).stopping.Add(1);
  DeviceTestAccess::queue(*a->device).decryption->wg.Add(1);
  DeviceTestAccess::queue(*a->device).handshake->wg.Add(1);
  DeviceTestAccess::RoutineReceiveIncoming(*a->device, 1, recv);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(count(*a, "V Failed to receive test packet: read udp4: boom"), 1);
}

// The memory transport, with a Close that can be held at its start (the
// device then holds `net` while datagrams still arrive) and a count of the
// datagrams its receive function has handed out.
class GatedBind final : public conn::Bind {
 public:
  GatedBind(orvane::testing::MemoryNetwork& network, const char* addr)
      : inner_(std::make_shared<orvane::testing::MemoryBind>(network, *base::Addr::Parse(addr))) {}

  int BatchSize() const override { return inner_->BatchSize(); }
  base::Error Close() override ORVANE_EXCLUDES(mu_) {
    {
      base::MutexLock l(mu_);
      if (held_) {
        holding_++;
        cv_.SignalAll();
        while (held_) cv_.Wait(mu_);
      }
    }
    return inner_->Close();
  }
  base::Result<OpenResult> Open(uint16_t port) override {
    auto opened = inner_->Open(port);
    if (!opened.ok()) return opened;
    for (auto& fn : opened->recvFns) {
      fn.fn = [this, inner = fn.fn](conn::Buffers bufs, std::span<int> sizes,
                                    std::span<std::shared_ptr<conn::Endpoint>> eps) {
        const conn::IOResult r = inner(bufs, sizes, eps);
        base::MutexLock l(mu_);
        received_ += static_cast<uint64_t>(std::max(r.n, 0));
        cv_.SignalAll();
        return r;
      };
    }
    return opened;
  }
  base::Result<std::shared_ptr<conn::Endpoint>> ParseEndpoint(std::string_view s) override {
    return inner_->ParseEndpoint(s);
  }
  base::Error Send(std::span<const std::span<const uint8_t>> bufs, conn::Endpoint& endpoint) override {
    return inner_->Send(bufs, endpoint);
  }
  base::Error SetMark(uint32_t mark) override { return inner_->SetMark(mark); }

  void Hold() ORVANE_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    held_ = true;
  }
  void Release() ORVANE_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    held_ = false;
    cv_.SignalAll();
  }
  // Wait for a Close to be held, or for `n` datagrams handed out; false
  // after the test's give-up time.
  bool WaitForHeldClose() ORVANE_EXCLUDES(mu_) {
    return waitUntil([this]() ORVANE_REQUIRES(mu_) { return holding_ > 0; });
  }
  bool WaitForReceived(uint64_t n) ORVANE_EXCLUDES(mu_) {
    return waitUntil([this, n]() ORVANE_REQUIRES(mu_) { return received_ >= n; });
  }
  uint64_t Received() ORVANE_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    return received_;
  }

 private:
  template <class Pred>
  bool waitUntil(Pred done) ORVANE_EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + orvane::testing::DefaultTestWait;
    base::MutexLock l(mu_);
    while (!done()) {
      if (!cv_.WaitUntil(mu_, deadline)) return done();
    }
    return true;
  }

  const std::shared_ptr<orvane::testing::MemoryBind> inner_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool held_ ORVANE_GUARDED_BY(mu_) = false;
  int holding_ ORVANE_GUARDED_BY(mu_) = 0;
  uint64_t received_ ORVANE_GUARDED_BY(mu_) = 0;
};

// What closes the transport while datagrams pour in.
struct RebindCase {
  std::string name;
  std::function<base::Error(Device&)> op;
};
void PrintTo(const RebindCase& c, std::ostream* os) { *os << c.name; }

// Closing the transport holds `net` while it waits for the receive
// routines, and a receive routine may wait for room in a peer's inbound
// queue. The sequential receiver that makes that room must never wait for
// `net` itself (a send) meanwhile: here every batch it takes calls for a
// handshake (the initiator's key is in its last minute), more datagrams
// arrive than the queue holds, and the transport is closed in between.
class RebindUnderLoadTest : public ::testing::TestWithParam<RebindCase> {
 protected:
  void SetUp() override {
    aTun = std::make_shared<orvane::testing::MemoryTun>();
    aBind = std::make_shared<orvane::testing::MemoryBind>(network, *base::Addr::Parse("10.0.0.1"));
    a = NewDevice(aTun, aBind, aLog.Logger(), clock);
    bTun = std::make_shared<orvane::testing::MemoryTun>();
    bBind = std::make_shared<GatedBind>(network, "10.0.0.2");
    b = NewDevice(bTun, bBind, bLog.Logger(), clock);
    ASSERT_FALSE(a->SetPrivateKey(aKey));
    ASSERT_FALSE(b->SetPrivateKey(bKey));
    ASSERT_FALSE(a->Up());
    ASSERT_FALSE(b->Up());
    peerB = *a->NewPeer(bKey.publicKey());
    DeviceTestAccess::allowedips(*a).Insert(*base::Prefix::Parse("192.168.2.0/24"), peerB);
    peerB->SetEndpoint(*aBind->ParseEndpoint("10.0.0.2:" + std::to_string(b->ListenPort())));
    peerB->Start();
    peerA = *b->NewPeer(aKey.publicKey());
    DeviceTestAccess::allowedips(*b).Insert(*base::Prefix::Parse("192.168.1.0/24"), peerA);
    peerA->SetEndpoint(*aBind->ParseEndpoint("10.0.0.1:" + std::to_string(a->ListenPort())));
    peerA->Start();
  }

  void TearDown() override {
    bBind->Release();
    peerA.reset();
    peerB.reset();
    if (HasFailure()) {
      for (const auto& line : bLog.Lines()) std::cerr << "B " << line << "\n";
    }
  }

  orvane::testing::ManualClock clock;
  orvane::testing::MemoryNetwork network;
  const NoisePrivateKey aKey = testPrivateKey();
  const NoisePrivateKey bKey = testPrivateKey();
  LogCapture aLog;
  LogCapture bLog;
  std::shared_ptr<orvane::testing::MemoryTun> aTun;
  std::shared_ptr<orvane::testing::MemoryTun> bTun;
  std::shared_ptr<orvane::testing::MemoryBind> aBind;
  std::shared_ptr<GatedBind> bBind;
  std::unique_ptr<Device> a;
  std::unique_ptr<Device> b;
  std::shared_ptr<Peer> peerB;  // A's view of B
  std::shared_ptr<Peer> peerA;  // B's view of A
};

TEST_P(RebindUnderLoadTest, ClosingTheTransportEndsUnderInboundLoad) {
  // B initiates with a keepalive, which leaves no timer armed but the
  // keys' wipe; B's key then enters its last minute, so that what B
  // receives calls for a handshake.
  peerA->SendKeepalive();
  ASSERT_TRUE(aLog.WaitFor(peerB->String() + " - Receiving keepalive packet"));
  // B's sender looks at its key's age once the keepalive is out.
  DeviceTestAccess::sequential(*peerA).sender.WaitIdle();
  clock.Advance(RejectAfterTime - KeepaliveTimeout);

  bBind->Hold();
  base::Notification done;
  std::thread op([&] {
    EXPECT_FALSE(GetParam().op(*b));
    done.Notify();
  });
  EXPECT_TRUE(bBind->WaitForHeldClose());
  // B holds `net` now. The first datagram calls for B's handshake, which
  // waits for `net`; then more than B's inbound queue holds.
  const int initiations = bLog.Count(peerA->String() + " - Sending handshake initiation");
  const uint64_t received = bBind->Received();
  EXPECT_TRUE(aTun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", 1)));
  EXPECT_TRUE(bLog.WaitFor(peerA->String() + " - Sending handshake initiation", initiations + 1));
  const uint32_t flood = static_cast<uint32_t>(QueueInboundSize) + 64;
  for (uint32_t i = 2; i <= flood; i++) EXPECT_TRUE(aTun->InjectPacket(ipv4("192.168.1.1", "192.168.2.1", i)));
  // Had nothing taken datagrams from the queue since the first, the
  // receive routine would now be waiting for room.
  EXPECT_TRUE(bBind->WaitForReceived(received + 1 + QueueInboundSize + 1));
  bBind->Release();

  EXPECT_TRUE(done.WaitForNotificationWithTimeout(orvane::testing::DefaultTestWait))
      << "closing the transport never ended";
  while (!done.HasBeenNotified()) {
    // Room for the receive routine, so that the test ends.
    if (auto got = DeviceTestAccess::queue(*peerA).inbound->c.TryReceive()) {
      (*got)->mutex.Lock();
      DeviceTestAccess::pool(*b).PutInboundBatch(*got);
    }
    std::this_thread::yield();
  }
  op.join();
}

INSTANTIATE_TEST_SUITE_P(
    Ops, RebindUnderLoadTest,
    ::testing::Values(RebindCase{"ListenPortChange", [](Device& d) { return d.IpcSet("listen_port=51999\n"); }},
                      RebindCase{"Down", [](Device& d) { return d.Down(); }},
                      RebindCase{"Close",
                                 [](Device& d) {
                                   d.Close();
                                   return base::Error();
                                 }}),
    [](const ::testing::TestParamInfo<RebindCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orvane::device
