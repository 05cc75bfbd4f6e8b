/*
 * Drives the handshake between two in-memory devices that share a manually advanced clock, calling
 * the message steps directly instead of bringing the devices up. The tests check that both sides
 * derive matching keypairs, and that altered, replayed, flooding, misaddressed or out-of-order
 * messages are refused without changing state. They also check that each device writes and checks
 * its own message type values, how keypairs move between next, current and previous, and what
 * wiping leaves behind. Most tests advance the clock a second between exchanges, so each
 * initiation carries a newer timestamp and falls outside the 20 ms flood window.
 */
#include "engine/device/noise_protocol.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/crypto/crypto.h"
#include "engine/device/device.h"
#include "engine/device/device_test_access.h"
#include "engine/device/device_test_util.h"
#include "engine/device/tavik/wire_state.h"
#include "testing/latch.h"
#include "testing/manual_clock.h"

namespace orvane::device {
namespace {

using namespace std::chrono_literals;

// Two devices that know each other, not up: the message operations are
// driven by hand.
class NoiseTest : public ::testing::Test {
 protected:
  // Each device learns the other's key as a peer; the peers are started because the create steps
  // and ConsumeMessageInitiation refuse a peer that is not running.
  void SetUp() override {
    a = std::make_unique<TestDevice>(network, "10.0.0.1", clock);
    b = std::make_unique<TestDevice>(network, "10.0.0.2", clock);
    peerB = *a->device->NewPeer(b->PublicKey());
    peerA = *b->device->NewPeer(a->PublicKey());
    peerB->Start();
    peerA->Start();
  }

  // A full exchange; leaves A with `current` and B with `next`.
  void handshake() {
    // BeginSymmetricSession returns an error that is false on success, hence ASSERT_FALSE; the
    // responder derives its keypair right after creating the response, the initiator right after
    // consuming it.
    auto init = a->device->CreateMessageInitiation(*peerB);
    ASSERT_TRUE(init.ok());
    ASSERT_EQ(b->device->ConsumeMessageInitiation(*init), peerA);
    auto resp = b->device->CreateMessageResponse(*peerA);
    ASSERT_TRUE(resp.ok());
    ASSERT_FALSE(peerA->BeginSymmetricSession());
    ASSERT_EQ(a->device->ConsumeMessageResponse(*resp), peerB);
    ASSERT_FALSE(peerB->BeginSymmetricSession());
  }

