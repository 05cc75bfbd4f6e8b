/*
 * Tests the offload's checksum, header encoding, segmenter and coalescer against a plain reference
 * sum kept here. `makePacket` builds IPv4 or IPv6, TCP or UDP packets with valid checksums.
 * `superPacket` turns one into what a host hands over: a `VirtioNetHdr` and a transport checksum
 * holding only the pseudo-header sum. `segmentAll` drains a `Segmenter` once `Start` has accepted
 * a packet. Coalescing tests build runs with `run`, join them with `joined`, and cut them back,
 * expecting the original packets; any test that edits a header must call `fixChecksums` afterwards
 * unless it wants a bad checksum.
 */
#include "engine/tun/offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/endian.h"

namespace orvane::tun::offload {
namespace {

using Bytes = std::vector<uint8_t>;

// TCP flag bits as they sit in byte 13 of the TCP header.
constexpr uint8_t FIN = 0x01, SYN = 0x02, PSH = 0x08, ACK = 0x10, CWR = 0x80;

// A plain big-endian reference, apart from the code under test.
uint32_t refSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  // Sums big-endian 16-bit words without folding; an odd last byte counts as the high half of a
  // zero-padded word, so {0x12, 0x34, 0x56} gives 0x1234 + 0x5600 = 0x6834.
  for (size_t i = 0; i + 1 < n; i += 2) sum += base::LoadBigEndian16(p + i);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1]) << 8;
  return sum;
}
// Adds carries back in until the sum fits 16 bits: 0x2fffe becomes 0xfffe + 2 = 0x10000, then 0 +
// 1 = 1.
uint16_t refFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// Where the transport header starts and which protocol it carries; IPv6 is taken as a fixed
// 40-byte header with no extension headers.
struct Layout {
  bool v6;
  size_t l4;
  uint8_t proto;
};

// Any version nibble other than 6 is read as IPv4, whose header length is the low nibble times 4
// (0x45 gives 20).
Layout layoutOf(const Bytes& p) {
  if (p[0] >> 4 == 6) return {true, 40, p[6]};
  return {false, static_cast<size_t>(p[0] & 15) * 4, p[9]};
}

uint32_t refPseudo(const Bytes& p, size_t l4Len) {
  const Layout l = layoutOf(p);
  // Pseudo-header addresses: IPv4 bytes 12 to 19, IPv6 bytes 8 to 39.
  uint32_t sum = l.v6 ? refSum(p.data() + 8, 32) : refSum(p.data() + 12, 8);
  // The length goes in as two 16-bit halves, so a length above 0xffff still counts as IPv6's
  // 32-bit field would.
  return sum + l.proto + static_cast<uint32_t>(l4Len >> 16) + static_cast<uint32_t>(l4Len & 0xffff);
}

// True when the IPv4 header (if any) and the transport checksum verify.
bool checksumsOK(const Bytes& p) {
  const Layout l = layoutOf(p);
  // A correct header, summed with its own checksum in place, folds to 0xffff.
  if (!l.v6 && refFold(refSum(p.data(), l.l4)) != 0xffff) return false;
  return refFold(refSum(p.data() + l.l4, p.size() - l.l4, refPseudo(p, p.size() - l.l4))) == 0xffff;
}

void fixChecksums(Bytes& p) {
  // Each checksum field is zeroed before summing so its old value does not feed the new one; TCP
  // keeps it at offset 16, UDP at offset 6.
  const Layout l = layoutOf(p);
  if (!l.v6) {
    p[10] = p[11] = 0;
    base::StoreBigEndian16(&p[10], static_cast<uint16_t>(~refFold(refSum(p.data(), l.l4))));
  }
  uint8_t* c = &p[l.l4 + (l.proto == 6 ? 16 : 6)];
  c[0] = c[1] = 0;
  const uint32_t sum = refSum(p.data() + l.l4, p.size() - l.l4, refPseudo(p, p.size() - l.l4));
  base::StoreBigEndian16(c, static_cast<uint16_t>(~refFold(sum)));
}

// The defaults give an IPv4 TCP packet with only ACK, DF set, 12 option bytes and 100 payload
// bytes at sequence 1000.
struct Spec {
  bool v6 = false;
  bool udp = false;
  uint32_t seq = 1000;
  size_t payload = 100;
  uint8_t flags = ACK;
  uint16_t id = 7;
  bool df = true;
  uint8_t ttl = 64;
  uint16_t srcPort = 40000;
  size_t options = 12;  // timestamps, as Linux sends
  uint8_t payloadSeed = 0;
};

