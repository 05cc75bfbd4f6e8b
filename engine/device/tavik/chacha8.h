// A fast pseudo-random byte source for junk datagrams, prefixes and "r" tags:
// the ChaCha block function with 8 rounds, keyed once from the secure random
// source, a 64-bit block counter and a zero nonce.
//
// The output only has to look random to an observer; it protects no secret,
// but the key is still wiped on destruction. Not thread-safe: callers that
// share one generator serialise their draws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/base/error.h"

namespace orvane::tavik {

// The secure random source could not be read.
inline const base::Error ErrSecureRandom = base::Error::New("secure random source failed");

class ChaCha8Rand {
 public:
  explicit ChaCha8Rand(std::span<const uint8_t, 32> seed);
  ~ChaCha8Rand();
  ChaCha8Rand(const ChaCha8Rand&) = delete;
  ChaCha8Rand& operator=(const ChaCha8Rand&) = delete;

  // Fills `out` with the next bytes of the stream.
  void Read(std::span<uint8_t> out);
  // The next 8 bytes of the stream, little-endian.
  [[nodiscard]] uint64_t Uint64();

 private:
  void refill();

  std::array<uint32_t, 8> key_{};
  uint64_t counter_ = 0;
  std::array<uint8_t, 64> block_{};
  size_t used_ = 64;
};

// A generator seeded with 32 bytes of the secure random source, or
// ErrSecureRandom.
[[nodiscard]] base::Result<std::unique_ptr<ChaCha8Rand>> NewChaCha8Rand();

namespace chacha_internal {

// One ChaCha block: `rounds` rounds over the 16-word input state, the input
// added back, serialised little-endian.
void Block(int rounds, const std::array<uint32_t, 16>& in, std::array<uint8_t, 64>& out);

}  // namespace chacha_internal
}  // namespace orvane::tavik
