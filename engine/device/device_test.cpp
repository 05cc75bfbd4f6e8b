/*
 * Unit tests for Device and Peer, run over an in-memory adapter, an in-memory network and a manual
 * clock that moves only when a test advances it. Device tests check the Up, Down and Close states,
 * MTU events, the start and stop of routines, the peer map, private key changes, load detection,
 * batch size and marks. Peer tests start from two devices that are both up, with a peer on the
 * first that holds the second's public key. They then check start and stop, session wiping,
 * keypair expiry, byte and datagram counts, a stopped peer's handshake and queue, and clearing of
 * the endpoint's source.
 */
#include "engine/device/device.h"
#include "engine/device/device_test_access.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "engine/device/device_test_util.h"
#include "engine/device/tavik/wire_state.h"
#include "testing/manual_clock.h"

namespace orvane::device {
namespace {

using namespace std::chrono_literals;

// Members are destroyed in reverse order, so the devices go before the network and the clock they
// were built on.
class DeviceTest : public ::testing::Test {
 protected:
  // Each device sits behind a unique_ptr, so the reference returned here stays valid when later
  // calls grow the vector.
  TestDevice& make(std::string_view addr = "10.0.0.1") {
    devices.push_back(std::make_unique<TestDevice>(network, addr, clock));
    return *devices.back();
  }