// One packet with valid checksums; payload bytes count up from the sequence
// number, so that a segment's bytes show where they came from.
Bytes makePacket(const Spec& s) {
  const size_t l4 = s.v6 ? 40 : 20;
  // With 12 option bytes the TCP header is 32 bytes, so IPv4 TCP headers total 52, the figure the
  // 64 KiB cases subtract.
  const size_t th = s.udp ? 8 : 20 + s.options;
  Bytes p(l4 + th + s.payload);
  if (s.v6) {
    p[0] = 0x60;
    p[1] = 0x01;  // traffic class and flow label bits
    base::StoreBigEndian16(&p[4], static_cast<uint16_t>(p.size() - 40));
    p[6] = s.udp ? 17 : 6;
    p[7] = s.ttl;
    for (int i = 0; i < 16; i++) p[8 + i] = static_cast<uint8_t>(0xfd), p[24 + i] = static_cast<uint8_t>(i);
  } else {
    p[0] = 0x45;
    base::StoreBigEndian16(&p[2], static_cast<uint16_t>(p.size()));
    base::StoreBigEndian16(&p[4], s.id);
    p[6] = s.df ? 0x40 : 0;
    p[8] = s.ttl;
    p[9] = s.udp ? 17 : 6;
    const uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(&p[12], addrs, 8);
  }
  uint8_t* t = &p[l4];
  base::StoreBigEndian16(t, s.srcPort);
  base::StoreBigEndian16(t + 2, 5201);
  if (s.udp) {
    base::StoreBigEndian16(t + 4, static_cast<uint16_t>(p.size() - l4));
  } else {
    base::StoreBigEndian32(t + 4, s.seq);
    base::StoreBigEndian32(t + 8, 555);
    // Data offset in 32-bit words in the high nibble: 32 bytes gives 8, stored as 0x80.
    t[12] = static_cast<uint8_t>((th / 4) << 4);
    t[13] = s.flags;
    base::StoreBigEndian16(t + 14, 501);
    // The option bytes differ from one another, so a change to any single one shows as a different
    // header.
    for (size_t i = 0; i < s.options; i++) t[20 + i] = static_cast<uint8_t>(i == 0 ? 1 : 0x30 + i);
  }
  // Each payload byte is the low byte of seq + i + seed; at sequence 1000 (0x3e8) the first byte
  // is 0xe8.
  for (size_t i = 0; i < s.payload; i++) p[l4 + th + i] = static_cast<uint8_t>(s.seq + i + s.payloadSeed);
  fixChecksums(p);
  return p;
}

size_t headersOf(const Bytes& p) {
  const Layout l = layoutOf(p);
  // TCP headers add the data offset times 4; UDP headers are always 8 bytes.
  return l.l4 + (l.proto == 6 ? static_cast<size_t>(p[l.l4 + 12] >> 4) * 4 : 8);
}

// What the host would hand over: one packet whose transport checksum holds
// only the pseudo-header's sum.
Bytes superPacket(Spec s, VirtioNetHdr& h, uint16_t gsoSize) {
  Bytes p = makePacket(s);
  const Layout l = layoutOf(p);
  const size_t csumOff = s.udp ? 6 : 16;
  // The folded pseudo-header sum goes in uncomplemented, so the segmenter must add the payload and
  // complement the result, as FlagNeedsCsum asks.
  base::StoreBigEndian16(&p[l.l4 + csumOff], static_cast<uint16_t>(refFold(refPseudo(p, p.size() - l.l4))));
  h = {};
  h.flags = VirtioNetHdr::FlagNeedsCsum;
  h.gsoType = s.udp ? VirtioNetHdr::GSOUDPL4 : (s.v6 ? VirtioNetHdr::GSOTCPv6 : VirtioNetHdr::GSOTCPv4);
  h.hdrLen = static_cast<uint16_t>(headersOf(p));
  h.gsoSize = gsoSize;
  h.csumStart = static_cast<uint16_t>(l.l4);
  h.csumOffset = static_cast<uint16_t>(csumOff);
  return p;
}