  orvane::testing::ManualClock clock;
  orvane::testing::MemoryNetwork network;
  std::unique_ptr<TestDevice> a;
  std::unique_ptr<TestDevice> b;
  std::shared_ptr<Peer> peerB;  // A's view of B
  std::shared_ptr<Peer> peerA;  // B's view of A
};

// Sealed with `from`, opened with `to`.
bool carries(const Keypair& from, const Keypair& to) {
  const std::array<uint8_t, 5> plain{1, 2, 3, 4, 5};
  std::array<uint8_t, 5 + crypto::AeadTagSize> sealed{};
  const auto nonce = crypto::Aead::CounterNonce(7);
  from.send.Seal(sealed, nonce, plain, {});
  std::array<uint8_t, 5> opened{};
  return to.receive.Open(opened, nonce, sealed, {}) && opened == plain;
}

TEST_F(NoiseTest, BothSidesDeriveMatchingKeypairs) {
  handshake();
  // The responder's keypair waits in next, and its current stays empty, until a packet arrives
  // with it.
  auto initiator = DeviceTestAccess::keypairs(*peerB).Current();
  auto responder = DeviceTestAccess::keypairs(*peerA).next.load();
  ASSERT_TRUE(initiator);
  ASSERT_TRUE(responder);
  EXPECT_EQ(DeviceTestAccess::keypairs(*peerA).Current(), nullptr);
  EXPECT_TRUE(initiator->isInitiator);
  EXPECT_FALSE(responder->isInitiator);
  EXPECT_EQ(initiator->remoteIndex, responder->localIndex);
  EXPECT_EQ(responder->remoteIndex, initiator->localIndex);
  EXPECT_TRUE(carries(*initiator, *responder));
  EXPECT_TRUE(carries(*responder, *initiator));
  // The indices now name the keypairs, not handshakes.
  EXPECT_EQ(DeviceTestAccess::indexTable(*a->device).Lookup(initiator->localIndex).keypair, initiator);
  EXPECT_EQ(DeviceTestAccess::indexTable(*b->device).Lookup(responder->localIndex).keypair, responder);
}

TEST_F(NoiseTest, PresharedKeyMustMatch) {
  {
    // Only B's copy of the preshared key changes; it is first used in the response, so both
    // initiation steps and the response's creation still succeed and only A's check of the empty
    // payload fails.
    base::WriteLock l(DeviceTestAccess::handshake(*peerA).mutex);
    DeviceTestAccess::handshake(*peerA).presharedKey.bytes[0] = 1;
  }
  auto init = a->device->CreateMessageInitiation(*peerB);
  ASSERT_TRUE(init.ok());
  ASSERT_EQ(b->device->ConsumeMessageInitiation(*init), peerA);
  auto resp = b->device->CreateMessageResponse(*peerA);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(a->device->ConsumeMessageResponse(*resp), nullptr);
}

TEST_F(NoiseTest, TamperedInitiationIsRefused) {
  // Changing the ephemeral alters the transcript hash and the derived key, so even the untouched
  // static field no longer opens.
  const std::vector<std::pair<std::string, std::function<void(MessageInitiation&)>>> cases = {
      {"ephemeral", [](MessageInitiation& m) { m.Ephemeral[3] ^= 1; }},
      {"static", [](MessageInitiation& m) { m.Static[10] ^= 1; }},
      {"static tag", [](MessageInitiation& m) { m.Static[47] ^= 1; }},
      {"timestamp", [](MessageInitiation& m) { m.Timestamp[0] ^= 1; }},
      {"timestamp tag", [](MessageInitiation& m) { m.Timestamp[27] ^= 1; }},
  };
  for (const auto& [name, tamper] : cases) {
    SCOPED_TRACE(name);
    // A new second per case keeps each initiation's timestamp newer than the last one consumed and
    // outside its flood window.
    clock.Advance(1s);
    auto init = a->device->CreateMessageInitiation(*peerB);
    ASSERT_TRUE(init.ok());
    MessageInitiation bad = *init;
    tamper(bad);
    EXPECT_EQ(b->device->ConsumeMessageInitiation(bad), nullptr);
    // The failed attempt left no trace: the genuine message still works.
    EXPECT_EQ(b->device->ConsumeMessageInitiation(*init), peerA);
  }
}

TEST_F(NoiseTest, TamperedResponseIsRefused) {
  const std::vector<std::pair<std::string, std::function<void(MessageResponse&)>>> cases = {
      {"ephemeral", [](MessageResponse& m) { m.Ephemeral[0] ^= 0x80; }},
      {"empty", [](MessageResponse& m) { m.Empty[5] ^= 1; }},
      {"receiver", [](MessageResponse& m) { m.Receiver ^= 1; }},
  };
  for (const auto& [name, tamper] : cases) {
    SCOPED_TRACE(name);
    clock.Advance(1s);
    auto init = a->device->CreateMessageInitiation(*peerB);
    ASSERT_TRUE(init.ok());
    ASSERT_EQ(b->device->ConsumeMessageInitiation(*init), peerA);
    auto resp = b->device->CreateMessageResponse(*peerA);
    ASSERT_TRUE(resp.ok());
    MessageResponse bad = *resp;
    tamper(bad);
    EXPECT_EQ(a->device->ConsumeMessageResponse(bad), nullptr);
    // Failed consumes commit nothing, so the genuine response still completes the exchange.
    EXPECT_EQ(a->device->ConsumeMessageResponse(*resp), peerB);
  }
}

TEST_F(NoiseTest, TimestampNotNewerIsAReplay) {
  auto init = a->device->CreateMessageInitiation(*peerB);
  ASSERT_TRUE(init.ok());
  ASSERT_EQ(b->device->ConsumeMessageInitiation(*init), peerA);
  // Long after the flood window, the same timestamp is still refused.
  clock.Advance(1s);
  // Refused as a replay, not a flood: a second has passed, so the timestamp check is what stops
  // it.
  EXPECT_EQ(b->device->ConsumeMessageInitiation(*init), nullptr);
  EXPECT_EQ(b->log.Count("ConsumeMessageInitiation: handshake replay @"), 1);

  // A message sealed with an older clock reading is refused too.
  clock.SetUnixNanos(orvane::testing::ManualClock::StartUnixNanos);
  auto older = a->device->CreateMessageInitiation(*peerB);
  ASSERT_TRUE(older.ok());
  EXPECT_EQ(b->device->ConsumeMessageInitiation(*older), nullptr);
  EXPECT_EQ(b->log.Count("handshake replay"), 2);
}

// Copies of one initiation handled by several workers at once: exactly one
// of them may be consumed (and answered).
TEST_F(NoiseTest, CopiesConsumedAtOnceAreAnsweredOnce) {
  // Four workers per round for thirty rounds; the latch releases them together so their
  // read-locked checks overlap, and only the re-check under the write lock keeps the count at one.
  constexpr int copies = 4;
  for (int round = 0; round < 30; round++) {
    SCOPED_TRACE(round);
    clock.Advance(1s);
    auto init = a->device->CreateMessageInitiation(*peerB);
    ASSERT_TRUE(init.ok());
    orvane::testing::Latch start(copies);
    std::atomic<int> consumed{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < copies; i++) {
      workers.emplace_back([&] {
        start.ArriveAndWait();
        if (b->device->ConsumeMessageInitiation(*init)) consumed.fetch_add(1);
      });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(consumed.load(), 1);
  }
}

TEST_F(NoiseTest, InitiationsWithin20msAreAFlood) {
  // The nanoseconds of a timestamp are whitened to multiples of 2^24; start
  // 5 ms before such a step so that a message 10 ms later carries a newer
  // timestamp.
  constexpr int64_t grain = int64_t{1} << 24;
  // Two grains are 2 × 16,777,216 = 33,554,432 ns, about 33.6 ms.
  clock.SetUnixNanos(orvane::testing::ManualClock::StartUnixNanos + 10'000'000'000 + 2 * grain - 5'000'000);

  auto first = a->device->CreateMessageInitiation(*peerB);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(b->device->ConsumeMessageInitiation(*first), peerA);

  // 10 ms after the first consumption, within the 20 ms rate, so the second initiation is a flood.
  clock.Advance(10ms);
  auto second = a->device->CreateMessageInitiation(*peerB);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(b->device->ConsumeMessageInitiation(*second), nullptr);
  EXPECT_EQ(b->log.Count("ConsumeMessageInitiation: handshake flood"), 1);

  // The refused second initiation did not update the last consumption, so the gap counts from the
  // first: 10 + 15 = 25 ms, over 20 ms.
  clock.Advance(15ms);
  auto third = a->device->CreateMessageInitiation(*peerB);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(b->device->ConsumeMessageInitiation(*third), peerA);
}

TEST_F(NoiseTest, WrongStaticKeyFails) {
  // A believes B has another key: B cannot open the initiation.
  TestDevice c(network, "10.0.0.3", clock);
  auto peerC = *a->device->NewPeer(c.PublicKey());
  peerC->Start();
  // Sealed for C's static key, so B's static private key derives a different key and the static
  // field fails to open.
  auto init = a->device->CreateMessageInitiation(*peerC);
  ASSERT_TRUE(init.ok());
  EXPECT_EQ(b->device->ConsumeMessageInitiation(*init), nullptr);

  // C knows A's key, but A did not address C: nothing opens.
  (void)c.device->NewPeer(a->PublicKey());
  // The peer that C makes for A is never started, and ConsumeMessageInitiation refuses a peer that
  // is not running.
  EXPECT_EQ(c.device->ConsumeMessageInitiation(*init), nullptr);

  // An initiator unknown to B is refused even though it addressed B.
  auto peerBFromC = *c.device->NewPeer(b->PublicKey());
  peerBFromC->Start();
  auto stranger = c.device->CreateMessageInitiation(*peerBFromC);
  ASSERT_TRUE(stranger.ok());
  // B can open the static field but has no peer for C's key, so the lookup finds nothing.
  EXPECT_EQ(b->device->ConsumeMessageInitiation(*stranger), nullptr);
}

TEST_F(NoiseTest, StoppedPeerIsNotAnswered) {
  // Stopping B's peer for A makes B refuse at the running check after finding the peer; A's side
  // is unaffected.
  peerA->Stop();
  auto init = a->device->CreateMessageInitiation(*peerB);
  ASSERT_TRUE(init.ok());
  EXPECT_EQ(b->device->ConsumeMessageInitiation(*init), nullptr);
}

TEST_F(NoiseTest, ResponseNeedsAnInitiationInFlight) {
  handshake();
  // The initiation's index now names a keypair: a second response to it is
  // ignored.
  clock.Advance(1s);
  auto init = a->device->CreateMessageInitiation(*peerB);
  ASSERT_TRUE(init.ok());
  ASSERT_EQ(b->device->ConsumeMessageInitiation(*init), peerA);
  auto resp = b->device->CreateMessageResponse(*peerA);
  ASSERT_TRUE(resp.ok());
  MessageResponse stale = *resp;
  // A's current keypair index maps to a keypair, not a handshake, so the lookup yields no
  // handshake.
  stale.Receiver = DeviceTestAccess::keypairs(*peerB).Current()->localIndex;
  EXPECT_EQ(a->device->ConsumeMessageResponse(stale), nullptr);

  // Both sides initiated: A consumed B's initiation, so B's response to A's
  // earlier initiation no longer fits.
  clock.Advance(1s);
  auto initA = a->device->CreateMessageInitiation(*peerB);
  ASSERT_TRUE(initA.ok());
  ASSERT_EQ(b->device->ConsumeMessageInitiation(*initA), peerA);
  // B's own initiation moves its state from InitiationConsumed to InitiationCreated, so B can no
  // longer respond to A.
  auto initB = b->device->CreateMessageInitiation(*peerA);
  ASSERT_TRUE(initB.ok());
  ASSERT_EQ(a->device->ConsumeMessageInitiation(*initB), peerB);
  auto respB = b->device->CreateMessageResponse(*peerA);
  EXPECT_FALSE(respB.ok());
  EXPECT_EQ(respB.error().Text(), "handshake initiation must be consumed first");
}

TEST_F(NoiseTest, ResponseWithoutConsumedInitiationIsAnError) {
  auto resp = b->device->CreateMessageResponse(*peerA);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Text(), "handshake initiation must be consumed first");
  // A fresh peer's handshake is zeroed, so both the response and the keypair derivation refuse it.
  auto err = peerA->BeginSymmetricSession();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid state for keypair derivation: handshakeZeroed");
}

TEST_F(NoiseTest, TypeValuesInForceAreWrittenAndChecked) {
  // Each device writes and checks its own values.
  DeviceTestAccess::wire(*a->device).MessageInitiationType.store(77);
  DeviceTestAccess::wire(*b->device).MessageInitiationType.store(77);
  DeviceTestAccess::wire(*b->device).MessageResponseType.store(78);
  auto init = a->device->CreateMessageInitiation(*peerB);
  ASSERT_TRUE(init.ok());
  EXPECT_EQ(init->Type, 77u);
  MessageInitiation defaultType = *init;
  defaultType.Type = tavik::DefaultMessageInitiationType;
  // B, now expecting 77, refuses the default value.
  EXPECT_EQ(b->device->ConsumeMessageInitiation(defaultType), nullptr);
  ASSERT_EQ(b->device->ConsumeMessageInitiation(*init), peerA);
  auto resp = b->device->CreateMessageResponse(*peerA);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->Type, 78u);
  EXPECT_EQ(a->device->ConsumeMessageResponse(*resp), nullptr);
}

TEST_F(NoiseTest, ResponderPromotesNextOnFirstReceivedPacket) {
  handshake();
  auto first = DeviceTestAccess::keypairs(*peerA).next.load();
  // A null keypair promotes nothing; the pending one is promoted once, and a second call with it
  // returns false because next is now empty.
  EXPECT_FALSE(peerA->ReceivedWithKeypair(nullptr));
  EXPECT_TRUE(peerA->ReceivedWithKeypair(first));
  EXPECT_EQ(DeviceTestAccess::keypairs(*peerA).Current(), first);
  EXPECT_EQ(DeviceTestAccess::keypairs(*peerA).next.load(), nullptr);
  EXPECT_FALSE(peerA->ReceivedWithKeypair(first));

  // A second exchange: the old current becomes previous on promotion, and
  // the one before that loses its index.
  clock.Advance(1s);
  handshake();
  auto second = DeviceTestAccess::keypairs(*peerA).next.load();
  ASSERT_TRUE(peerA->ReceivedWithKeypair(second));
  EXPECT_EQ(DeviceTestAccess::keypairs(*peerA).Current(), second);
  {
    base::ReadLock l(DeviceTestAccess::keypairs(*peerA).mutex);
    EXPECT_EQ(DeviceTestAccess::keypairs(*peerA).previous, first);
  }
  clock.Advance(1s);
  // A third exchange pushes first out of previous, and B's index table no longer maps its index to
  // a peer.
  handshake();
  ASSERT_TRUE(peerA->ReceivedWithKeypair(DeviceTestAccess::keypairs(*peerA).next.load()));
  EXPECT_EQ(DeviceTestAccess::indexTable(*b->device).Lookup(first->localIndex).peer, nullptr);
}

TEST_F(NoiseTest, InitiatorRotatesCurrentIntoPrevious) {
  // The initiator installs each new keypair straight into current and moves the old one to
  // previous, without waiting for a packet.
  handshake();
  auto first = DeviceTestAccess::keypairs(*peerB).Current();
  clock.Advance(1s);
  handshake();
  auto second = DeviceTestAccess::keypairs(*peerB).Current();
  EXPECT_NE(first, second);
  base::ReadLock l(DeviceTestAccess::keypairs(*peerB).mutex);
  EXPECT_EQ(DeviceTestAccess::keypairs(*peerB).previous, first);
}

TEST_F(NoiseTest, ClearWipesTheExchange) {
  auto init = a->device->CreateMessageInitiation(*peerB);
  ASSERT_TRUE(init.ok());
  // The wipe comes after the initiation has registered its index.
  peerB->ZeroAndFlushAll();
  base::ReadLock l(DeviceTestAccess::handshake(*peerB).mutex);
  EXPECT_EQ(DeviceTestAccess::handshake(*peerB).state, handshakeZeroed);
  EXPECT_TRUE(isZero(DeviceTestAccess::handshake(*peerB).chainKey));
  EXPECT_TRUE(isZero(DeviceTestAccess::handshake(*peerB).hash));
  EXPECT_TRUE(DeviceTestAccess::handshake(*peerB).localEphemeral.Empty());
  EXPECT_EQ(DeviceTestAccess::handshake(*peerB).localIndex, 0u);
  EXPECT_EQ(DeviceTestAccess::indexTable(*a->device).Lookup(init->Sender).peer, nullptr);
  // Clear does not touch the precomputed static-static product, so it survives the wipe.
  EXPECT_FALSE(isZero(DeviceTestAccess::handshake(*peerB).precomputedStaticStatic));
}

TEST(HandshakeState, Text) {
  EXPECT_EQ(handshakeStateString(handshakeResponseConsumed), "handshakeResponseConsumed");
  // 9 lies outside the enumerators.
  EXPECT_EQ(handshakeStateString(static_cast<handshakeState>(9)), "Handshake(UNKNOWN:9)");
}

}  // namespace
}  // namespace orvane::device
