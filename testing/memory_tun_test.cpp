/*
 * Tests MemoryTun directly and runs the shared AdapterContract suite against it through
 * MemoryHost, once with single-packet reads and once in batches of four. The direct tests cover
 * batched reads, oversized packets, write offsets and waiting, behaviour after Close, adapter
 * events, the reported properties, and a stress run with Close in the middle. PacketSlots supplies
 * fixed-size read slots that are always read at kOffset.
 */
#include "testing/memory_tun.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "testing/tun_contract.h"

namespace orvane::testing {
namespace {

// Space reserved at the front of every slot: read packets land after it, and writes are recorded
// from it.
constexpr int kOffset = 16;
// Leaves 2000 bytes for a packet after kOffset.
constexpr size_t kSlotSize = 2016;

// Adapter read buffers of the device's size, prefilled so that writes before
// the offset show.
struct PacketSlots {
  // Sizes start at -1, so a slot the read fails to zero would not pass as 0.
  explicit PacketSlots(size_t n) : storage(n), sizes(n, -1) {
    for (auto& s : storage) {
      s.fill(0xee);
      bufs.emplace_back(s);
    }
  }
  tun::IOResult Read(MemoryTun& tun) { return tun.Read(bufs, sizes, kOffset); }
  // Slices sizes[i] bytes after kOffset; meaningful only for slots the last Read filled.
  std::vector<uint8_t> Packet(size_t i) const {
    auto begin = storage[i].begin() + kOffset;
    return {begin, begin + sizes[i]};
  }

  std::vector<std::array<uint8_t, kSlotSize>> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<int> sizes;
};

TEST(MemoryTunTest, ReadTakesWhatIsQueuedAndZeroesTheSlotsLeft) {
  MemoryTun tun;
  // Two packets against four slots: the read returns n = 2 at once and zeroes sizes[2] and
  // sizes[3].
  const std::vector<uint8_t> first{0x45, 0, 0, 20, 1}, second{0x60, 2};
  ASSERT_TRUE(tun.InjectPacket(first));
  ASSERT_TRUE(tun.InjectPacket(second));

  // A batch takes what is queued without waiting for more; empty slots read 0.
  PacketSlots four(4);
  tun::IOResult r = four.Read(tun);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.n, 2);
  EXPECT_EQ(four.Packet(0), first);
  EXPECT_EQ(four.Packet(1), second);
  EXPECT_EQ(four.sizes[2], 0);
  EXPECT_EQ(four.sizes[3], 0);
}

TEST(MemoryTunTest, ReadRefusesAPacketThatDoesNotFit) {
  MemoryTun tun;
  // 2016 - 16 + 1 = 2001 bytes, one more than a slot holds after the offset; the read fails with n
  // = 0 and an error that is not ErrTunClosed.
  ASSERT_TRUE(tun.InjectPacket(std::vector<uint8_t>(kSlotSize - kOffset + 1, 1)));
  PacketSlots one(1);
  tun::IOResult r = one.Read(tun);
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.err.Is(ErrTunClosed));
}

TEST(MemoryTunTest, WriteRecordsBytesFromTheOffsetAndCanBeAwaited) {
  MemoryTun tun;
  std::array<uint8_t, 20> a{}, b{};
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<uint8_t>(i);
    b[i] = static_cast<uint8_t>(100 + i);
  }
  // Each 20-byte buffer written from offset 16 records 4 bytes, so a yields 16..19 and b yields
  // 116..119. The second Write passes a 16-byte span, where the offset equals the size, so it
  // records an empty packet.
  std::thread writer([&] {
    std::span<uint8_t> bufs[] = {a, b};
    tun::IOResult r = tun.Write(bufs, kOffset);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, 2);
    std::span<uint8_t> one[] = {std::span<uint8_t>(a).first(kOffset)};
    EXPECT_EQ(tun.Write(one, kOffset).n, 1);
  });
  // Blocks until the writer thread's first Write has recorded both packets.
  std::vector<MemoryTun::Packet> got = tun.TakeWritten(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (MemoryTun::Packet{16, 17, 18, 19}));
  EXPECT_EQ(got[1], (MemoryTun::Packet{116, 117, 118, 119}));
  ASSERT_TRUE(tun.WaitForWritten(1));
  writer.join();
  got = tun.TakeWritten();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].empty());
  // The count stays 3 after every packet was taken, while the 1 ms waits fail because nothing
  // remains untaken.
  EXPECT_EQ(tun.WrittenCount(), 3u);
  EXPECT_FALSE(tun.WaitForWritten(1, std::chrono::milliseconds(1)));
  EXPECT_TRUE(tun.TakeWritten(1, std::chrono::milliseconds(1)).empty());
}

TEST(MemoryTunTest, ClosedAdapterRefusesInjectionsAndTellsItsErrorText) {
  MemoryTun tun;
  // Close returns a false error on success.
  ASSERT_FALSE(tun.Close());
  EXPECT_FALSE(tun.InjectPacket(std::vector<uint8_t>{0x45}));
  PacketSlots one(1);
  // The text comes from tun::ErrClosed, which ErrTunClosed refers to.
  EXPECT_EQ(one.Read(tun).err.Text(), "file already closed");
}

