/*
 * Converts bytes to and from standard base-64 in buffers the caller sizes. Encoding packs each
 * group of up to three bytes into a 24-bit value and writes four digits, padding with '='.
 * Decoding reverses this for each group of four characters and accepts only the one text that
 * Base64Length gives for dst.size() bytes.
 */
#include "engine/base/base64.h"

#include <algorithm>

#include "engine/base/fatal.h"

namespace orvane::base {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void EncodeBase64(std::span<char> dst, std::span<const uint8_t> src) {
  if (dst.size() != Base64Length(src.size())) Fatal("base-64 output of the wrong size");
  size_t o = 0;
  for (size_t i = 0; i < src.size(); i += 3) {
    const size_t n = std::min<size_t>(3, src.size() - i);
    uint32_t v = static_cast<uint32_t>(src[i]) << 16;
    if (n > 1) v |= static_cast<uint32_t>(src[i + 1]) << 8;
    if (n > 2) v |= src[i + 2];
    for (size_t k = 0; k < 4; ++k) {
      // Digit k takes the six bits starting at bit 23-6k, and n bytes fill only the first n+1
      // digits. For "f" (0x66), v=0x660000 gives 25 ('Z') and 32 ('g'), then "==".
      dst[o + k] = k <= n ? alphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    o += 4;
  }
}

bool DecodeBase64(std::span<uint8_t> dst, std::string_view text) {
  // Every refusal zeroes all of dst, so no partial output survives a false return.
  const auto fail = [dst] {
    std::fill(dst.begin(), dst.end(), uint8_t{0});
    return false;
  };
  if (text.size() != Base64Length(dst.size())) return fail();
  size_t o = 0;
  for (size_t i = 0; i < text.size(); i += 4) {
    // Bytes this group carries: 3, or fewer in the last group.
    const size_t n = std::min<size_t>(3, dst.size() - o);
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int d = 0;
      // Only the last group can have n < 3, and its positions past n must hold '='; a '=' anywhere
      // else fails the digit lookup.
      if (k > n) {
        if (c != '=') return fail();
      } else if ((d = Base64DigitValue(c)) < 0) {
        return fail();
      }
      v = v << 6 | static_cast<uint32_t>(d);
    }
    // Bits the padded last group holds beyond its bytes must be zero.
    if (n < 3 && (v & ((uint32_t{1} << (8 * (3 - n))) - 1)) != 0) return fail();
    for (size_t k = 0; k < n; ++k) dst[o + k] = static_cast<uint8_t>(v >> (16 - 8 * k));
    o += n;
  }
  return true;
}

}  // namespace orvane::base
