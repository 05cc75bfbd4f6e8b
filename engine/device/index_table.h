// The device's session index table: the random 32-bit indices this side chose
// for its handshakes in progress and its transport sessions, mapped to their
// owners, so that an incoming message finds its handshake or keypair in one
// lookup.
//
// Thread-safety: all operations may run concurrently. Lookups take only the
// read side of the lock; changes take the write side briefly and never call
// out while holding it. A peer's keypair lock is taken before this table's
// lock, never after.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>

#include "engine/base/error.h"
#include "engine/base/mutex.h"
#include "engine/base/thread_annotations.h"
#include "engine/device/keypair.h"

namespace orvane::device {

class Peer;
struct Handshake;

// In a stored entry `peer` is set and exactly one of `handshake` and
// `keypair`. The entry's peer reference keeps the handshake it names alive.
struct IndexTableEntry {
  std::shared_ptr<Peer> peer;
  Handshake* handshake = nullptr;
  std::shared_ptr<Keypair> keypair;
};

class IndexTable {
 public:
  // Fills its argument from a secure random source; false on failure.
  using RandomSource = std::function<bool(std::span<uint8_t>)>;

  IndexTable();
  // For tests that make the random source fail or repeat itself.
  explicit IndexTable(RandomSource random);

  // Forgets every index.
  void Init() ORVANE_EXCLUDES(mutex_);
  // A fresh index registered to (peer, handshake); an error only when the
  // random source fails, and then nothing is registered.
  [[nodiscard]] base::Result<uint32_t> NewIndexForHandshake(std::shared_ptr<Peer> peer, Handshake* handshake)
      ORVANE_EXCLUDES(mutex_);
  // Re-points a registered index at a keypair; an index deleted meanwhile
  // stays absent.
  void SwapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> keypair) ORVANE_EXCLUDES(mutex_);
  void Delete(uint32_t index) ORVANE_EXCLUDES(mutex_);
  // A copy of the entry; all empty when the index is absent.
  [[nodiscard]] IndexTableEntry Lookup(uint32_t index) const ORVANE_EXCLUDES(mutex_);

 private:
  RandomSource random_;
  mutable base::RWMutex mutex_;
  std::unordered_map<uint32_t, IndexTableEntry> table_ ORVANE_GUARDED_BY(mutex_);
};

}  // namespace orvane::device
