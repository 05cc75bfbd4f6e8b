// The offload's byte work per packet: the checksum of one wire-size packet,
// cutting a 64 KiB TCP super-packet, and joining a run of segments.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/base/endian.h"
#include "engine/tun/offload.h"

namespace orvane::tun::offload {
namespace {

constexpr size_t mss = 1368;
constexpr size_t headers = 20 + 32;

// An IPv4 TCP packet with a timestamp option and `payload` bytes; checksums
// are filled by cutting it as one segment.
std::vector<uint8_t> tcpPacket(size_t payload, uint32_t seq, uint16_t id) {
  std::vector<uint8_t> p(headers + payload, 0x5a);
  std::memset(p.data(), 0, headers);
  p[0] = 0x45;
  base::StoreBigEndian16(&p[2], static_cast<uint16_t>(p.size()));
  base::StoreBigEndian16(&p[4], static_cast<uint16_t>(id));
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 6;
  const uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
  std::memcpy(&p[12], addrs, 8);
  base::StoreBigEndian16(&p[20], 40000);
  base::StoreBigEndian16(&p[22], 5201);
  base::StoreBigEndian16(&p[24], static_cast<uint16_t>(seq >> 16));
  base::StoreBigEndian16(&p[26], static_cast<uint16_t>(seq & 0xffff));
  p[32] = 0x80;  // 32-byte header
  p[33] = 0x10;  // ACK
  base::StoreBigEndian16(&p[34], 501);
  return p;
}

// What the host hands over: the packet and its header.
std::vector<uint8_t> superPacket(size_t payload, VirtioNetHdr& h) {
  std::vector<uint8_t> p = tcpPacket(payload, 1000, 1);
  h.flags = VirtioNetHdr::FlagNeedsCsum;
  h.gsoType = VirtioNetHdr::GSOTCPv4;
  h.hdrLen = headers;
  h.gsoSize = mss;
  h.csumStart = 20;
  h.csumOffset = 16;
  return p;
}

void BM_Checksum(benchmark::State& state) {
  const std::vector<uint8_t> p(1420, 0xa5);
  for (auto _ : state) benchmark::DoNotOptimize(ChecksumFold(ChecksumAdd(p, 0)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_Checksum);

// Per segment of a 64 KiB super-packet cut into MSS-size packets.
void BM_Segment(benchmark::State& state) {
  VirtioNetHdr h;
  std::vector<uint8_t> super = superPacket(47 * mss, h);
  std::vector<uint8_t> out(2016);
  Segmenter s;
  size_t segments = 0;
  for (auto _ : state) {
    if (s.Done()) (void)s.Start(h, super);
    benchmark::DoNotOptimize(s.Next(out));
    ++segments;
  }
  state.SetItemsProcessed(static_cast<int64_t>(segments));
}
BENCHMARK(BM_Segment);

// Per packet of a run of 47 full segments joined for one write.
void BM_Coalesce(benchmark::State& state) {
  VirtioNetHdr h;
  std::vector<uint8_t> super = superPacket(47 * mss, h);
  Segmenter s;
  (void)s.Start(h, super);
  std::vector<std::vector<uint8_t>> packets;
  while (!s.Done()) {
    packets.emplace_back(2016);
    packets.back().resize(s.Next(packets.back()));
  }
  const std::vector<std::span<const uint8_t>> views(packets.begin(), packets.end());
  for (auto _ : state) {
    const Coalesced c = Coalesce(views);
    if (c.count != views.size()) state.SkipWithError("the run was not joined whole");
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * views.size()));
}
BENCHMARK(BM_Coalesce);

}  // namespace
}  // namespace orvane::tun::offload
