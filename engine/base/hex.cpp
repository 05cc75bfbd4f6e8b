/*
 * Encodes bytes as lower-case hex and decodes hex of either case in two steps. CheckHex finds the
 * first fault, and DecodeCheckedHex converts only text that has passed it, so decoding reports no
 * errors itself. HexFault::ToError turns a fault into its error text.
 */
#include "engine/base/hex.h"

#include <utility>

#include "engine/base/fatal.h"

namespace orvane::base {

void EncodeHex(std::span<char> dst, std::span<const uint8_t> src) {
  if (dst.size() != 2 * src.size()) Fatal("EncodeHex: destination size mismatch");
  for (size_t i = 0; i < src.size(); i++) {
    // High nibble first: 0xab gives 'a' then 'b'.
    dst[2 * i] = LowerHexDigits[src[i] >> 4];
    dst[2 * i + 1] = LowerHexDigits[src[i] & 0xf];
  }
}

std::string EncodeHex(std::span<const uint8_t> src) {
  // Sized exactly 2 * src.size(), so the span overload's size check always passes.
  std::string s(2 * src.size(), '\0');
  EncodeHex(s, src);
  return s;
}

Error HexFault::ToError() const {
  switch (kind) {
    case Kind::None:
      return {};
    case Kind::OddLength:
      return Error::New("encoding/hex: odd length hex string");
    case Kind::InvalidByte:
      break;
  }
  static constexpr char upper[] = "0123456789ABCDEF";
  // Unsigned, so that bytes above 0x7f shift to the digits 8 to f.
  const auto u = static_cast<unsigned char>(byte);
  std::string text = "encoding/hex: invalid byte: U+00";
  text += upper[u >> 4];
  text += upper[u & 0xf];
  // Only printable ASCII adds the quoted character: 'g' gives "U+0067 'g'", while a newline, DEL
  // or 0xc3 gives only the code.
  if (u >= 0x20 && u < 0x7f) {
    text += " '";
    text += byte;
    text += '\'';
  }
  return Error::New(std::move(text));
}

HexFault CheckHex(std::string_view text) {
  // All bytes are checked before the length, so "xg0" reports 'x' rather than its odd length.
  for (char c : text) {
    if (HexDigitValue(c) < 0) return {HexFault::Kind::InvalidByte, c};
  }
  if (text.size() % 2 != 0) return {HexFault::Kind::OddLength, 0};
  return {};
}

void DecodeCheckedHex(std::span<uint8_t> dst, std::string_view text) {
  if (2 * dst.size() != text.size()) Fatal("DecodeCheckedHex: destination size mismatch");
  for (size_t i = 0; i < dst.size(); i++) {
    // Text accepted by CheckHex gives each digit a value of 0 to 15, so shifting the first digit
    // and or-ing in the second forms one byte.
    dst[i] = static_cast<uint8_t>(HexDigitValue(text[2 * i]) << 4 | HexDigitValue(text[2 * i + 1]));
  }
}

}  // namespace orvane::base
