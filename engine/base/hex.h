// Hexadecimal text: lower-case encoding, and decoding of either case with the
// checks and error texts of Go's encoding/hex, which the configuration
// protocol reports byte for byte.
//
// Pure functions over caller-owned memory: nothing is allocated except by
// the functions that return a std::string, so secrets can be decoded into and
// encoded from storage that the caller wipes. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.h"

namespace orvane::base {

// Indexed by a nibble.
inline constexpr std::string_view LowerHexDigits = "0123456789abcdef";

// The value of one hex digit of either case, or -1.
[[nodiscard]] constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lower-case digits per byte of `src` into `dst`, which holds exactly
// 2 * src.size() characters (else a fatal error).
void EncodeHex(std::span<char> dst, std::span<const uint8_t> src);
[[nodiscard]] std::string EncodeHex(std::span<const uint8_t> src);

// Why text does not decode, found in the order encoding/hex looks: the first
// byte that is not a digit, then an odd length.
struct HexFault {
  enum class Kind : uint8_t { None, InvalidByte, OddLength };
  Kind kind = Kind::None;
  // InvalidByte: the offending byte.
  char byte = 0;

  explicit operator bool() const { return kind != Kind::None; }
  // "encoding/hex: invalid byte: U+0067 'g'" (the quoted character only for
  // printable ASCII) or "encoding/hex: odd length hex string".
  [[nodiscard]] Error ToError() const;
};

[[nodiscard]] HexFault CheckHex(std::string_view text);

// Decodes text that CheckHex accepted into `dst`, which holds exactly
// text.size() / 2 bytes (else a fatal error).
void DecodeCheckedHex(std::span<uint8_t> dst, std::string_view text);

}  // namespace orvane::base