  orvane::testing::ManualClock clock;
  orvane::testing::MemoryNetwork network;
  std::vector<std::unique_ptr<TestDevice>> devices;
};

// A value that is not a known state is printed as its number inside deviceState(...).
TEST(DeviceState, Text) {
  EXPECT_EQ(deviceStateString(deviceStateDown), "Down");
  EXPECT_EQ(deviceStateString(deviceStateUp), "Up");
  EXPECT_EQ(deviceStateString(deviceStateClosed), "Closed");
  EXPECT_EQ(deviceStateString(7), "deviceState(7)");
}

// A second Up logs no further transition, since only one "Interface state was" line is counted.
// Two Close calls log closing and closed once each. An Up after Close fails and logs that it was
// ignored.
TEST_F(DeviceTest, StateMachine) {
  TestDevice& d = make();
  ASSERT_FALSE(d.device->Up());
  EXPECT_TRUE(DeviceTestAccess::isUp(*d.device));
  EXPECT_TRUE(d.bind->IsOpen());
  EXPECT_NE(d.device->ListenPort(), 0);
  ASSERT_FALSE(d.device->Up());
  EXPECT_EQ(d.log.Count("Interface state was Down, requested Up, now Up"), 1);
  EXPECT_EQ(d.log.Count("Interface state was"), 1);

  ASSERT_FALSE(d.device->Down());
  EXPECT_FALSE(d.bind->IsOpen());
  EXPECT_EQ(d.log.Count("Interface state was Up, requested Down, now Down"), 1);

  d.device->Close();
  d.device->Close();
  EXPECT_EQ(d.log.Count("Device closing"), 1);
  EXPECT_EQ(d.log.Count("Device closed"), 1);
  EXPECT_TRUE(d.device->Closed().HasBeenNotified());
  EXPECT_FALSE(d.device->Up());
  EXPECT_EQ(d.log.Count("Interface closed, ignored requested state Up"), 1);
  EXPECT_TRUE(d.tun->Events().Closed());
}

TEST_F(DeviceTest, UpFailsWhenTheTransportCannotOpen) {
  TestDevice& d = make();
  // The squatter opens the same address first, and the device is pointed at the port it got, so Up
  // must fail on a port that is already held.
  orvane::testing::MemoryBind squatter(network, *base::Addr::Parse("10.0.0.1"));
  auto taken = squatter.Open(0);
  ASSERT_TRUE(taken.ok());
  {
    base::WriteLock l(DeviceTestAccess::net(*d.device).mu);
    DeviceTestAccess::net(*d.device).port = taken->selectedPort;
  }
  base::Error err = d.device->Up();
  EXPECT_TRUE(err.Is(orvane::testing::ErrAddrInUse));
  // A failed Up leaves the device down and reports a listen port of 0.
  EXPECT_FALSE(DeviceTestAccess::isUp(*d.device));
  EXPECT_EQ(d.device->ListenPort(), 0);
  EXPECT_EQ(d.log.Count("E Unable to update bind: address already in use"), 1);
  EXPECT_EQ(d.log.Count("Interface state was Down, requested Up, now Down"), 1);
  (void)squatter.Close();
}

TEST_F(DeviceTest, MTUFromTheAdapter) {
  auto tun = std::make_shared<orvane::testing::MemoryTun>();
  tun->SetMTUError(base::Error::New("no mtu"));
  LogCapture log;
  auto bind = std::make_shared<orvane::testing::MemoryBind>(network, *base::Addr::Parse("10.0.0.9"));
  auto d = NewDevice(tun, bind, log.Logger(), clock);
  EXPECT_EQ(log.Count("E Trouble determining MTU, assuming default: no mtu"), 1);
  EXPECT_EQ(DeviceTestAccess::tun(*d).mtu.load(), tun::DefaultMTU);

  // An unreadable MTU also drops the up request that came with it.
  tun->PostEvent(tun::EventMTUUpdate | tun::EventUp);
  ASSERT_TRUE(log.WaitFor("E Failed to load updated MTU of device: no mtu"));
  tun->SetMTUError(base::Error());

  tun->SetMTU(9000, true);
  // The 9000 request is capped at MaxContentSize, which the log shows as 1984.
  ASSERT_TRUE(log.WaitFor("V MTU updated: 1984 (too large, capped at 1984)"));
  EXPECT_EQ(DeviceTestAccess::tun(*d).mtu.load(), MaxContentSize);
  // Setting 9000 a second time logs nothing new, as the count of one "MTU updated: 1984" line
  // below shows.
  tun->SetMTU(9000, true);
  tun->SetMTU(-1, true);
  ASSERT_TRUE(log.WaitFor("E MTU not updated to negative value: -1"));
  tun->SetMTU(1300, true);
  ASSERT_TRUE(log.WaitFor("V MTU updated: 1300"));
  EXPECT_EQ(log.Count("MTU updated: 1984"), 1);
  EXPECT_EQ(log.Count("Interface up requested"), 0);
  EXPECT_FALSE(DeviceTestAccess::isUp(*d));

  tun->PostEvent(tun::EventUp);
  ASSERT_TRUE(log.WaitFor("Interface state was Down, requested Up, now Up"));
  tun->PostEvent(tun::EventDown);
  ASSERT_TRUE(log.WaitFor("Interface state was Up, requested Down, now Down"));
  d->Close();
  EXPECT_EQ(log.Count("Routine: event worker - stopped"), 1);
}

TEST_F(DeviceTest, RoutinesStartAndStop) {
  TestDevice& d = make();
  ASSERT_FALSE(d.device->Up());
  d.device->Close();
  const int n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // Each handshake worker logs once on start and once on stop, so n workers give 2n lines. The
  // numbering reaches n, so the last worker logs "stopped" exactly once.
  EXPECT_EQ(d.log.Count("Routine: handshake worker"), 2 * n);
  EXPECT_EQ(d.log.Count(base::Sprintf("Routine: handshake worker %d - stopped", n)), 1);
  // The receive routine is logged under the name "receive", not under the bind's qualified
  // function name.
  EXPECT_EQ(d.log.Count("Routine: receive incoming MemoryBind::receive - started"), 0);
  EXPECT_EQ(d.log.Count("Routine: receive incoming receive - started"), 1);
  EXPECT_EQ(d.log.Count("Routine: receive incoming receive - stopped"), 1);
  EXPECT_EQ(d.log.Count("Routine: event worker - started"), 1);
}

// Close puts the four message types back at 1 to 4, even after they were set to custom values.
TEST_F(DeviceTest, CloseResetsTheMessageTypes) {
  TestDevice& d = make();
  tavik::WireState& wire = DeviceTestAccess::wire(*d.device);
  wire.MessageInitiationType.store(101);
  wire.MessageTransportType.store(104);
  d.device->Close();
  EXPECT_EQ(wire.MessageInitiationType.load(), 1u);
  EXPECT_EQ(wire.MessageResponseType.load(), 2u);
  EXPECT_EQ(wire.MessageCookieReplyType.load(), 3u);
  EXPECT_EQ(wire.MessageTransportType.load(), 4u);
}

// A duplicate NewPeer fails and the first peer stays in place. Removing a key that is already gone
// does nothing. RemoveAllPeers empties the key map, which is checked under its read lock.
TEST_F(DeviceTest, PeerMap) {
  TestDevice& d = make();
  const NoisePublicKey pk = testPrivateKey().publicKey();
  auto peer = d.device->NewPeer(pk);
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(d.device->LookupPeer(pk), *peer);
  EXPECT_FALSE(DeviceTestAccess::isRunning(**peer).load());

  auto again = d.device->NewPeer(pk);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "adding existing peer");
  EXPECT_EQ(d.device->LookupPeer(pk), *peer);

