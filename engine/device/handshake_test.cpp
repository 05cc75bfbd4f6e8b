// Two devices over the memory transport complete handshakes through their
// receive routines and handshake workers.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/device/device.h"
#include "engine/device/device_test_access.h"
#include "engine/device/device_test_util.h"
#include "engine/device/tavik/wire_state.h"
#include "engine/ratelimiter/ratelimiter_test_access.h"
#include "testing/manual_clock.h"

namespace orvane::device {
namespace {

using namespace std::chrono_literals;

class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = std::make_unique<TestDevice>(network, "10.0.0.1", clock);
    b = std::make_unique<TestDevice>(network, "10.0.0.2", clock);
    ASSERT_FALSE(a->device->Up());
    ASSERT_FALSE(b->device->Up());
    peerB = *a->device->NewPeer(b->PublicKey());
    peerA = *b->device->NewPeer(a->PublicKey());
    peerB->SetEndpoint(b->Endpoint());
    peerA->SetEndpoint(a->Endpoint());
    peerB->Start();
    peerA->Start();
  }

  void TearDown() override {
    if (!expectNoErrors) return;
    for (auto* d : {a.get(), b.get()}) {
      for (const auto& line : d->log.Lines()) {
        EXPECT_NE(line.rfind("E ", 0), 0u) << line;
      }
    }
  }

  // Sends `datagram` from A's transport to B.
  void injectFromA(const std::vector<uint8_t>& datagram) {
    const std::array<std::span<const uint8_t>, 1> bufs{std::span<const uint8_t>(datagram)};
    ASSERT_FALSE(a->bind->Send(bufs, *b->Endpoint()));
  }

  // Returns once the element a handshake worker of `d` is handling is done:
  // workers hold the settings lock shared for a whole element.
  static void finishElementInProgress(TestDevice& d) { base::WriteLock l(DeviceTestAccess::TavikSecMux(*d.device)); }

  void putUnderLoad(TestDevice& d) {
    DeviceTestAccess::rate(*d.device).underLoadUntil.store((clock.Now() + 1h).count());
  }

  bool expectNoErrors = true;
  orvane::testing::ManualClock clock;
  orvane::testing::MemoryNetwork network;
  std::unique_ptr<TestDevice> a;
  std::unique_ptr<TestDevice> b;
  std::shared_ptr<Peer> peerB;  // A's view of B
  std::shared_ptr<Peer> peerA;  // B's view of A
};

TEST_F(HandshakeTest, TwoDevicesCompleteAHandshake) {
  // The initiator's first keepalive would confirm the responder's keypair;
  // it is lost here so that the confirmation can be done by hand.
  a->bind->SetHook([](orvane::testing::Datagram& d) {
    return d.bytes.size() == MessageKeepaliveSize ? orvane::testing::MemoryBind::Verdict::Drop
                                                  : orvane::testing::MemoryBind::Verdict::Deliver;
  });
  ASSERT_FALSE(peerB->SendHandshakeInitiation(false));
  // The worker stages a keepalive once the keypair is in place.
  ASSERT_TRUE(a->log.WaitFor(peerB->String() + " - Sending keepalive packet"));

  EXPECT_GT(DeviceTestAccess::lastHandshakeNano(*peerB).load(), 0);
  auto current = DeviceTestAccess::keypairs(*peerB).Current();
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->isInitiator);

  // The responder holds its keypair as `next` until the initiator uses it.
  EXPECT_EQ(DeviceTestAccess::keypairs(*peerA).Current(), nullptr);
  auto next = DeviceTestAccess::keypairs(*peerA).next.load();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->localIndex, current->remoteIndex);
  EXPECT_EQ(DeviceTestAccess::lastHandshakeNano(*peerA).load(), 0);
  // What the inbound path does with the first packet under `next`.
  ASSERT_TRUE(peerA->ReceivedWithKeypair(next));
  DeviceTestAccess::timersHandshakeComplete(*peerA);
  EXPECT_EQ(DeviceTestAccess::keypairs(*peerA).Current(), next);
  EXPECT_GT(DeviceTestAccess::lastHandshakeNano(*peerA).load(), 0);

  // Bare messages on the wire, counted on both sides (B counts its send
  // after A may already have the response).
  finishElementInProgress(*b);
  auto sentA = a->bind->Sent();
  auto sentB = b->bind->Sent();
  ASSERT_GE(sentA.size(), 1u);  // then the keepalive, perhaps not yet
  ASSERT_EQ(sentB.size(), 1u);
  EXPECT_EQ(sentA[0].bytes.size(), MessageInitiationSize);
  EXPECT_EQ(sentB[0].bytes.size(), MessageResponseSize);
  EXPECT_GE(DeviceTestAccess::txBytes(*peerB).load(), MessageInitiationSize);
  EXPECT_EQ(DeviceTestAccess::rxBytes(*peerB).load(), MessageResponseSize);
  EXPECT_EQ(DeviceTestAccess::txBytes(*peerA).load(), MessageResponseSize);
  EXPECT_EQ(DeviceTestAccess::rxBytes(*peerA).load(), MessageInitiationSize);
  EXPECT_EQ(b->log.Count(peerA->String() + " - Received handshake initiation"), 1);
  EXPECT_EQ(b->log.Count(peerA->String() + " - Sending handshake response"), 1);
}

