// Standard base-64 text (RFC 4648, section 4: "+/" alphabet, "=" padding):
// the form in which people write keys.
//
// Like hex.h, the functions work on caller-owned memory and allocate
// nothing, so keys can be decoded into and encoded from storage the caller
// wipes. Decoding is strict: only the one canonical text of a value of the
// expected length is accepted (no white space, no missing padding, no bits
// set beyond the value), so a key has exactly one spelling. Pure functions;
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvane::base {

// The value of one base-64 digit, or -1 (also for the "=" of padding).
[[nodiscard]] constexpr int Base64DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The length of the text of `bytes` bytes.
[[nodiscard]] constexpr size_t Base64Length(size_t bytes) { return (bytes + 2) / 3 * 4; }

// The text of `src` into `dst`, which holds exactly Base64Length(src.size())
// characters (else a fatal error).
void EncodeBase64(std::span<char> dst, std::span<const uint8_t> src);

// Decodes `text` into `dst` when it is the canonical text of exactly
// dst.size() bytes; false otherwise, with `dst` then wiped.
[[nodiscard]] bool DecodeBase64(std::span<uint8_t> dst, std::string_view text);

}  // namespace orvane::base