  d.device->RemovePeer(pk);
  EXPECT_EQ(d.device->LookupPeer(pk), nullptr);
  d.device->RemovePeer(pk);

  for (int i = 0; i < 3; i++) ASSERT_TRUE(d.device->NewPeer(testPrivateKey().publicKey()).ok());
  d.device->RemoveAllPeers();
  base::ReadLock l(DeviceTestAccess::peers(*d.device).mu);
  EXPECT_TRUE(DeviceTestAccess::peers(*d.device).keyMap.empty());
}

TEST_F(DeviceTest, NoPeersAfterClose) {
  TestDevice& d = make();
  d.device->Close();
  auto peer = d.device->NewPeer(testPrivateKey().publicKey());
  ASSERT_FALSE(peer.ok());
  EXPECT_EQ(peer.error().Text(), "device closed");
}

TEST_F(DeviceTest, PeersStartWithTheDevice) {
  TestDevice& d = make();
  auto peer = *d.device->NewPeer(testPrivateKey().publicKey());
  ASSERT_FALSE(d.device->Up());
  EXPECT_TRUE(DeviceTestAccess::isRunning(*peer).load());
  ASSERT_FALSE(d.device->Down());
  EXPECT_FALSE(DeviceTestAccess::isRunning(*peer).load());
  EXPECT_EQ(d.log.Count(peer->String() + " - Starting"), 1);
  EXPECT_EQ(d.log.Count(peer->String() + " - Stopping"), 1);
}

#ifdef __linux__
// "Threads:" is 8 characters long, so stoi parses the rest of the line and skips its leading
// whitespace. If the line is never found the function returns -1.
int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// The sequential routines run on the device's shared threads: running peers
// add none.
TEST_F(DeviceTest, RunningPeersAddNoThreads) {
  TestDevice& d = make();
  ASSERT_FALSE(d.device->Up());
  (*d.device->NewPeer(testPrivateKey().publicKey()))->Start();
  // One peer is started before the count is taken, so any thread set up for the first running peer
  // is not charged to the 100 peers that follow.
  const int before = threadCount();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 100; i++) {
    auto peer = d.device->NewPeer(testPrivateKey().publicKey());
    ASSERT_TRUE(peer.ok());
    (*peer)->Start();
  }
  EXPECT_EQ(threadCount(), before);
}
#endif

// The keypair has fixed key material and the given local index. These tests use only its identity
// and its sendNonce.
std::shared_ptr<Keypair> testKeypair(uint32_t localIndex) {
  const std::array<uint8_t, 32> k{};
  return std::make_shared<Keypair>(k, k, true, base::Duration{}, localIndex, 1);
}