// Each `Next` writes into a buffer of `room` bytes and returns the length used; the default 2000
// fits every segment these tests make.
std::vector<Bytes> segmentAll(Segmenter& s, size_t room = 2000) {
  std::vector<Bytes> out;
  while (!s.Done()) {
    Bytes b(room);
    b.resize(s.Next(b));
    out.push_back(std::move(b));
  }
  return out;
}

TEST(ChecksumTest, MatchesTheReferenceForEveryLengthAndSplit) {
  Bytes mixed(300);
  for (size_t i = 0; i < mixed.size(); i++) mixed[i] = static_cast<uint8_t>(i * 151 + 7);
  mixed[5] = mixed[6] = 0xff;  // carries
  const Bytes ones(300, 0xff);  // every word at its largest
  for (const Bytes& data : {mixed, ones}) {
    for (size_t n = 0; n <= data.size(); n++) {
      // An even split, as callers sum a header and then what follows it.
      const size_t split = (n / 3) & ~size_t{1};
      const uint64_t sum =
          ChecksumAdd(std::span(data).subspan(split, n - split), ChecksumAdd(std::span(data).first(split), 0));
      const uint16_t folded = ChecksumFold(sum);
      // ChecksumFold's value is in wire byte order, so its memory bytes are read back big-endian
      // before comparing with the reference.
      uint8_t stored[2];
      std::memcpy(stored, &folded, 2);
      ASSERT_EQ(base::LoadBigEndian16(stored), refFold(refSum(data.data(), n))) << "length " << n;
    }
  }
}

TEST(VirtioNetHdrTest, EncodeDecodeRoundTrip) {
  VirtioNetHdr h;
  h.flags = 1;
  h.gsoType = 4;
  h.hdrLen = 72;
  h.gsoSize = 1388;
  h.csumStart = 40;
  h.csumOffset = 16;
  uint8_t b[VirtioNetHdr::Size];
  h.Encode(b);
  const VirtioNetHdr d = VirtioNetHdr::Decode(b);
  EXPECT_EQ(std::memcmp(&d, &h, sizeof h), 0);
}

struct SegmentCase {
  std::string name;
  bool v6;
  bool udp;
  size_t payload;
  uint16_t gsoSize;
};

class SegmenterTest : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SegmenterTest, CutsASuperPacketIntoValidSegments) {
  const SegmentCase& c = GetParam();
  Spec s;
  s.v6 = c.v6;
  s.udp = c.udp;
  s.payload = c.payload;
  // 0xfffff000 leaves 4096 bytes before zero, so every case with more payload than that crosses
  // the wrap.
  s.seq = 0xfffff000;  // the sequence wraps inside the packet
  s.flags = ACK | PSH | FIN | CWR;
  // IPv4 identifications count from 0xfffe per segment and wrap to 0 at the third, hence the
  // 16-bit cast below.
  s.id = 0xfffe;
  VirtioNetHdr h;
  Bytes super = superPacket(s, h, c.gsoSize);
  const size_t headers = headersOf(super);
  const Bytes original = super;

  Segmenter seg;
  ASSERT_FALSE(seg.Start(h, super));
  const std::vector<Bytes> out = segmentAll(seg);
  // Rounds up: 3 * 1368 + 7 bytes at 1368 gives 4 segments, the last carrying 7 bytes.
  const size_t want = (c.payload + c.gsoSize - 1) / c.gsoSize;
  ASSERT_EQ(out.size(), want);

  size_t offset = 0;
  for (size_t i = 0; i < out.size(); i++) {
    SCOPED_TRACE(i);
    const Bytes& p = out[i];
    const size_t chunk = std::min<size_t>(c.gsoSize, c.payload - offset);
    ASSERT_EQ(p.size(), headers + chunk);
    EXPECT_TRUE(checksumsOK(p));
    const Layout l = layoutOf(p);
    if (c.v6) {
      EXPECT_EQ(base::LoadBigEndian16(&p[4]), p.size() - 40);
    } else {
      EXPECT_EQ(base::LoadBigEndian16(&p[2]), p.size());
      EXPECT_EQ(base::LoadBigEndian16(&p[4]), static_cast<uint16_t>(0xfffe + i));
    }
    const uint8_t* t = &p[l.l4];
    if (c.udp) {
      EXPECT_EQ(base::LoadBigEndian16(t + 4), p.size() - l.l4);
    } else {
      EXPECT_EQ(base::LoadBigEndian32(t + 4), static_cast<uint32_t>(s.seq + offset));
      const bool last = i + 1 == out.size();
      // CWR stays only on the first segment, PSH and FIN only on the last, and ACK on every one.
      EXPECT_EQ(t[13], (i == 0 ? CWR : 0) | ACK | (last ? PSH | FIN : 0));
    }
    EXPECT_EQ(std::memcmp(&p[headers], &original[headers + offset], chunk), 0);
    offset += chunk;
  }
}

