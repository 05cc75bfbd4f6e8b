// Checksums are summed over native-order words and stored the same way, which
// gives the right bytes in either byte order (the Internet checksum is
// byte-order independent); fields with a meaning are read and written big-endian.
#include "engine/tun/offload.h"

#include <algorithm>
#include <cstring>

#include "engine/base/endian.h"

namespace orvane::tun::offload {
namespace {

constexpr uint8_t ProtoTCP = 6;
constexpr uint8_t ProtoUDP = 17;
constexpr size_t IPv4HeaderMin = 20;
constexpr size_t IPv6HeaderSize = 40;
constexpr size_t TCPHeaderMin = 20;
constexpr size_t UDPHeaderSize = 8;
constexpr size_t TCPCsum = 16;
constexpr size_t UDPCsum = 6;
constexpr uint8_t TCPFin = 0x01;
constexpr uint8_t TCPPsh = 0x08;
constexpr uint8_t TCPAck = 0x10;
constexpr uint8_t TCPCwr = 0x80;
// Largest IPv4 header plus largest TCP header.
constexpr size_t MaxHeaders = 60 + 60;

void storeSum(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// The pseudo-header's part of a transport checksum.
uint64_t pseudoSum(const uint8_t* ip, bool v6, uint8_t proto, size_t l4Len) {
  uint8_t tail[4] = {};
  uint64_t sum = 0;
  if (v6) {
    sum = ChecksumAdd({ip + 8, 32}, 0);
    base::StoreBigEndian32(tail, static_cast<uint32_t>(l4Len));
    sum = ChecksumAdd(tail, sum);
    tail[0] = tail[1] = tail[2] = 0;
    tail[3] = proto;
  } else {
    sum = ChecksumAdd({ip + 12, 8}, 0);
    tail[1] = proto;
    base::StoreBigEndian16(tail + 2, static_cast<uint16_t>(l4Len));
  }
  return ChecksumAdd(tail, sum);
}

void fillIPv4Checksum(uint8_t* ip, size_t ihl) {
  ip[10] = ip[11] = 0;
  storeSum(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({ip, ihl}, 0))));
}

// A packet that may join a coalesced write: one whole IPv4 (no options, not
// a fragment) or IPv6 (no extension headers) packet carrying TCP.
struct TCPView {
  bool valid = false;
  bool v6 = false;
  size_t l4 = 0;
  size_t headers = 0;
  size_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

TCPView viewTCP(std::span<const uint8_t> p) {
  TCPView v;
  if (p.empty()) return v;
  const uint8_t* ip = p.data();
  if (ip[0] >> 4 == 4) {
    if (p.size() < IPv4HeaderMin || (ip[0] & 0x0f) != 5 || base::LoadBigEndian16(ip + 2) != p.size() ||
        ip[9] != ProtoTCP) {
      return v;
    }
    if ((base::LoadBigEndian16(ip + 6) & 0x3fff) != 0) return v;  // MF or an offset: a fragment
    v.l4 = IPv4HeaderMin;
  } else if (ip[0] >> 4 == 6) {
    if (p.size() < IPv6HeaderSize || ip[6] != ProtoTCP || IPv6HeaderSize + base::LoadBigEndian16(ip + 4) != p.size()) {
      return v;
    }
    v.v6 = true;
    v.l4 = IPv6HeaderSize;
  } else {
    return v;
  }
  if (p.size() < v.l4 + TCPHeaderMin) return v;
  const uint8_t* th = ip + v.l4;
  const size_t thl = static_cast<size_t>(th[12] >> 4) * 4;
  if (thl < TCPHeaderMin || v.l4 + thl > p.size()) return v;
  v.headers = v.l4 + thl;
  v.payload = p.size() - v.headers;
  v.seq = base::LoadBigEndian32(th + 4);
  v.flags = th[13];
  v.valid = true;
  return v;
}

bool checksumsValid(std::span<const uint8_t> p, const TCPView& v) {
  if (!v.v6 && ChecksumFold(ChecksumAdd(p.first(v.l4), 0)) != 0xffff) return false;
  const uint64_t sum = pseudoSum(p.data(), v.v6, ProtoTCP, p.size() - v.l4);
  return ChecksumFold(ChecksumAdd(p.subspan(v.l4), sum)) == 0xffff;
}

// Everything but lengths, identification, checksums, sequence and push.
bool sameFlow(std::span<const uint8_t> a, const TCPView& va, std::span<const uint8_t> b, const TCPView& vb) {
  if (va.v6 != vb.v6 || va.headers != vb.headers) return false;
  const uint8_t* x = a.data();
  const uint8_t* y = b.data();
  if (va.v6) {
    if (std::memcmp(x, y, 4) != 0 || x[7] != y[7] || std::memcmp(x + 8, y + 8, 32) != 0) return false;
  } else {
    // Version, length and TOS; DF; TTL and protocol; the addresses.
    if (x[0] != y[0] || x[1] != y[1] || x[6] != y[6] || std::memcmp(x + 8, y + 8, 2) != 0 ||
        std::memcmp(x + 12, y + 12, 8) != 0) {
      return false;
    }
  }
  const uint8_t* tx = x + va.l4;
  const uint8_t* ty = y + vb.l4;
  // Ports, acknowledgement, header length; window; urgent pointer and options.
  return std::memcmp(tx, ty, 4) == 0 && std::memcmp(tx + 8, ty + 8, 5) == 0 && std::memcmp(tx + 14, ty + 14, 2) == 0 &&
         std::memcmp(tx + 18, ty + 18, va.headers - va.l4 - 18) == 0;
}

}  // namespace

uint64_t ChecksumAdd(std::span<const uint8_t> b, uint64_t sum) {
  const uint8_t* p = b.data();
  size_t n = b.size();
#ifdef __SIZEOF_INT128__
  // 64-bit words into two 128-bit sums (an add with carry each), which
  // overlap; the end-around carry folds them back into 64 bits.
  unsigned __int128 s0 = sum, s1 = 0;
  for (; n >= 16; p += 16, n -= 16) {
    uint64_t w[2];
    std::memcpy(w, p, 16);
    s0 += w[0];
    s1 += w[1];
  }
  s0 += s1;
  const auto lo = static_cast<uint64_t>(s0);
  sum = lo + static_cast<uint64_t>(s0 >> 64);
  sum += sum < lo ? 1 : 0;
  // Down to 33 bits, so that what follows cannot carry out.
  sum = (sum & 0xffffffff) + (sum >> 32);
#else
  // Four independent sums, so that the additions overlap; none can carry
  // out of 64 bits for any packet.
  uint64_t s1 = 0, s2 = 0, s3 = 0;
  for (; n >= 16; p += 16, n -= 16) {
    uint32_t w[4];
    std::memcpy(w, p, 16);
    sum += w[0];
    s1 += w[1];
    s2 += w[2];
    s3 += w[3];
  }
  sum += s1 + s2 + s3;
#endif
  for (; n >= 4; p += 4, n -= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    sum += w;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    const uint8_t last[2] = {p[0], 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    sum += w;
  }
  return sum;
}

uint16_t ChecksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

VirtioNetHdr VirtioNetHdr::Decode(std::span<const uint8_t, Size> b) {
  VirtioNetHdr h;
  h.flags = b[0];
  h.gsoType = b[1];
  std::memcpy(&h.hdrLen, &b[2], 2);
  std::memcpy(&h.gsoSize, &b[4], 2);
  std::memcpy(&h.csumStart, &b[6], 2);
  std::memcpy(&h.csumOffset, &b[8], 2);
  return h;
}

void VirtioNetHdr::Encode(std::span<uint8_t, Size> b) const {
  b[0] = flags;
  b[1] = gsoType;
  std::memcpy(&b[2], &hdrLen, 2);
  std::memcpy(&b[4], &gsoSize, 2);
  std::memcpy(&b[6], &csumStart, 2);
  std::memcpy(&b[8], &csumOffset, 2);
}

base::Error Segmenter::Start(const VirtioNetHdr& h, std::span<uint8_t> packet) {
  *this = Segmenter{};
  const uint8_t gso = h.gsoType & static_cast<uint8_t>(~VirtioNetHdr::GSOECN);
  if (gso == VirtioNetHdr::GSONone) {
    if (h.flags & VirtioNetHdr::FlagNeedsCsum) {
      // The field holds the pseudo-header's sum already; the rest is ours.
      const size_t start = h.csumStart;
      if (start > packet.size() || packet.size() - start < size_t{h.csumOffset} + 2) {
        return base::Error::New("checksum outside the packet");
      }
      const uint16_t sum = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(packet.subspan(start), 0)));
      // As the kernel does: a UDP sum of 0 would mean "none".
      storeSum(packet.data() + start + h.csumOffset, sum == 0 ? 0xffff : sum);
    }
    packet_ = packet;
    count_ = 1;
    return {};
  }