// Setting the same key again leaves other sessions alone. Setting a key whose public half belongs
// to a peer removes that peer. Every remaining peer's current keypair is expired, with sendNonce
// set to RejectAfterMessageCount, and its precomputed static-static value is derived again.
TEST_F(DeviceTest, PrivateKeyChange) {
  TestDevice& d = make();
  const NoisePrivateKey other = testPrivateKey();
  auto doomed = *d.device->NewPeer(other.publicKey());
  auto kept = *d.device->NewPeer(testPrivateKey().publicKey());
  auto kp = testKeypair(5);
  {
    base::WriteLock l(DeviceTestAccess::keypairs(*kept).mutex);
    DeviceTestAccess::keypairs(*kept).current = kp;
  }
  Bytes32 before;
  {
    base::ReadLock l(DeviceTestAccess::handshake(*kept).mutex);
    before = DeviceTestAccess::handshake(*kept).precomputedStaticStatic;
  }

  // The same key again changes nothing.
  ASSERT_FALSE(d.device->SetPrivateKey(d.key));
  EXPECT_EQ(kp->sendNonce.load(), 0u);

  // A key whose public half is a peer's removes that peer.
  ASSERT_FALSE(d.device->SetPrivateKey(other));
  EXPECT_EQ(d.device->LookupPeer(other.publicKey()), nullptr);
  EXPECT_EQ(d.device->LookupPeer(DeviceTestAccess::handshake(*kept).remoteStatic), kept);
  EXPECT_EQ(d.device->PublicKey(), other.publicKey());
  EXPECT_EQ(kp->sendNonce.load(), RejectAfterMessageCount);
  base::ReadLock l(DeviceTestAccess::handshake(*kept).mutex);
  EXPECT_NE(DeviceTestAccess::handshake(*kept).precomputedStaticStatic, before);
  (void)doomed;
}

// Fills the handshake queue while the workers are held on the obfuscation
// lock, then lets them drain it.
TEST_F(DeviceTest, UnderLoadWhileTheBacklogIsLongAndOneSecondAfter) {
  TestDevice& d = make();
  Device& dev = *d.device;
  EXPECT_FALSE(dev.IsUnderLoad());
  const int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // Even if every worker has taken one element and is blocked on the held lock, QueueHandshakeSize
  // / 8 elements stay queued.
  const int total = static_cast<int>(QueueHandshakeSize / 8) + workers;
  {
    base::WriteLock hold(DeviceTestAccess::TavikSecMux(dev));
    for (int i = 0; i < total; i++) {
      MessageBuffer* buf = DeviceTestAccess::pool(dev).GetMessageBuffer();
      // Type 0 is not a handshake type, so each worker logs the element as invalid; the wait below
      // counts those lines.
      QueueHandshakeElement elem{0, std::span<uint8_t>(buf->data(), 64), nullptr, buf};
      ASSERT_TRUE(DeviceTestAccess::queue(dev).handshake->c.TrySend(std::move(elem)));
    }
    EXPECT_TRUE(dev.IsUnderLoad());
  }
  ASSERT_TRUE(d.log.WaitFor("E Invalid packet ended up in the handshake queue", total));
  EXPECT_EQ(DeviceTestAccess::queue(dev).handshake->c.Len(), 0u);
  // The under-load state outlasts the drained queue by exactly one second: it still holds at 999
  // ms and has ended at 1000 ms.
  EXPECT_TRUE(dev.IsUnderLoad());
  clock.Advance(999ms);
  EXPECT_TRUE(dev.IsUnderLoad());
  clock.Advance(1ms);
  EXPECT_FALSE(dev.IsUnderLoad());
}

