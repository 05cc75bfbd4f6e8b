/*
 * Implements junkCreator: the configured sizes pick each junk datagram's length, the ChaCha8
 * generator fills its bytes, and every draw takes the creator's own lock. A creator built without
 * a generator fails every public draw with ErrNoJunkGenerator, wrapped in a message naming the
 * draw.
 */
#include "engine/device/tavik/junk.h"

#include <algorithm>
#include <span>
#include <utility>

namespace orvane::tavik {

junkCreator::junkCreator(tavikSecCfgType cfg, std::unique_ptr<ChaCha8Rand> rand)
    : tavikSecCfg_(cfg) {
  // With a null generator rand_ stays null, which hasGenerator reports and the public draws check.
  if (rand != nullptr) {
    rand_ = std::make_unique<lockedRand>();
    base::MutexLock l(rand_->mu);
    rand_->cha8Rand = std::move(rand);
  }
}

// Called only from CreateJunkPackets after rand_ has been checked; a negative minimum counts as 0.
// For min 40 and max 70 the span is 30, so r % 30 yields lengths 40 to 69 and max itself is
// excluded.
int64_t junkCreator::randomPacketSize() const {
  const int64_t min = std::max<int64_t>(tavikSecCfg_.JunkPacketMinSize, 0);
  const int64_t max = tavikSecCfg_.JunkPacketMaxSize;
  uint64_t r;
  {
    base::MutexLock l(rand_->mu);
    r = rand_->cha8Rand->Uint64();
  }
  // A failed configuration pass can leave max at or below min; the range
  // then collapses to min rather than dividing by zero or wrapping.
  if (max <= min) {
    return min;
  }
  const uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
  return min + static_cast<int64_t>(r % span);
}

base::Error junkCreator::randomJunkWithSize(std::vector<uint8_t>& out, size_t offset) const {
  if (rand_ == nullptr) {
    return ErrNoJunkGenerator;
  }
  base::MutexLock l(rand_->mu);
  // Fills from offset to the end of out and leaves the bytes before offset untouched.
  rand_->cha8Rand->Read(std::span<uint8_t>(out).subspan(offset));
  return {};
}

base::Error junkCreator::CreateJunkPackets(std::vector<std::vector<uint8_t>>& packets) const {
  if (tavikSecCfg_.JunkPacketCount <= 0) {
    return {};
  }
  if (rand_ == nullptr) {
    return base::Errorf("create junk packet: %v", ErrNoJunkGenerator);
  }
  packets.reserve(packets.size() + static_cast<size_t>(tavikSecCfg_.JunkPacketCount));
  for (int64_t i = 0; i < tavikSecCfg_.JunkPacketCount; ++i) {
    // Each datagram gets its own length and its own bytes.
    std::vector<uint8_t> junk(static_cast<size_t>(randomPacketSize()));
    if (base::Error err = randomJunkWithSize(junk, 0)) {
      return base::Errorf("create junk packet: %v", err);
    }
    packets.push_back(std::move(junk));
  }
  return {};
}

base::Error junkCreator::AppendJunk(std::vector<uint8_t>& buf, int64_t size) const {
  if (size < 0) {
    return base::Errorf("create header junk: %v",
                        base::Errorf("negative junk length %d", size));
  }
  // The buffer grows first and shrinks back on failure, so a failed append leaves buf as it was.
  const size_t offset = buf.size();
  buf.resize(offset + static_cast<size_t>(size));
  if (base::Error err = randomJunkWithSize(buf, offset)) {
    buf.resize(offset);
    return base::Errorf("create header junk: %v", err);
  }
  return {};
}

base::Result<junkCreator> NewJunkCreator(tavikSecCfgType cfg) {
  auto rand = NewChaCha8Rand();
  if (!rand.ok()) {
    return rand.error();
  }
  return junkCreator(cfg, std::move(*rand));
}

}  // namespace orvane::tavik