TEST_F(HandshakeTest, InitiationsAreRateGated) {
  // Unanswered, so that no response races with the next initiation.
  b->device->RemovePeer(a->PublicKey());
  ASSERT_FALSE(peerB->SendHandshakeInitiation(false));
  ASSERT_FALSE(peerB->SendHandshakeInitiation(false));
  EXPECT_EQ(a->log.Count("Sending handshake initiation"), 1);
  clock.Advance(5s);
  ASSERT_FALSE(peerB->SendHandshakeInitiation(false));
  EXPECT_EQ(a->log.Count("Sending handshake initiation"), 2);
}

TEST_F(HandshakeTest, UnansweredInitiationIsRetransmitted) {
  b->device->RemovePeer(a->PublicKey());
  ASSERT_FALSE(peerB->SendHandshakeInitiation(false));
  ASSERT_TRUE(b->log.WaitFor("Received invalid initiation message from 10.0.0.1:"));
  clock.Advance(RekeyTimeout + std::chrono::milliseconds(RekeyTimeoutJitterMaxMs));
  DeviceTestAccess::WaitTimers(*a->device);
  EXPECT_EQ(a->log.Count(peerB->String() + " - Handshake did not complete after 5 seconds, retrying (try 2)"), 1);
  EXPECT_EQ(a->log.Count("Sending handshake initiation"), 2);
  EXPECT_EQ(DeviceTestAccess::timers(*peerB).handshakeAttempts.load(), 1u);
}

TEST_F(HandshakeTest, RetransmissionGivesUpAfter20Tries) {
  b->device->RemovePeer(a->PublicKey());
  ASSERT_FALSE(peerB->SendHandshakeInitiation(false));
  for (int i = 0; i < 20; i++) {
    clock.Advance(RekeyTimeout + std::chrono::milliseconds(RekeyTimeoutJitterMaxMs));
    DeviceTestAccess::WaitTimers(*a->device);
  }
  EXPECT_EQ(a->log.Count("Sending handshake initiation"), 20);
  EXPECT_EQ(a->log.Count("retrying (try 20)"), 1);
  EXPECT_EQ(a->log.Count(peerB->String() + " - Handshake did not complete after 20 attempts, giving up"), 1);
  EXPECT_TRUE(DeviceTestAccess::timers(*peerB).zeroKeyMaterial->IsPending());
  EXPECT_FALSE(DeviceTestAccess::timers(*peerB).retransmitHandshake->IsPending());
}

TEST_F(HandshakeTest, ReplayedInitiationIsDropped) {
  ASSERT_FALSE(peerB->SendHandshakeInitiation(false));
  ASSERT_TRUE(a->log.WaitFor("Received handshake response"));
  clock.Advance(1s);
  injectFromA(a->bind->Sent()[0].bytes);
  ASSERT_TRUE(b->log.WaitFor(peerA->String() + " - ConsumeMessageInitiation: handshake replay @ "));
  ASSERT_TRUE(b->log.WaitFor("Received invalid initiation message from 10.0.0.1:"));
  EXPECT_EQ(b->log.Count("Received handshake initiation"), 1);
}

TEST_F(HandshakeTest, WrongMAC1IsDroppedEvenWithoutLoad) {
  ASSERT_FALSE(peerB->SendHandshakeInitiation(false));
  ASSERT_TRUE(a->log.WaitFor("Received handshake response"));
  auto datagram = a->bind->Sent()[0].bytes;
  datagram[MessageInitiationSize - 32] ^= 1;
  injectFromA(datagram);
  ASSERT_TRUE(b->log.WaitFor("V Received packet with invalid mac1"));
}

