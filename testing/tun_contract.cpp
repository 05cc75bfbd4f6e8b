/*
 * The cases of the adapter contract and the helpers they share. Each case goes through
 * AdapterContract::Run, which makes the host inside the target's runner and hands it to the case's
 * body. Most cases also build a Watchdog whose callback closes the adapter. Reads land in Slots,
 * whose buffers are prefilled with 0xaa so that stray writes before the offset show. readFromHost
 * and fromHost keep only datagrams addressed to PeerAddr:PeerPort, dropping the host's own
 * traffic. The held-read cases first start a Reader thread, because HoldOnceParked can only take
 * the hold once that reader waits.
 */
#include "testing/tun_contract.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/base/endian.h"
#include "engine/base/netip.h"
#include "engine/base/notification.h"
#include "testing/watchdog.h"

namespace orvane::testing {

void AdapterContract::Run(const std::function<void(AdapterHost&)>& body) {
  // The host is made inside the lambda so that makeHost runs wherever `run` runs it, and a skip or
  // failure raised there ends only this body.
  auto inside = [&] {
    std::unique_ptr<AdapterHost> host = GetParam().makeHost();
    ASSERT_NE(host, nullptr);
    body(*host);
  };
  if (GetParam().run) {
    GetParam().run(inside);
  } else {
    inside();
  }
}

namespace {

// Ones' complement sum of big-endian 16-bit words, folded and inverted. An odd last byte is
// ignored; callers pass 20 with the checksum field still zero. Folding 0x1fffe gives 0xfffe + 1 =
// 0xffff, and inverting that gives 0.
uint16_t ipChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += base::LoadBigEndian16(p + i);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

std::vector<uint8_t> UdpPacket(std::string_view src, uint16_t srcPort, std::string_view dst, uint16_t dstPort,
                               std::string_view payload, size_t offset) {
  // 20 bytes of IPv4 header without options plus 8 of UDP header. A one-byte payload gives 29, so
  // the buffer is offset + 29.
  const size_t total = 28 + payload.size();
  // Only the prefix keeps the 0xee fill; the memset below zeroes the headers, and the payload
  // overwrites the rest.
  std::vector<uint8_t> buf(offset + total, 0xee);
  uint8_t* ip = buf.data() + offset;
  std::memset(ip, 0, 28);
  // Version 4 with a 5-word (20-byte) header; TTL 64 follows at byte 8.
  ip[0] = 0x45;
  base::StoreBigEndian16(ip + 2, static_cast<uint16_t>(total));
  ip[8] = 64;
  ip[9] = 17;  // UDP
  // Both addresses are dereferenced as parsed IPv4 text, so callers pass dotted quads such as
  // HostAddr.
  const auto s = base::Addr::Parse(src)->As4();
  const auto d = base::Addr::Parse(dst)->As4();
  std::memcpy(ip + 12, s.data(), 4);
  std::memcpy(ip + 16, d.data(), 4);
  // The checksum is computed last, over the finished header with its own field still zero.
  base::StoreBigEndian16(ip + 10, ipChecksum(ip, 20));
  uint8_t* udp = ip + 20;
  base::StoreBigEndian16(udp, srcPort);
  base::StoreBigEndian16(udp + 2, dstPort);
  // UDP length covers its 8-byte header and the payload; its checksum stays 0.
  base::StoreBigEndian16(udp + 4, static_cast<uint16_t>(8 + payload.size()));
  std::memcpy(udp + 8, payload.data(), payload.size());
  return buf;
}

std::optional<UdpDatagram> ParseUdpPacket(std::span<const uint8_t> p) {
  // The total-length field must equal the span's size exactly, so a packet with trailing bytes or
  // a truncated one is rejected, as is one with IP options or another protocol.
  if (p.size() < 28 || p[0] != 0x45 || p[9] != 17 || base::LoadBigEndian16(&p[2]) != p.size()) return std::nullopt;
  const uint8_t* udp = p.data() + 20;
  // The UDP length must account for every byte after the IP header.
  if (base::LoadBigEndian16(udp + 4) != p.size() - 20) return std::nullopt;
  std::array<uint8_t, 4> s{}, d{};
  std::memcpy(s.data(), &p[12], 4);
  std::memcpy(d.data(), &p[16], 4);
  return UdpDatagram{base::Addr::From4(s).String(), base::LoadBigEndian16(udp), base::Addr::From4(d).String(),
                     base::LoadBigEndian16(udp + 2), std::string(udp + 8, p.data() + p.size())};
}

bool HoldOnceParked(tun::Device& tun) {
  // HoldRead fails until a reader is parked, so this polls it, yielding between tries, until the
  // deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!tun.HoldRead()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

namespace {

// Where the device places packets in its buffers: room for its header.
constexpr int kOffset = 16;
constexpr size_t kBufferSize = 2016;

// Adapter buffers of the device's size, prefilled so that bytes written
// before the offset show.
struct Slots {
  // Each span points into an inner vector of storage, which is never resized, so the spans stay
  // valid. Sizes start at -1 until a Read fills them.
  explicit Slots(size_t n) : storage(n, std::vector<uint8_t>(kBufferSize, 0xaa)), sizes(n, -1) {
    for (auto& s : storage) bufs.emplace_back(s);
  }
  tun::IOResult Read(tun::Device& tun) { return tun.Read(bufs, sizes, kOffset); }
  std::span<const uint8_t> Packet(size_t i) const {
    // Valid only for slots below the n of the last Read, whose sizes are set.
    return std::span<const uint8_t>(storage[i]).subspan(kOffset, static_cast<size_t>(sizes[i]));
  }

  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<int> sizes;
};

// Reads with `slots` slots until `count` datagrams sent by the host have
// come, skipping packets of the host's own; their payloads in order.
std::vector<std::string> readFromHost(tun::Device& tun, size_t count, size_t slots) {
  std::vector<std::string> out;
  Slots s(slots);
  // The most one Read may return: the lesser of the slots offered and the device's batch size.
  const int most = std::min(static_cast<int>(slots), tun.BatchSize());
  while (out.size() < count) {
    const tun::IOResult r = s.Read(tun);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_GE(r.n, 1);
    EXPECT_LE(r.n, most);
    // Stops rather than spinning on a failed or empty read; the caller then sees fewer payloads
    // than it asked for.
    if (r.err || r.n < 1) break;
    for (size_t i = 0; i < static_cast<size_t>(r.n); ++i) {
      // Only the first kOffset bytes, still the 0xaa fill, are checked here.
      EXPECT_TRUE(std::all_of(s.storage[i].begin(), s.storage[i].begin() + kOffset, [](uint8_t b) { return b == 0xaa; }))
          << "bytes before the offset must be left alone";
      const std::optional<UdpDatagram> d = ParseUdpPacket(s.Packet(i));
      // Unparseable packets and those to other destinations are the host's own traffic: skipped,
      // not counted.
      if (!d || d->dst != PeerAddr || d->dstPort != PeerPort) continue;
      EXPECT_EQ(d->src, HostAddr);
      EXPECT_EQ(d->srcPort, HostPort);
      out.push_back(d->payload);
    }
  }
  return out;
}

Watchdog closeOnExpiry(tun::Device& tun) {
  return Watchdog([&tun] { (void)tun.Close(); });
}

TEST_P(AdapterContract, ReadsAtTheOffsetWhatTheHostSends) {
  Run([](AdapterHost& host) {
    Watchdog dog = closeOnExpiry(host.Adapter());
    host.Send("into the tunnel");
    EXPECT_EQ(readFromHost(host.Adapter(), 1, 1), std::vector<std::string>{"into the tunnel"});
  });
}

TEST_P(AdapterContract, ReadsNoMoreThanItsSlotsAndBatchSize) {
  Run([](AdapterHost& host) {
    tun::Device& tun = host.Adapter();
    Watchdog dog = closeOnExpiry(tun);
    ASSERT_GE(tun.BatchSize(), 1);
    const std::vector<std::string> sent{"one", "two", "three", "four", "five"};
    for (const std::string& p : sent) host.Send(p);
    // Two reads with one slot, then up to a batch at a time; order must hold across reads.
    EXPECT_EQ(readFromHost(tun, 2, 1), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(readFromHost(tun, 3, static_cast<size_t>(tun.BatchSize())),
              (std::vector<std::string>{"three", "four", "five"}));
  });
}

TEST_P(AdapterContract, WritesFromTheOffsetWhatTheHostReceives) {
  Run([](AdapterHost& host) {
    tun::Device& tun = host.Adapter();
    const std::vector<std::string> payloads{"first", "second", "third"};
    std::vector<std::vector<uint8_t>> packets;
    for (const std::string& p : payloads) {
      packets.push_back(UdpPacket(PeerAddr, 1234, HostAddr, HostPort, p, kOffset));
    }
    std::vector<std::span<uint8_t>> bufs(packets.begin(), packets.end());
    const size_t batch = static_cast<size_t>(tun.BatchSize());
    // Writes in chunks of at most BatchSize. With a batch of 2, the three packets go as 2, then 1.
    for (size_t i = 0; i < bufs.size(); i += batch) {
      const size_t n = std::min(batch, bufs.size() - i);
      const tun::IOResult w = tun.Write(std::span(bufs).subspan(i, n), kOffset);
      ASSERT_FALSE(w.err) << w.err.Text();
      EXPECT_EQ(w.n, static_cast<int>(n));
    }
    for (const std::string& want : payloads) EXPECT_EQ(host.Receive(), want);
  });
}

TEST_P(AdapterContract, CloseEndsABlockedReadWithTheClosedError) {
  Run([](AdapterHost& host) {
    tun::Device& tun = host.Adapter();
    Watchdog dog = closeOnExpiry(tun);
    base::Notification reading;
    // The loop below keeps reading until an error, so the host's own packets do not end it.
    tun::IOResult result{-1, base::Error()};
    std::thread reader([&] {
      Slots s(1);
      // Notified before the first Read, so Close may come before the read blocks; either way the
      // read must end with ErrClosed.
      reading.Notify();
      // Packets the host sends of its own may come first.
      do {
        result = s.Read(tun);
      } while (!result.err);
    });
    reading.WaitForNotification();
    // Close reports success with an empty error.
    EXPECT_FALSE(tun.Close());
    reader.join();
    EXPECT_EQ(result.n, 0);
    EXPECT_TRUE(result.err.Is(tun::ErrClosed)) << result.err.Text();

    // Once closed, both a fresh read and a write must fail with ErrClosed.
    Slots s(1);
    EXPECT_TRUE(s.Read(tun).err.Is(tun::ErrClosed));
    std::vector<uint8_t> packet = UdpPacket(PeerAddr, 1, HostAddr, HostPort, "x", kOffset);
    const std::span<uint8_t> one[] = {packet};
    EXPECT_TRUE(tun.Write(one, kOffset).err.Is(tun::ErrClosed));
  });
}

TEST_P(AdapterContract, CloseTwiceIsHarmlessAndClosesTheEventQueue) {
  Run([](AdapterHost& host) {
    tun::Device& tun = host.Adapter();
    EXPECT_FALSE(tun.Close());
    // A second Close also returns no error.
    EXPECT_FALSE(tun.Close());
    // Events still queued are delivered; then the queue reports closed.
    while (tun.Events().Receive()) {
    }
    EXPECT_TRUE(tun.Events().Closed());
  });
}

// The payloads of the datagrams the host sent among `s`'s first `n` slots.
std::vector<std::string> fromHost(const Slots& s, int n) {
  std::vector<std::string> out;
  // A negative n counts as no slots.
  for (size_t i = 0; i < static_cast<size_t>(std::max(n, 0)); ++i) {
    const std::optional<UdpDatagram> d = ParseUdpPacket(s.Packet(i));
    if (d && d->dst == PeerAddr && d->dstPort == PeerPort) out.push_back(d->payload);
  }
  return out;
}

// A reader thread that reads until the host's datagram "last" comes, and
// the payloads it read.
struct Reader {
  explicit Reader(tun::Device& tun)
      : thread([this, &tun] {
          // Runs until "last" arrives, or stops early when readFromHost comes back empty after a
          // failed read. `got` is read only after join.
          while (got.empty() || got.back() != "last") {
            const std::vector<std::string> more = readFromHost(tun, 1, 1);
            if (more.empty()) break;
            got.insert(got.end(), more.begin(), more.end());
          }
        }) {}
  std::vector<std::string> got;
  std::thread thread;
};

TEST_P(AdapterContract, AHeldReadTakesWhatTheHostQueuesInsteadOfTheReader) {
  if (!GetParam().holdsReads) GTEST_SKIP() << "this adapter holds no reads";
  Run([](AdapterHost& host) {
    tun::Device& tun = host.Adapter();
    Watchdog dog = closeOnExpiry(tun);
    // With no reader parked, a hold cannot be taken.
    EXPECT_FALSE(tun.HoldRead()) << "no reader waits";
    Reader reader(tun);
    ASSERT_TRUE(HoldOnceParked(tun));
    EXPECT_FALSE(tun.HoldRead()) << "held already";
    host.Send("answer");
    Slots s(static_cast<size_t>(tun.BatchSize()));
    // The held read takes in place of the parked reader; every successful hold is followed by
    // ReleaseRead.
    const tun::IOResult r = tun.ReadHeld(s.bufs, s.sizes, kOffset);
    tun.ReleaseRead();
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(fromHost(s, r.n), std::vector<std::string>{"answer"});
    // With nothing queued a held read returns at once, and the reader still
    // waits.
    ASSERT_TRUE(tun.HoldRead());
    const tun::IOResult none = tun.ReadHeld(s.bufs, s.sizes, kOffset);
    tun.ReleaseRead();
    EXPECT_FALSE(none.err) << none.err.Text();
    EXPECT_EQ(fromHost(s, none.n), std::vector<std::string>{});
    host.Send("last");
    reader.thread.join();
    // The reader got only "last", so "answer" went to the holder alone.
    EXPECT_EQ(reader.got, std::vector<std::string>{"last"});
  });
}

TEST_P(AdapterContract, WhatAHolderLeavesGoesToTheReader) {
  if (!GetParam().holdsReads) GTEST_SKIP() << "this adapter holds no reads";
  Run([](AdapterHost& host) {
    tun::Device& tun = host.Adapter();
    Watchdog dog = closeOnExpiry(tun);
    Reader reader(tun);
    ASSERT_TRUE(HoldOnceParked(tun));
    for (const char* p : {"one", "two", "last"}) host.Send(p);
    // One slot: packets of the host's own may come first.
    Slots s(1);
    std::vector<std::string> took;
    // One slot at a time until a datagram from the host is taken; each call must return exactly
    // one packet.
    while (took.empty()) {
      const tun::IOResult r = tun.ReadHeld(s.bufs, s.sizes, kOffset);
      ASSERT_FALSE(r.err) << r.err.Text();
      ASSERT_EQ(r.n, 1) << "queued by the host's send";
      took = fromHost(s, r.n);
    }
    tun.ReleaseRead();
    reader.thread.join();
    EXPECT_EQ(took, std::vector<std::string>{"one"});
    // After release, the reader gets what the holder left, in order.
    EXPECT_EQ(reader.got, (std::vector<std::string>{"two", "last"}));
  });
}

TEST_P(AdapterContract, ReportsTheNameAndMTUItWasMadeWith) {
  Run([](AdapterHost& host) {
    auto name = host.Adapter().Name();
    // Name and MTU return results carrying either a value or an error.
    ASSERT_TRUE(name.ok()) << name.error().Text();
    EXPECT_EQ(*name, host.WantName());
    auto mtu = host.Adapter().MTU();
    ASSERT_TRUE(mtu.ok()) << mtu.error().Text();
    EXPECT_EQ(*mtu, host.WantMTU());
  });
}

}  // namespace
}  // namespace orvane::testing