  const bool tcp = gso == VirtioNetHdr::GSOTCPv4 || gso == VirtioNetHdr::GSOTCPv6;
  if (!tcp && gso != VirtioNetHdr::GSOUDPL4) {
    return base::Errorf("segmentation type %d not supported", gso);
  }
  if (packet.size() < IPv4HeaderMin) return base::Error::New("packet too short");
  size_t l4 = 0;
  uint8_t proto = 0;
  const uint8_t version = packet[0] >> 4;
  if (version == 4 && gso != VirtioNetHdr::GSOTCPv6) {
    l4 = static_cast<size_t>(packet[0] & 0x0f) * 4;
    if (l4 < IPv4HeaderMin || l4 > packet.size()) return base::Error::New("bad IPv4 header length");
    proto = packet[9];
  } else if (version == 6 && gso != VirtioNetHdr::GSOTCPv4 && packet.size() >= IPv6HeaderSize) {
    l4 = IPv6HeaderSize;
    proto = packet[6];
  } else {
    return base::Error::New("IP version does not match the segmentation type");
  }
  // Extension headers would move the transport header; refuse rather than guess.
  if (proto != (tcp ? ProtoTCP : ProtoUDP) || ((h.flags & VirtioNetHdr::FlagNeedsCsum) && h.csumStart != l4)) {
    return base::Error::New("transport header not where the header says");
  }
  size_t headers = l4 + UDPHeaderSize;
  if (tcp) {
    if (packet.size() < l4 + TCPHeaderMin) return base::Error::New("packet too short");
    headers = l4 + static_cast<size_t>(packet[l4 + 12] >> 4) * 4;
    if (headers < l4 + TCPHeaderMin) return base::Error::New("bad TCP header length");
  }
  if (headers > packet.size()) return base::Error::New("packet too short");
  if (h.gsoSize == 0) return base::Error::New("segment size 0");
  const size_t payload = packet.size() - headers;
  packet_ = packet;
  headers_ = headers;
  l4_ = l4;
  segmentSize_ = h.gsoSize;
  tcp_ = tcp;
  count_ = std::max<size_t>(1, (payload + segmentSize_ - 1) / segmentSize_);
  return {};
}