// tcp4_64k fills an IPv4 total length of 65535 exactly: 65483 payload bytes make 48 segments, the
// last one short.
INSTANTIATE_TEST_SUITE_P(
    Table, SegmenterTest,
    ::testing::Values(SegmentCase{"tcp4_even", false, false, 4 * 1368, 1368},
                      SegmentCase{"tcp4_short_tail", false, false, 3 * 1368 + 7, 1368},
                      SegmentCase{"tcp6_short_tail", true, false, 2 * 1348 + 1, 1348},
                      SegmentCase{"tcp4_one_segment", false, false, 500, 1368},
                      SegmentCase{"tcp4_64k", false, false, 65535 - 52, 1368},
                      SegmentCase{"udp4", false, true, 5 * 1000 + 33, 1000},
                      SegmentCase{"udp6", true, true, 3 * 1232, 1232}),
    [](const auto& info) { return info.param.name; });

TEST(SegmenterTest, FinishesAChecksumTheHostLeft) {
  // Payloads 0, 1 and 2 cover an empty and an odd-length UDP payload while the checksum is
  // finished without any cutting.
  for (size_t payload : {0, 1, 2, 333}) {
    for (bool v6 : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "payload " << payload << " v6 " << v6);
      Spec s;
      s.v6 = v6;
      s.udp = true;
      s.payload = payload;
      VirtioNetHdr h;
      Bytes p = superPacket(s, h, 0);
      h.gsoType = VirtioNetHdr::GSONone;
      h.gsoSize = 0;
      Segmenter seg;
      ASSERT_FALSE(seg.Start(h, p));
      const std::vector<Bytes> out = segmentAll(seg);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_TRUE(checksumsOK(out[0]));
      EXPECT_EQ(out[0].size(), p.size());
    }
  }
}

TEST(SegmenterTest, APacketWithoutOffloadPassesUntouchedAndIsCutToItsRoom) {
  const Bytes p = makePacket({});
  Bytes work = p;
  Segmenter seg;
  ASSERT_FALSE(seg.Start(VirtioNetHdr{}, work));
  const std::vector<Bytes> whole = segmentAll(seg);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0], p);

  Spec s;
  s.payload = 3000;
  VirtioNetHdr h;
  Bytes super = superPacket(s, h, 1400);
  // The same segmenter is started again after it finished the first packet; 3000 bytes at 1400
  // make three segments, each longer than 100 bytes.
  ASSERT_FALSE(seg.Start(h, super));
  const std::vector<Bytes> cut = segmentAll(seg, 100);
  ASSERT_EQ(cut.size(), 3u);
  for (const Bytes& b : cut) EXPECT_EQ(b.size(), 100u);
}