TEST_F(HandshakeTest, MalformedDatagramsAreDropped) {
  std::vector<std::vector<uint8_t>> typed = {
      std::vector<uint8_t>(31, 1),                         // too short
      std::vector<uint8_t>(MessageInitiationSize + 1, 0),  // wrong size for its type
      std::vector<uint8_t>(MessageResponseSize - 1, 0),
      std::vector<uint8_t>(MessageCookieReplySize, 0),
      std::vector<uint8_t>(200, 0xff),                     // unknown type
  };
  typed[1][0] = 1;
  typed[2][0] = 2;
  typed[3][0] = 3;  // a cookie reply for an unknown index
  for (const auto& d : typed) injectFromA(d);
  ASSERT_TRUE(b->log.WaitFor("V Received message with unknown type"));
  // The device still works.
  ASSERT_FALSE(peerB->SendHandshakeInitiation(false));
  ASSERT_TRUE(a->log.WaitFor("Received handshake response"));
}

TEST_F(HandshakeTest, UnderLoadACookieIsEarnedThenAccepted) {
  putUnderLoad(*b);
  ASSERT_FALSE(peerB->SendHandshakeInitiation(false));
  ASSERT_TRUE(a->log.WaitFor("V Receiving cookie response from 10.0.0.2:"));
  finishElementInProgress(*a);
  EXPECT_EQ(b->log.Count("V Sending cookie response for denied handshake message for 10.0.0.1:"), 1);
  auto replies = b->bind->Sent();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].bytes.size(), MessageCookieReplySize);
  EXPECT_EQ(base::LoadLittleEndian32(replies[0].bytes.data()),
            DeviceTestAccess::wire(*b->device).MessageCookieReplyType.load());
  EXPECT_EQ(a->log.Count("Could not decrypt invalid cookie response"), 0);

  // The retransmission carries a MAC2 made with the cookie.
  putUnderLoad(*b);
  clock.Advance(RekeyTimeout + std::chrono::milliseconds(RekeyTimeoutJitterMaxMs));
  DeviceTestAccess::WaitTimers(*a->device);
  ASSERT_TRUE(a->log.WaitFor(peerB->String() + " - Received handshake response"));
  auto sent = a->bind->Sent();
  ASSERT_GE(sent.size(), 2u);  // two initiations, then the keepalive
  const std::vector<uint8_t> zeroMAC2(16, 0);
  EXPECT_EQ(std::vector<uint8_t>(sent[0].bytes.end() - 16, sent[0].bytes.end()), zeroMAC2);
  EXPECT_NE(std::vector<uint8_t>(sent[1].bytes.end() - 16, sent[1].bytes.end()), zeroMAC2);
  EXPECT_EQ(b->log.Count("Sending cookie response"), 1);
}

TEST_F(HandshakeTest, UnderLoadAFloodFromOneSourceIsRateLimited) {
  // Earn a cookie, then replay the accepted initiation many times at one
  // instant: past the MAC checks, the limiter lets four through (a new
  // bucket holds four packets' worth of credit at once).
  putUnderLoad(*b);
  ASSERT_FALSE(peerB->SendHandshakeInitiation(false));
  ASSERT_TRUE(a->log.WaitFor("Receiving cookie response"));
  finishElementInProgress(*a);
  clock.Advance(RekeyTimeout + std::chrono::milliseconds(RekeyTimeoutJitterMaxMs));
  putUnderLoad(*b);
  DeviceTestAccess::WaitTimers(*a->device);
  ASSERT_TRUE(a->log.WaitFor("Received handshake response"));
  const std::vector<uint8_t> withCookie = a->bind->Sent()[1].bytes;

  clock.Advance(2s);  // the first bucket is forgotten
  putUnderLoad(*b);
  ratelimiter::RatelimiterTestAccess::WaitIdle(*DeviceTestAccess::rate(*b->device).limiter);
  constexpr int flood = 12;
  for (int i = 0; i < flood; i++) injectFromA(withCookie);
  // The receive routine logs this one after it has queued the flood;
  // closing then drains the handshake queue through the workers.
  injectFromA(std::vector<uint8_t>(MessageTransportSize, 0xee));
  ASSERT_TRUE(b->log.WaitFor("Received message with unknown type"));
  b->device->Close();
  // Each message the limiter let through was refused by the handshake (a
  // replay, or a stopped peer once closing began); the rest went silently.
  EXPECT_EQ(b->log.Count("Received invalid initiation message from 10.0.0.1:"), 4);
  EXPECT_EQ(b->log.Count("Received handshake initiation"), 1);
}

