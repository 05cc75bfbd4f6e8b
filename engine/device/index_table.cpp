/*
 * Maps random nonzero 32-bit indices to a peer and either its handshake or its keypair.
 * NewIndexForHandshake draws and registers an index, and SwapIndexForKeypair later re-points it at
 * the session's keypair. Lookup hands out copies of an entry and Delete removes it. All of them
 * share one reader-writer lock around the map.
 */
#include "engine/device/index_table.h"

#include <array>
#include <utility>

#include "engine/base/endian.h"
#include "engine/crypto/crypto.h"

namespace orvane::device {

IndexTable::IndexTable() : IndexTable(crypto::RandomBytes) {}

IndexTable::IndexTable(RandomSource random) : random_(std::move(random)) {}

void IndexTable::Init() {
  base::WriteLock l(mutex_);
  table_ = {};
}

base::Result<uint32_t> IndexTable::NewIndexForHandshake(std::shared_ptr<Peer> peer, Handshake* handshake) {
  // Loops until a draw is nonzero and unused; only a failure of the random source ends it early.
  for (;;) {
    std::array<uint8_t, 4> b{};
    if (!random_(b)) return base::Error::New("secure random source failed");
    const uint32_t index = base::LoadLittleEndian32(b.data());
    // Zero stands for "no index" (a cleared handshake), so it is never given.
    if (index == 0) continue;
    {
      base::ReadLock l(mutex_);
      if (table_.contains(index)) continue;
    }
    base::WriteLock l(mutex_);
    // Another caller may take the same index between the read check and this write lock, so
    // insertion checks again and retries.
    auto [it, inserted] = table_.try_emplace(index);
    if (!inserted) continue;
    // The peer is moved in only after insertion succeeds, so a failed draw leaves the caller's
    // reference untouched.
    it->second.peer = std::move(peer);
    it->second.handshake = handshake;
    return index;
  }
}

void IndexTable::SwapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> keypair) {
  base::WriteLock l(mutex_);
  auto it = table_.find(index);
  if (it == table_.end()) return;
  // Clearing the handshake keeps exactly one of handshake and keypair set in the entry.
  it->second.handshake = nullptr;
  it->second.keypair = std::move(keypair);
}

void IndexTable::Delete(uint32_t index) {
  if (index == 0) return;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
  {
    base::WriteLock l(mutex_);
    auto it = table_.find(index);
    if (it == table_.end()) return;
    // Let the last references go outside the lock: a keypair's destruction
    // wipes keys and a peer's may do more.
    peer = std::move(it->second.peer);
    keypair = std::move(it->second.keypair);
    table_.erase(it);
  }
}

IndexTableEntry IndexTable::Lookup(uint32_t index) const {
  base::ReadLock l(mutex_);
  auto it = table_.find(index);
  if (it == table_.end()) return {};
  return it->second;
}

}  // namespace orvane::device