// Each case spoils one field; `Start` then returns true and leaves the segmenter `Done`, so
// nothing is handed out.
TEST(SegmenterTest, RefusesWhatItsHeaderDoesNotDescribe) {
  Spec tcp4;
  tcp4.payload = 3000;
  Spec tcp6 = tcp4;
  tcp6.v6 = true;
  struct Case {
    std::string name;
    Spec spec;
    std::function<void(VirtioNetHdr&, Bytes&)> spoil;
  };
  const std::vector<Case> cases = {
      {"segment size 0", tcp4, [](VirtioNetHdr& h, Bytes&) { h.gsoSize = 0; }},
      {"UDP fragmentation", tcp4, [](VirtioNetHdr& h, Bytes&) { h.gsoType = 3; }},
      {"TCPv6 type on IPv4", tcp4, [](VirtioNetHdr& h, Bytes&) { h.gsoType = VirtioNetHdr::GSOTCPv6; }},
      {"TCPv4 type on IPv6", tcp6, [](VirtioNetHdr& h, Bytes&) { h.gsoType = VirtioNetHdr::GSOTCPv4; }},
      {"UDP type on TCP", tcp4, [](VirtioNetHdr& h, Bytes&) { h.gsoType = VirtioNetHdr::GSOUDPL4; }},
      {"extension header", tcp6, [](VirtioNetHdr& h, Bytes&) { h.csumStart = 48; }},
      {"IPv4 header length past the end", tcp4, [](VirtioNetHdr&, Bytes& p) { p.resize(19); }},
      {"TCP header past the end", tcp4, [](VirtioNetHdr&, Bytes& p) { p.resize(20 + 25); }},
      {"TCP header length below 20", tcp4, [](VirtioNetHdr&, Bytes& p) { p[20 + 12] = 0x40; }},
      {"not IP", tcp4, [](VirtioNetHdr&, Bytes& p) { p[0] = 0x55; }},
      {"checksum past the end", tcp4,
       [](VirtioNetHdr& h, Bytes& p) {
         h.gsoType = VirtioNetHdr::GSONone;
         // Puts the two checksum bytes one past the packet's end: start + offset + 2 = size + 1.
         h.csumOffset = static_cast<uint16_t>(p.size() - h.csumStart - 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtioNetHdr h;
    Bytes p = superPacket(c.spec, h, 1400);
    c.spoil(h, p);
    Segmenter seg;
    EXPECT_TRUE(seg.Start(h, p));
    EXPECT_TRUE(seg.Done());
  }
}

// A run of segments as the peer's host sent them.
std::vector<Bytes> run(Spec s, size_t n, size_t lastPayload = 0) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; i++) {
    Spec x = s;
    // Sequence numbers follow on from full packets, so `lastPayload` changes only the last
    // packet's length, not where it starts.
    x.seq = static_cast<uint32_t>(s.seq + i * s.payload);
    x.id = static_cast<uint16_t>(s.id + i);
    if (i + 1 == n && lastPayload) x.payload = lastPayload;
    out.push_back(makePacket(x));
  }
  return out;
}

Coalesced coalesce(const std::vector<Bytes>& packets) {
  std::vector<std::span<const uint8_t>> views(packets.begin(), packets.end());
  return Coalesce(views);
}

// The write as the host sees it: rewritten headers, then each payload.
Bytes joined(const Coalesced& c, const std::vector<Bytes>& packets) {
  Bytes out(c.headers, c.headers + c.headersLen);
  // Every packet's headers are taken as `headersLen` long, which holds only while the run shares
  // one header length.
  for (size_t i = 0; i < c.count; i++) out.insert(out.end(), packets[i].begin() + c.headersLen, packets[i].end());
  return out;
}

TEST(CoalesceTest, JoinsARunThatSegmentsBackIntoTheSamePackets) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Spec s;
    s.v6 = v6;
    s.payload = 1368;
    s.seq = 0xffffff00;
    // Four packets of 1368 bytes and a last of 200, starting 256 bytes before the sequence wraps.
    std::vector<Bytes> packets = run(s, 5, 200);
    // The last pushes; the rest are plain.
    packets.back()[(v6 ? 40 : 20) + 13] |= PSH;
    fixChecksums(packets.back());

    const Coalesced c = coalesce(packets);
    ASSERT_EQ(c.count, 5u);
    EXPECT_EQ(c.hdr.flags, VirtioNetHdr::FlagNeedsCsum);
    EXPECT_EQ(c.hdr.gsoType, v6 ? VirtioNetHdr::GSOTCPv6 : VirtioNetHdr::GSOTCPv4);
    EXPECT_EQ(c.hdr.gsoSize, 1368);
    EXPECT_EQ(c.hdr.hdrLen, c.headersLen);
    EXPECT_EQ(c.hdr.csumStart, v6 ? 40 : 20);
    EXPECT_EQ(c.hdr.csumOffset, 16);

    // Cut back as the host would: the same packets, byte for byte (the push
    // only on the last; the identification numbered from the first).
    Bytes whole = joined(c, packets);
    Segmenter seg;
    ASSERT_FALSE(seg.Start(c.hdr, whole));
    // Equality needs the coalesced headers and the segmenter's rewrite to give back the same
    // flags, lengths, identifications and checksums.
    EXPECT_EQ(segmentAll(seg), packets);
  }
}