TEST_F(HandshakeTest, PrivateKeyChangeMidHandshake) {
  ASSERT_FALSE(b->device->SetPrivateKey(testPrivateKey()));
  ASSERT_FALSE(peerB->SendHandshakeInitiation(false));
  // MAC1 was made for B's old key.
  ASSERT_TRUE(b->log.WaitFor("Received packet with invalid mac1"));
  EXPECT_EQ(DeviceTestAccess::keypairs(*peerB).Current(), nullptr);
}

TEST_F(HandshakeTest, RemovedResponderAndDownUp) {
  ASSERT_FALSE(peerB->SendHandshakeInitiation(false));
  ASSERT_TRUE(a->log.WaitFor("Sending keepalive packet"));
  // Sent before the transport closes, so that its send does not fail.
  ASSERT_TRUE(b->log.WaitFor("Receiving keepalive packet"));
  ASSERT_FALSE(a->device->Down());
  EXPECT_EQ(DeviceTestAccess::keypairs(*peerB).Current(), nullptr);
  ASSERT_FALSE(a->device->Up());
  // The new port of A is learnt from the next initiation (roaming).
  clock.Advance(1s);
  ASSERT_FALSE(peerB->SendHandshakeInitiation(false));
  ASSERT_TRUE(a->log.WaitFor("Sending keepalive packet", 2));
  EXPECT_EQ(peerA->CurrentEndpoint()->DstToString(), a->bind->LocalAddr().String());
  EXPECT_TRUE(DeviceTestAccess::keypairs(*peerB).Current());
}

TEST_F(HandshakeTest, RoamingFollowsTheInitiator) {
  ASSERT_FALSE(a->bind->SetLocalAddr(*base::AddrPort::Parse("10.0.0.7:0")));
  ASSERT_FALSE(peerB->SendHandshakeInitiation(false));
  ASSERT_TRUE(a->log.WaitFor("Received handshake response"));
  EXPECT_EQ(peerA->CurrentEndpoint()->DstIP(), *base::Addr::Parse("10.0.0.7"));
}

// Configuration changes and teardown while both sides keep initiating: no
// deadlock, every thread joined, sanitizers quiet.
TEST_F(HandshakeTest, ChangesAndCloseWhileHandshakesAreInFlight) {
  expectNoErrors = false;  // sends to a closed transport fail, and say so
  std::atomic<bool> stop{false};
  std::thread initiators([&] {
    while (!stop.load()) {
      clock.Advance(RekeyTimeout);
      (void)peerB->SendHandshakeInitiation(false);
      (void)peerA->SendHandshakeInitiation(false);
    }
  });
  ASSERT_TRUE(a->log.WaitFor("Sending handshake initiation", 3));
  for (int round = 0; round < 5; round++) {
    ASSERT_FALSE(b->device->Down());
    ASSERT_FALSE(b->device->Up());
    ASSERT_FALSE(a->device->SetPrivateKey(testPrivateKey()));
    peerB->ExpireCurrentKeypairs();
    b->device->RemovePeer(a->PublicKey());
    auto again = b->device->NewPeer(a->PublicKey());
    ASSERT_TRUE(again.ok());
    (*again)->SetEndpoint(a->Endpoint());
    (*again)->Start();
  }
  b->device->Close();
  stop.store(true);
  initiators.join();
  a->device->Close();
  EXPECT_EQ(a->log.Count("Device closed"), 1);
}

TEST_F(HandshakeTest, CloseWithMessagesQueued) {
  expectNoErrors = false;  // closing may cut the exchange between its steps
  for (int i = 0; i < 50; i++) injectFromA(std::vector<uint8_t>(MessageInitiationSize, 0));
  ASSERT_FALSE(peerB->SendHandshakeInitiation(false));
  b->device->Close();
  a->device->Close();
  EXPECT_TRUE(b->device->Closed().HasBeenNotified());
}

}  // namespace
}  // namespace orvane::device
