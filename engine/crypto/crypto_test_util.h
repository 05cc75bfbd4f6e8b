// Test helpers shared by the crypto suites: hex in and out, and
// deterministic key and data filler.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/hex.h"
#include "engine/crypto/crypto.h"

namespace orvane::crypto::testing {

// On malformed hex this records a non-fatal test failure and returns an empty vector, so the test
// goes on and fails later comparisons instead of aborting.
inline std::vector<uint8_t> fromHex(std::string_view hex) {
  if (const base::HexFault f = base::CheckHex(hex)) {
    ADD_FAILURE() << hex << ": " << f.ToError().Text();
    return {};
  }
  std::vector<uint8_t> out(hex.size() / 2);
  base::DecodeCheckedHex(out, hex);
  return out;
}

template <size_t N>
inline std::array<uint8_t, N> hexArray(std::string_view hex) {
  const std::vector<uint8_t> v = fromHex(hex);
  std::array<uint8_t, N> a{};
  // A length mismatch is reported but not fatal: only the shorter length is copied, so 30 decoded
  // bytes into N=32 leave the last two bytes zero, and extra bytes are dropped.
  EXPECT_EQ(v.size(), N) << hex;
  std::memcpy(a.data(), v.data(), std::min(v.size(), N));
  return a;
}

inline std::string toHex(ByteView b) { return base::EncodeHex(b); }

// Views the string's own storage without copying, so the result is valid only while s's characters
// live.
inline ByteView bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Deterministic filler, so failures reproduce.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = 0x9e3779b9u * (seed + 1u);
  for (auto& b : v) {
    // Each byte takes the top eight bits of the next state.
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

inline std::array<uint8_t, 32> key32(uint8_t seed) {
  std::array<uint8_t, 32> k;
  // key32(s) equals the first 32 bytes of pattern(n, s) for any n of 32 or more.
  const auto v = pattern(32, seed);
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

}  // namespace orvane::crypto::testing