TEST(MemoryTunTest, EventsAreDeliveredAndTheQueueClosesWithTheAdapter) {
  MemoryTun tun;
  ASSERT_TRUE(tun.PostEvent(tun::EventUp));
  // Only this SetMTU posts an event; the next one changes the value silently, so three events are
  // queued and MTU reads 1300.
  tun.SetMTU(1280, /*postEvent=*/true);
  tun.SetMTU(1300);
  ASSERT_TRUE(tun.PostEvent(tun::EventDown | tun::EventMTUUpdate));

  EXPECT_EQ(tun.Events().Receive(), tun::EventUp);
  EXPECT_EQ(tun.Events().Receive(), tun::EventMTUUpdate);
  EXPECT_EQ(tun.Events().Receive(), tun::EventDown | tun::EventMTUUpdate);
  EXPECT_EQ(*tun.MTU(), 1300);

  // The device's event routine ends when the adapter closes.
  std::optional<tun::Event> last = tun::EventUp;
  std::thread routine([&] { last = tun.Events().Receive(); });
  ASSERT_FALSE(tun.Close());
  routine.join();
  EXPECT_FALSE(last.has_value());
  EXPECT_FALSE(tun.PostEvent(tun::EventUp));
}

// The host of the adapter contract: it injects the packets it sends and
// takes the ones the adapter writes.
class MemoryHost final : public AdapterHost {
 public:
  explicit MemoryHost(int batchSize) { tun_.SetBatchSize(batchSize); }
  tun::Device& Adapter() override { return tun_; }
  std::string WantName() const override { return "mem0"; }
  int WantMTU() const override { return 1420; }
  // Wraps the payload in a UDP packet from the host address and port to the peer's, and injects it
  // as host traffic into the tunnel.
  void Send(std::string_view payload) override {
    EXPECT_TRUE(tun_.InjectPacket(UdpPacket(HostAddr, HostPort, PeerAddr, PeerPort, payload)));
  }
  // Takes one written packet, waiting the default time, and accepts it only if it parses as UDP
  // addressed to the host's address and port.
  std::string Receive() override {
    std::vector<MemoryTun::Packet> got = tun_.TakeWritten(1);
    if (got.empty()) {
      ADD_FAILURE() << "nothing written";
      return "";
    }
    const std::optional<UdpDatagram> d = ParseUdpPacket(got[0]);
    if (!d || d->dst != HostAddr || d->dstPort != HostPort) {
      ADD_FAILURE() << "not a datagram for the host";
      return "";
    }
    return d->payload;
  }

 private:
  MemoryTun tun_;
};

// The two targets differ only in the batch size passed to MemoryHost: 1 and 4.
INSTANTIATE_TEST_SUITE_P(
    Memory, AdapterContract,
    ::testing::Values(AdapterTarget{"OneAtATime", [] { return std::make_unique<MemoryHost>(1); }, nullptr, true},
                      AdapterTarget{"Batches", [] { return std::make_unique<MemoryHost>(4); }, nullptr, true}),
    AdapterTargetName);

TEST(MemoryTunTest, ReportsNameMtuErrorsFileAndBatchSize) {
  MemoryTun tun("mem7", 1420);
  EXPECT_EQ(*tun.Name(), "mem7");
  EXPECT_EQ(*tun.MTU(), 1420);
  EXPECT_EQ(tun.File(), -1);
  EXPECT_EQ(tun.BatchSize(), 1);
  tun.SetBatchSize(16);
  EXPECT_EQ(tun.BatchSize(), 16);

  // After the error is cleared with a default base::Error, MTU reports the configured 1420 again.
  const base::Error broken = base::Error::New("no such device");
  tun.SetMTUError(broken);
  base::Result<int> mtu = tun.MTU();
  ASSERT_FALSE(mtu.ok());
  EXPECT_TRUE(mtu.error().Is(broken));
  tun.SetMTUError(base::Error());
  EXPECT_EQ(*tun.MTU(), 1420);
}

// The device's reader, its peers' writers and the test's injections at once,
// then Close in the middle of it.
TEST(MemoryTunTest, ConcurrentReadWriteInjectAndClose) {
  // One reader with 8 slots, one injector of 1000 packets, and two writers of 1000 each. Close
  // comes after 500 packets are written, so only upper bounds can be checked. The injector stops
  // on a refused injection, the writers on an error, and the reader on its first error, which must
  // be ErrTunClosed.
  constexpr int kPackets = 1000;
  MemoryTun tun;
  std::atomic<int> read{0};
  tun::IOResult last;
  std::thread reader([&] {
    PacketSlots s(8);
    for (;;) {
      last = s.Read(tun);
      if (last.err) return;
      read += last.n;
    }
  });
  std::thread injector([&] {
    for (int i = 0; i < kPackets; ++i) {
      if (!tun.InjectPacket(std::vector<uint8_t>{0x45, static_cast<uint8_t>(i)})) return;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      std::array<uint8_t, 40> buf{};
      std::span<uint8_t> bufs[] = {buf};
      for (int i = 0; i < kPackets; ++i) {
        if (tun.Write(bufs, kOffset).err) return;
      }
    });
  }
  ASSERT_TRUE(tun.WaitForWritten(kPackets / 2));
  ASSERT_FALSE(tun.Close());
  injector.join();
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_TRUE(last.err.Is(ErrTunClosed));
  EXPECT_LE(read.load(), kPackets);
  EXPECT_LE(tun.WrittenCount(), static_cast<uint64_t>(2 * kPackets));
}

}  // namespace
}  // namespace orvane::testing