size_t Segmenter::Next(std::span<uint8_t> out) {
  if (Done()) return 0;
  const size_t i = next_++;
  if (headers_ == 0) {
    const size_t n = std::min(packet_.size(), out.size());
    std::copy_n(packet_.data(), n, out.data());
    return n;
  }
  const size_t offset = headers_ + i * segmentSize_;
  const std::span<const uint8_t> chunk =
      std::span<const uint8_t>(packet_).subspan(offset, std::min(segmentSize_, packet_.size() - offset));
  const size_t total = headers_ + chunk.size();
  uint8_t h[MaxHeaders];
  std::copy_n(packet_.data(), headers_, h);
  const bool v6 = h[0] >> 4 == 6;
  if (v6) {
    base::StoreBigEndian16(h + 4, static_cast<uint16_t>(total - IPv6HeaderSize));
  } else {
    base::StoreBigEndian16(h + 2, static_cast<uint16_t>(total));
    base::StoreBigEndian16(h + 4, static_cast<uint16_t>(base::LoadBigEndian16(h + 4) + i));
    fillIPv4Checksum(h, l4_);
  }
  uint8_t* th = h + l4_;
  size_t csum = UDPCsum;
  if (tcp_) {
    csum = TCPCsum;
    base::StoreBigEndian32(th + 4, base::LoadBigEndian32(th + 4) + static_cast<uint32_t>(i * segmentSize_));
    if (i + 1 != count_) th[13] &= static_cast<uint8_t>(~(TCPFin | TCPPsh));
    if (i != 0) th[13] &= static_cast<uint8_t>(~TCPCwr);
  } else {
    base::StoreBigEndian16(th + 4, static_cast<uint16_t>(total - l4_));
  }
  th[csum] = th[csum + 1] = 0;
  uint64_t sum = pseudoSum(h, v6, tcp_ ? ProtoTCP : ProtoUDP, total - l4_);
  sum = ChecksumAdd({th, headers_ - l4_}, sum);
  const uint16_t folded = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(chunk, sum)));
  storeSum(th + csum, !tcp_ && folded == 0 ? 0xffff : folded);

  const size_t n = std::min(total, out.size());
  const size_t fromHeaders = std::min(headers_, n);
  std::copy_n(h, fromHeaders, out.data());
  std::copy_n(chunk.data(), n - fromHeaders, out.data() + fromHeaders);
  return n;
}

