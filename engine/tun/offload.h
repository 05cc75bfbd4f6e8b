// Segmentation offload for an adapter that speaks the virtio-net header: the
// host hands the tunnel TCP (and UDP) super-packets of up to 64 KiB and takes
// runs of TCP segments back as one packet, so that neither side pays its
// network stack once per wire-size packet.
//
// Only byte work lives here; the adapter does the reading and writing.
// Everything is checked before it is trusted: a header or packet that does
// not add up is refused, never cut into something else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/base/error.h"

namespace orvane::tun::offload {

// The header before every packet on an adapter opened with it, in host byte
// order (the adapter's default).
struct VirtioNetHdr {
  static constexpr size_t Size = 10;
  static constexpr uint8_t FlagNeedsCsum = 1;
  static constexpr uint8_t GSONone = 0;
  static constexpr uint8_t GSOTCPv4 = 1;
  static constexpr uint8_t GSOTCPv6 = 4;
  static constexpr uint8_t GSOUDPL4 = 5;
  static constexpr uint8_t GSOECN = 0x80;

  uint8_t flags = 0;
  uint8_t gsoType = GSONone;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;

  static VirtioNetHdr Decode(std::span<const uint8_t, Size> b);
  void Encode(std::span<uint8_t, Size> b) const;
};

// Cuts one packet read from the adapter into packets of wire size, one at a
// time: a TCP or UDP super-packet into segments of `gsoSize` payload bytes,
// each with its own lengths, IPv4 identification, TCP sequence number and
// flags and checksums; a single packet whose transport checksum the host left
// to us gets it. The packet is worked on in place and must stay untouched
// until Done().
class Segmenter {
 public:
  // Refuses (and forgets) a packet that its header does not describe.
  base::Error Start(const VirtioNetHdr& h, std::span<uint8_t> packet);
  bool Done() const { return next_ >= count_; }
  // Writes the next packet into `out`, cut to fit (as any read of a packet
  // longer than its room); returns the bytes written.
  size_t Next(std::span<uint8_t> out);

 private:
  std::span<uint8_t> packet_;
  // Header bytes every segment repeats, and where its transport header starts.
  size_t headers_ = 0;
  size_t l4_ = 0;
  size_t segmentSize_ = 0;
  bool tcp_ = false;
  size_t next_ = 0;
  size_t count_ = 0;
};

// The most packets one coalesced write carries.
inline constexpr size_t MaxCoalesced = 64;
// Room for the rewritten headers of a coalesced write: IPv6 plus a TCP
// header with the most options.
inline constexpr size_t MaxCoalescedHeaders = 40 + 60;

// The next write to the adapter, from the front of a run of packets.
struct Coalesced {
  // Packets taken from the front; at least one.
  size_t count = 1;
  // With count > 1: the header for the write, the first packet's IP and TCP
  // headers rewritten for the whole, and where each packet's payload starts.
  // With count 1 the packet goes as it is, after a zero header.
  VirtioNetHdr hdr;
  uint8_t headers[MaxCoalescedHeaders] = {};
  size_t headersLen = 0;
};

// Takes from the front of `packets` the longest run that the host's stack
// would have coalesced itself: consecutive full-size segments of one TCP
// connection, in sequence, with the same IP and TCP headers but for lengths,
// identification, sequence and a push on the last, each with a valid
// checksum. Every packet is one whole IP packet.
Coalesced Coalesce(std::span<const std::span<const uint8_t>> packets);

// The Internet checksum's running sum over `b`, added to `sum`. Words are
// summed in host byte order, so the folded value is stored into a packet as
// it is (memcpy), without a byte swap; every span but the last of a sum must
// have an even length.
uint64_t ChecksumAdd(std::span<const uint8_t> b, uint64_t sum);
// The sum folded to 16 bits (not complemented).
uint16_t ChecksumFold(uint64_t sum);

}  // namespace orvane::tun::offload