TEST(CoalesceTest, EndsTheRunWhereTheHostWouldStop) {
  Spec s;
  s.payload = 1000;
  struct Case {
    std::string name;
    size_t want;
    std::function<void(std::vector<Bytes>&)> change;
  };
  const auto edit = [](Bytes& p, const std::function<void(Bytes&)>& f) {
    f(p);
    fixChecksums(p);
  };
  // Offsets into 52-byte IPv4 TCP headers: 21 is the source port's low byte, 24 the sequence, 31
  // the acknowledgement's low byte, 33 the flags, 45 an option byte, 5 the identification's low
  // byte, 6 the fragment bits.
  const std::vector<Case> cases = {
      {"all alike", 4, [](std::vector<Bytes>&) {}},
      {"other port", 2, [&](auto& ps) { edit(ps[2], [](Bytes& p) { p[21] ^= 1; }); }},
      {"sequence gap", 2,
       [&](auto& ps) {
         edit(ps[2], [](Bytes& p) { base::StoreBigEndian32(&p[24], base::LoadBigEndian32(&p[24]) + 1); });
       }},
      {"bad checksum", 2, [](auto& ps) { ps[2].back() ^= 0xff; }},
      {"bad IPv4 header checksum", 2, [](auto& ps) { ps[2][10] ^= 1; }},
      {"other TTL", 2, [&](auto& ps) { edit(ps[2], [](Bytes& p) { p[8] = 3; }); }},
      {"other acknowledgement", 1, [&](auto& ps) { edit(ps[1], [](Bytes& p) { p[31] ^= 1; }); }},
      {"other options", 3, [&](auto& ps) { edit(ps[3], [](Bytes& p) { p[45] ^= 1; }); }},
      {"push ends it", 3, [&](auto& ps) { edit(ps[2], [](Bytes& p) { p[33] |= PSH; }); }},
      {"push on the first", 1, [&](auto& ps) { edit(ps[0], [](Bytes& p) { p[33] |= PSH; }); }},
      {"SYN", 1, [&](auto& ps) { edit(ps[1], [](Bytes& p) { p[33] |= SYN; }); }},
      {"FIN", 1, [&](auto& ps) { edit(ps[1], [](Bytes& p) { p[33] |= FIN; }); }},
      {"longer than the first", 1, [](auto& ps) { ps = run({.seq = 1000, .payload = 500}, 1); ps.push_back(makePacket({.seq = 1500, .payload = 600, .id = 8})); }},
      {"shorter ends it", 2, [](auto& ps) { ps = run({.seq = 1000, .payload = 1000}, 2, 10); ps.push_back(makePacket({.seq = 2010, .payload = 10, .id = 9})); }},
      {"no payload", 1, [](auto& ps) { ps = run({.payload = 0}, 3); }},
      {"identification out of step without DF", 2,
       [&](auto& ps) {
         // With DF clear the identifications must count up by one; the next case shows that with
         // DF set they need not.
         ps = run({.seq = 1000, .payload = 1000, .df = false}, 4);
         edit(ps[2], [](Bytes& p) { p[5] ^= 1; });
       }},
      {"identification free with DF", 4, [&](auto& ps) { edit(ps[2], [](Bytes& p) { p[5] ^= 1; }); }},
      {"fragment", 1, [&](auto& ps) { edit(ps[0], [](Bytes& p) { p[6] |= 0x20; }); }},
      {"UDP", 1, [](auto& ps) { ps = {makePacket({.udp = true}), makePacket({.udp = true})}; }},
      {"IPv6 after IPv4", 1, [](auto& ps) { ps[1] = makePacket({.v6 = true, .seq = 2000, .payload = 1000}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> packets = run({.seq = 1000, .payload = s.payload}, 4);
    c.change(packets);
    EXPECT_EQ(coalesce(packets).count, c.want);
  }
}

TEST(CoalesceTest, StaysWithinOnePacketsLimits) {
  // 64 KiB of IPv4 at most: 65535 - 52 header bytes hold 47 segments of 1368.
  EXPECT_EQ(coalesce(run({.payload = 1368}, 60)).count, 47u);
  // Many small packets stop at the coalescer's count limit before the size limit.
  EXPECT_EQ(coalesce(run({.payload = 100}, 100)).count, MaxCoalesced);
  // Even with no packets the count is 1, so a loop that advances by `count` always moves on.
  EXPECT_EQ(coalesce({}).count, 1u);
}

}  // namespace
}  // namespace orvane::tun::offload