TEST_F(DeviceTest, BatchSizeIsTheLarger) {
  struct Case {
    int bind, tun, want;
  };
  // The device takes the larger of the two batch sizes: 7 against 1 gives 7, and 7 against 9 gives
  // 9.
  for (const Case c : {Case{7, 1, 7}, Case{7, 9, 9}}) {
    auto tunDevice = std::make_shared<orvane::testing::MemoryTun>();
    auto bind = std::make_shared<orvane::testing::MemoryBind>(network, *base::Addr::Parse("10.0.0.1"));
    bind->SetBatchSize(c.bind);
    tunDevice->SetBatchSize(c.tun);
    auto dev = NewDevice(tunDevice, bind, base::Logger(), clock);
    EXPECT_EQ(dev->BatchSize(), c.want) << c.bind << " " << c.tun;
  }
}

TEST_F(DeviceTest, MarkReachesTheOpenTransport) {
  TestDevice& d = make();
  // A mark set while the device is down is stored and applied when Up opens the bind. Once the
  // bind is open, a new mark reaches it at once.
  ASSERT_FALSE(d.device->BindSetMark(42));
  EXPECT_EQ(d.bind->Mark(), 0u);
  ASSERT_FALSE(d.device->Up());
  EXPECT_EQ(d.bind->Mark(), 42u);
  ASSERT_FALSE(d.device->BindSetMark(43));
  EXPECT_EQ(d.bind->Mark(), 43u);
}

// The peer has the remote device's key but is not started and has no endpoint. Each test sets up
// only what it needs.
class PeerTest : public DeviceTest {
 protected:
  void SetUp() override {
    d = &make("10.0.0.1");
    remote = &make("10.0.0.2");
    ASSERT_FALSE(d->device->Up());
    ASSERT_FALSE(remote->device->Up());
    peer = *d->device->NewPeer(remote->PublicKey());
  }

  // Each buffer is filled with 0xab at its requested size and sent in one SendAndCountBuffers
  // call.
  base::Error send(std::initializer_list<size_t> sizes) {
    std::vector<std::vector<uint8_t>> data;
    std::vector<std::span<const uint8_t>> bufs;
    for (size_t n : sizes) data.emplace_back(n, 0xab);
    for (auto& v : data) bufs.emplace_back(v);
    return peer->SendAndCountBuffers(bufs);
  }

  TestDevice* d = nullptr;
  TestDevice* remote = nullptr;
  std::shared_ptr<Peer> peer;
};

TEST_F(PeerTest, String) {
  struct testCase {
    uint8_t first;
    std::string want;
  };
  // The string is "peer(", four characters, a three-byte UTF-8 ellipsis, four characters and ")",
  // which gives 5 + 4 + 3 + 4 + 1 = 17 bytes.
  for (const auto& tc : {testCase{0, "peer(AAEC\u2026dHh8)"}, testCase{200, "peer(yMnK\u2026l5uc)"}}) {
    auto dev = NewDevice(std::make_shared<orvane::testing::MemoryTun>(),
                         std::make_shared<orvane::testing::MemoryBind>(network, *base::Addr::Parse("10.9.0.1")),
                         base::Logger(), clock);
    NoisePublicKey pk;
    for (size_t i = 0; i < pk.bytes.size(); i++) pk.bytes[i] = static_cast<uint8_t>(tc.first + i);
    auto p = *dev->NewPeer(pk);
    EXPECT_EQ(p->String(), tc.want);
    EXPECT_EQ(p->String().size(), 17u);
  }
}

TEST_F(PeerTest, StartAndStopAreIdempotent) {
  // Down stops every peer, so the two Start calls below make one real transition and log
  // "Starting" once.
  ASSERT_FALSE(d->device->Down());
  peer->Start();
  peer->Start();
  peer->Stop();
  peer->Stop();
  EXPECT_EQ(d->log.Count(peer->String() + " - Starting"), 1);
  EXPECT_EQ(d->log.Count(peer->String() + " - Stopping"), 1);
}

