// The obfuscation's numeric parameters and the generator of random junk:
// the junk train sent before each handshake initiation and the random
// prefixes put before initiations and responses.
//
// A junkCreator keeps its own copy of the parameters, taken when it is made.
// Its draws are serialised by a small lock of its own, so one creator may be
// used from several routines at once (a response built by a handshake worker
// while the timer builds an initiation). A default-constructed creator has no
// generator and every draw fails. Move-only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/mutex.h"
#include "engine/device/tavik/chacha8.h"

namespace orvane::tavik {

struct tavikSecCfgType {
  bool IsSet = false;
  int64_t JunkPacketCount = 0;
  int64_t JunkPacketMinSize = 0;
  int64_t JunkPacketMaxSize = 0;
  int64_t InitPacketJunkSize = 0;
  int64_t ResponsePacketJunkSize = 0;
  uint32_t InitPacketMagicHeader = 0;
  uint32_t ResponsePacketMagicHeader = 0;
  uint32_t UnderloadPacketMagicHeader = 0;
  uint32_t TransportPacketMagicHeader = 0;
};

// Returned (wrapped) by the draws of a creator that has no generator.
inline const base::Error ErrNoJunkGenerator = base::Error::New("junk creator has no generator");

class junkCreator {
 public:
  junkCreator() = default;
  junkCreator(tavikSecCfgType cfg, std::unique_ptr<ChaCha8Rand> rand);
  junkCreator(junkCreator&&) noexcept = default;
  junkCreator& operator=(junkCreator&&) noexcept = default;

  // Appends JunkPacketCount fresh datagrams, each of a length in
  // [JunkPacketMinSize, JunkPacketMaxSize). Datagrams appended before a
  // failure stay in `packets`.
  [[nodiscard]] base::Error CreateJunkPackets(std::vector<std::vector<uint8_t>>& packets) const;

  // Appends `size` random bytes to `buf`.
  [[nodiscard]] base::Error AppendJunk(std::vector<uint8_t>& buf, int64_t size) const;

  [[nodiscard]] const tavikSecCfgType& tavikSecCfg() const { return tavikSecCfg_; }
  [[nodiscard]] bool hasGenerator() const { return rand_ != nullptr; }

 private:
  struct lockedRand {
    base::Mutex mu;
    std::unique_ptr<ChaCha8Rand> cha8Rand ORVANE_PT_GUARDED_BY(mu);
  };

  [[nodiscard]] int64_t randomPacketSize() const;
  [[nodiscard]] base::Error randomJunkWithSize(std::vector<uint8_t>& out, size_t offset) const;

  tavikSecCfgType tavikSecCfg_;
  std::unique_ptr<lockedRand> rand_;
};

// A creator over a copy of `cfg`, seeded from the secure random source; on
// failure the source's error.
[[nodiscard]] base::Result<junkCreator> NewJunkCreator(tavikSecCfgType cfg);

}  // namespace orvane::tavik