Coalesced Coalesce(std::span<const std::span<const uint8_t>> packets) {
  Coalesced c;
  if (packets.empty()) return c;
  const std::span<const uint8_t> first = packets[0];
  const TCPView v0 = viewTCP(first);
  if (!v0.valid || v0.flags != TCPAck || v0.payload == 0 || !checksumsValid(first, v0)) return c;

  // IPv4's identification must run on unless the packets may not be
  // fragmented (then it carries no meaning); the host's segmentation would
  // number them from the first.
  const bool dontFragment = !v0.v6 && (first[6] & 0x40) != 0;
  const uint16_t id0 = v0.v6 ? 0 : base::LoadBigEndian16(first.data() + 4);
  const size_t limit = std::min(packets.size(), MaxCoalesced);
  size_t payload = v0.payload;
  bool push = false;
  size_t k = 1;
  for (; k < limit; k++) {
    const std::span<const uint8_t> p = packets[k];
    const TCPView v = viewTCP(p);
    if (!v.valid || (v.flags & static_cast<uint8_t>(~TCPPsh)) != TCPAck || v.payload == 0 ||
        v.payload > v0.payload || v.seq != static_cast<uint32_t>(v0.seq + payload) ||
        v0.headers + payload + v.payload > 0xffff + (v0.v6 ? IPv6HeaderSize : 0) || !sameFlow(first, v0, p, v) ||
        (!v0.v6 && !dontFragment && base::LoadBigEndian16(p.data() + 4) != static_cast<uint16_t>(id0 + k)) ||
        !checksumsValid(p, v)) {
      break;
    }
    payload += v.payload;
    if ((v.flags & TCPPsh) != 0 || v.payload < v0.payload) {
      push = (v.flags & TCPPsh) != 0;
      k++;
      break;
    }
  }
  if (k == 1) return c;

  c.count = k;
  c.headersLen = v0.headers;
  uint8_t* h = c.headers;
  std::copy_n(first.data(), v0.headers, h);
  const size_t total = v0.headers + payload;
  if (v0.v6) {
    base::StoreBigEndian16(h + 4, static_cast<uint16_t>(total - IPv6HeaderSize));
  } else {
    base::StoreBigEndian16(h + 2, static_cast<uint16_t>(total));
    fillIPv4Checksum(h, v0.l4);
  }
  uint8_t* th = h + v0.l4;
  if (push) th[13] |= TCPPsh;
  // A partial checksum: the pseudo-header's sum, which the host completes
  // (or takes as done) for the whole.
  storeSum(th + TCPCsum, ChecksumFold(pseudoSum(h, v0.v6, ProtoTCP, total - v0.l4)));
  c.hdr.flags = VirtioNetHdr::FlagNeedsCsum;
  c.hdr.gsoType = v0.v6 ? VirtioNetHdr::GSOTCPv6 : VirtioNetHdr::GSOTCPv4;
  c.hdr.hdrLen = static_cast<uint16_t>(v0.headers);
  c.hdr.gsoSize = static_cast<uint16_t>(v0.payload);
  c.hdr.csumStart = static_cast<uint16_t>(v0.l4);
  c.hdr.csumOffset = TCPCsum;
  return c;
}

}  // namespace orvane::tun::offload