TEST_F(PeerTest, StopWipesSessionsButKeepsIdentityAndEndpoint) {
  peer->Start();
  peer->SetEndpoint(remote->Endpoint());
  auto init = d->device->CreateMessageInitiation(*peer);
  ASSERT_TRUE(init.ok());
  auto kp = testKeypair(77);
  {
    base::WriteLock l(DeviceTestAccess::keypairs(*peer).mutex);
    DeviceTestAccess::keypairs(*peer).current = kp;
  }
  ASSERT_FALSE(send({10}));
  const uint64_t tx = DeviceTestAccess::txBytes(*peer).load();

  // Stop drops the keypairs and the index entry registered by the initiation, and sets the
  // handshake to zeroed. It keeps the precomputed static-static value, the endpoint and the tx
  // byte count.
  peer->Stop();
  EXPECT_EQ(DeviceTestAccess::keypairs(*peer).Current(), nullptr);
  EXPECT_EQ(DeviceTestAccess::indexTable(*d->device).Lookup(init->Sender).peer, nullptr);
  {
    base::ReadLock l(DeviceTestAccess::handshake(*peer).mutex);
    EXPECT_EQ(DeviceTestAccess::handshake(*peer).state, handshakeZeroed);
    EXPECT_FALSE(isZero(DeviceTestAccess::handshake(*peer).precomputedStaticStatic));
  }
  EXPECT_NE(peer->CurrentEndpoint(), nullptr);
  EXPECT_EQ(DeviceTestAccess::txBytes(*peer).load(), tx);
}

TEST_F(PeerTest, ExpireCurrentKeypairs) {
  auto current = testKeypair(1);
  auto next = testKeypair(2);
  auto previous = testKeypair(3);
  {
    base::WriteLock l(DeviceTestAccess::keypairs(*peer).mutex);
    DeviceTestAccess::keypairs(*peer).current = current;
    DeviceTestAccess::keypairs(*peer).previous = previous;
    DeviceTestAccess::keypairs(*peer).next.store(next);
  }
  clock.Advance(1h);
  // Current and next are expired by setting their sendNonce to RejectAfterMessageCount, while
  // previous is left alone. lastSentHandshake is moved so that it lies 6 s before now.
  peer->ExpireCurrentKeypairs();
  EXPECT_EQ(current->sendNonce.load(), RejectAfterMessageCount);
  EXPECT_EQ(next->sendNonce.load(), RejectAfterMessageCount);
  EXPECT_EQ(previous->sendNonce.load(), 0u);
  base::ReadLock l(DeviceTestAccess::handshake(*peer).mutex);
  EXPECT_EQ(clock.Now() - DeviceTestAccess::handshake(*peer).lastSentHandshake, 6s);
}

TEST_F(PeerTest, SendCountsBytesAndDatagrams) {
  base::Error err = send({5});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "no known endpoint for peer");
  EXPECT_EQ(DeviceTestAccess::txBytes(*peer).load(), 0u);

  peer->SetEndpoint(remote->Endpoint());
  const uint64_t counted = DeviceTestAccess::wire(*d->device).PacketCounter.load();
  // Bytes are counted as 5 + 7 = 12, and PacketCounter rises by one for each datagram.
  ASSERT_FALSE(send({5, 7}));
  EXPECT_EQ(DeviceTestAccess::txBytes(*peer).load(), 12u);
  EXPECT_EQ(DeviceTestAccess::wire(*d->device).PacketCounter.load(), counted + 2);
  auto sent = d->bind->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].destination, remote->bind->LocalAddr());

  // A closed device reports success without sending, and counts nothing.
  d->device->Close();
  ASSERT_FALSE(send({5}));
  EXPECT_EQ(DeviceTestAccess::txBytes(*peer).load(), 12u);
  EXPECT_EQ(DeviceTestAccess::wire(*d->device).PacketCounter.load(), counted + 2);
  EXPECT_EQ(d->bind->Sent().size(), 2u);
}

