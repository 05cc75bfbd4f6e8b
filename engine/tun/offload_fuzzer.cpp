// Joining runs of TCP segments takes packets a peer chose: any bytes must be
// safe, and whatever is joined must cut back into the packets it came from.
//
// Input: packets, each a 2-byte big-endian length and its bytes; a nonzero
// first byte gives every packet valid checksums first (random bytes almost
// never have them, and only such packets are joined).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "engine/base/endian.h"
#include "engine/tun/offload.h"

namespace {

using orvane::base::LoadBigEndian16;
using orvane::base::LoadBigEndian32;
using orvane::tun::offload::ChecksumAdd;
using orvane::tun::offload::ChecksumFold;

void check(bool ok) {
  if (!ok) std::abort();
}

void storeSum(uint8_t* p, uint64_t sum) {
  const auto v = static_cast<uint16_t>(~ChecksumFold(sum));
  std::memcpy(p, &v, 2);
}

// Valid IPv4 header and TCP checksums where the packet is long enough to
// have them; the rest is left as it is.
void fixChecksums(std::vector<uint8_t>& p) {
  if (p.size() < 40) return;
  const bool v6 = p[0] >> 4 == 6;
  const size_t l4 = v6 ? 40 : static_cast<size_t>(p[0] & 15) * 4;
  if (l4 < 20 || p.size() < l4 + 20) return;
  if (!v6) {
    p[10] = p[11] = 0;
    storeSum(&p[10], ChecksumAdd(std::span(p).first(l4), 0));
  }
  p[l4 + 16] = p[l4 + 17] = 0;
  uint8_t tail[8] = {};
  const size_t len = p.size() - l4;
  orvane::base::StoreBigEndian16(tail + 2, static_cast<uint16_t>(len));
  tail[7] = 6;
  uint64_t sum = v6 ? ChecksumAdd(std::span(p).subspan(8, 32), 0) : ChecksumAdd(std::span(p).subspan(12, 8), 0);
  sum = ChecksumAdd(tail, sum);
  storeSum(&p[l4 + 16], ChecksumAdd(std::span(p).subspan(l4), sum));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool fix = data[0] != 0;
  std::vector<std::vector<uint8_t>> packets;
  for (size_t at = 1; at + 2 <= size && packets.size() < 80;) {
    const size_t len = std::min<size_t>(LoadBigEndian16(data + at), size - at - 2);
    packets.emplace_back(data + at + 2, data + at + 2 + len);
    if (fix) fixChecksums(packets.back());
    at += 2 + len;
  }
  std::vector<std::span<const uint8_t>> views(packets.begin(), packets.end());
  for (size_t from = 0; from < views.size();) {
    const auto c = orvane::tun::offload::Coalesce(std::span(views).subspan(from));
    check(c.count >= 1 && c.count <= views.size() - from && c.count <= orvane::tun::offload::MaxCoalesced);
    if (c.count > 1) {
      // The joined packet as the host gets it, cut again as the host would:
      // the same payloads, in the same places of the sequence.
      check(c.headersLen == c.hdr.hdrLen && c.headersLen <= sizeof c.headers);
      std::vector<uint8_t> joined(c.headers, c.headers + c.headersLen);
      for (size_t i = 0; i < c.count; i++) {
        const auto p = views[from + i];
        check(p.size() > c.headersLen);
        joined.insert(joined.end(), p.begin() + static_cast<long>(c.headersLen), p.end());
      }
      check(joined.size() <= 0xffff + 40);
      orvane::tun::offload::Segmenter s;
      check(!s.Start(c.hdr, joined));
      for (size_t i = 0; i < c.count; i++) {
        check(!s.Done());
        std::vector<uint8_t> out(2016 + c.headersLen);
        out.resize(s.Next(out));
        const auto want = views[from + i];
        check(out.size() == want.size());
        check(std::memcmp(out.data() + c.headersLen, want.data() + c.headersLen, want.size() - c.headersLen) == 0);
        check(LoadBigEndian32(out.data() + c.hdr.csumStart + 4) == LoadBigEndian32(want.data() + c.hdr.csumStart + 4));
      }
      check(s.Done());
    }
    from += c.count;
  }
  return 0;
}
