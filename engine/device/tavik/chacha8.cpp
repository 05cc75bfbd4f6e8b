/*
 * Implements an 8-round ChaCha byte stream. The key comes from a 32-byte seed, each refill runs
 * the block function over the key and a rising 64-bit counter, and Read hands out each 64-byte
 * block a piece at a time. The seed, the input states and the working copies are wiped after use.
 */
#include "engine/device/tavik/chacha8.h"

#include <algorithm>
#include <cstring>

#include "engine/base/endian.h"
#include "engine/crypto/crypto.h"

namespace orvane::tavik {
namespace chacha_internal {

void Block(int rounds, const std::array<uint32_t, 16>& in, std::array<uint8_t, 64>& out) {
  std::array<uint32_t, 16> x = in;
  crypto::ChaChaRounds(x, rounds);
  for (size_t i = 0; i < 16; ++i) {
    const uint32_t v = x[i] + in[i];
    base::StoreLittleEndian32(out.data() + 4 * i, v);
  }
  crypto::SecureZero(x.data(), sizeof(x));
}

}  // namespace chacha_internal

ChaCha8Rand::ChaCha8Rand(std::span<const uint8_t, 32> seed) {
  for (size_t i = 0; i < 8; ++i) {
    key_[i] = base::LoadLittleEndian32(seed.data() + 4 * i);
  }
}

ChaCha8Rand::~ChaCha8Rand() {
  crypto::SecureZero(key_.data(), sizeof(key_));
  crypto::SecureZero(block_.data(), sizeof(block_));
}

void ChaCha8Rand::refill() {
  // Words 0 to 3 hold the ChaCha constants, 4 to 11 the key, 12 and 13 the counter's low and high
  // halves, and 14 and 15 stay zero. The counter advances after it is copied, so the first block
  // uses 0.
  std::array<uint32_t, 16> in = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  std::copy(key_.begin(), key_.end(), in.begin() + 4);
  in[12] = static_cast<uint32_t>(counter_);
  in[13] = static_cast<uint32_t>(counter_ >> 32);
  ++counter_;
  chacha_internal::Block(8, in, block_);
  crypto::SecureZero(in.data(), sizeof(in));
  used_ = 0;
}

// used_ starts at 64, so the first Read refills. A 100-byte first read takes 64 bytes of block 0
// and 36 of block 1, leaving used_ at 36.
void ChaCha8Rand::Read(std::span<uint8_t> out) {
  while (!out.empty()) {
    if (used_ == block_.size()) {
      refill();
    }
    const size_t n = std::min(out.size(), block_.size() - used_);
    std::memcpy(out.data(), block_.data() + used_, n);
    used_ += n;
    out = out.subspan(n);
  }
}

uint64_t ChaCha8Rand::Uint64() {
  std::array<uint8_t, 8> b{};
  Read(b);
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    v |= static_cast<uint64_t>(b[i]) << (8 * i);
  }
  return v;
}

base::Result<std::unique_ptr<ChaCha8Rand>> NewChaCha8Rand() {
  std::array<uint8_t, 32> seed{};
  if (!crypto::RandomBytes(seed)) {
    return ErrSecureRandom;
  }
  auto rand = std::make_unique<ChaCha8Rand>(seed);
  crypto::SecureZero(seed);
  return rand;
}

}  // namespace orvane::tavik