TEST_F(PeerTest, AStoppedPeerTakesPartInNoExchange) {
  peer->Start();
  auto remotePeer = *remote->device->NewPeer(d->PublicKey());
  remotePeer->Start();
  auto init = remote->device->CreateMessageInitiation(*remotePeer);
  ASSERT_TRUE(init.ok());
  // The initiation is consumed while the peer is running. The steps below are then tried after
  // Stop.
  ASSERT_EQ(d->device->ConsumeMessageInitiation(*init), peer);
  peer->Stop();

  // What a handshake worker that found the peer just before Stop would do
  // next registers nothing and derives nothing.
  EXPECT_EQ(d->device->CreateMessageResponse(*peer).error().Text(), "peer is not running");
  EXPECT_EQ(peer->BeginSymmetricSession().Text(), "peer is not running");
  EXPECT_EQ(d->device->CreateMessageInitiation(*peer).error().Text(), "peer is not running");
  EXPECT_EQ(DeviceTestAccess::keypairs(*peer).Current(), nullptr);
  EXPECT_EQ(DeviceTestAccess::keypairs(*peer).next.load(), nullptr);
  base::ReadLock l(DeviceTestAccess::handshake(*peer).mutex);
  EXPECT_EQ(DeviceTestAccess::handshake(*peer).localIndex, 0u);
}

// Staging races Stop: whatever saw the peer running has handed its batch
// over before Stop's last flush, so nothing is left in the peer's queue
// (where a batch would keep its keypair, and the peer, alive).
TEST_F(PeerTest, NothingIsLeftInTheQueueOfAStoppedPeer) {
  peer->SetEndpoint(remote->Endpoint());
  const std::array<uint8_t, 32> key{};
  const auto kp = std::make_shared<Keypair>(key, key, true, clock.Now(), 7, 1);
  // A hundred rounds give Stop many chances to race the stager's StagePackets and
  // SendStagedPackets calls.
  for (int round = 0; round < 100; round++) {
    peer->Start();
    {
      base::WriteLock l(DeviceTestAccess::keypairs(*peer).mutex);
      DeviceTestAccess::keypairs(*peer).current = kp;
    }
    std::atomic<bool> stop{false};
    std::thread stager([&] {
      while (!stop.load()) {
        auto* container = DeviceTestAccess::pool(*d->device).GetOutboundElementsContainer();
        container->elems.push_back(DeviceTestAccess::NewOutboundElement(*d->device));
        peer->StagePackets(container);
        peer->SendStagedPackets();
      }
    });
    peer->Stop();
    // The queue must be empty right after Stop returns, and again once the stager has finished its
    // last iteration.
    EXPECT_EQ(DeviceTestAccess::queue(*peer).outbound->c.Len(), 0u);
    stop.store(true);
    stager.join();
    ASSERT_EQ(DeviceTestAccess::queue(*peer).outbound->c.Len(), 0u) << "round " << round;
  }
}

TEST_F(PeerTest, SourceClearingHappensOnceAndRoamingCancelsIt) {
  auto first = remote->Endpoint();
  peer->SetEndpoint(first);
  // The mark makes the next send call ClearSrc once, and the second send does not repeat it.
  DeviceTestAccess::markEndpointSrcForClearing(*peer);
  ASSERT_FALSE(send({1}));
  ASSERT_FALSE(send({1}));
  EXPECT_EQ(static_cast<orvane::testing::MemoryEndpoint&>(*first).ClearSrcCalls(), 1);

  DeviceTestAccess::markEndpointSrcForClearing(*peer);
  auto moved = *remote->bind->ParseEndpoint("10.0.0.2:9");
  // Taking a new endpoint from a packet cancels the pending clear. The moved endpoint never gets
  // ClearSrc, and the send goes to its address.
  peer->SetEndpointFromPacket(moved);
  ASSERT_FALSE(send({1}));
  EXPECT_EQ(static_cast<orvane::testing::MemoryEndpoint&>(*moved).ClearSrcCalls(), 0);
  EXPECT_EQ(d->bind->Sent().back().destination.String(), "10.0.0.2:9");
}

}  // namespace
}  // namespace orvane::device
