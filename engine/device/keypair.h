// Transport sessions: a `Keypair` (two ciphers, counters, indices) and a peer's
// three keypair slots.
//
// A `Keypair` is built whole when a handshake completes and never changes
// afterwards except for `sendNonce` and `replayFilter`; its ciphers hold the
// only copies of the session keys, which are wiped when it is destroyed.
// Keypairs are shared-owned: the slots, the index table and in-flight packets
// keep one alive while they use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/base/clock.h"
#include "engine/base/mutex.h"
#include "engine/base/thread_annotations.h"
#include "engine/crypto/crypto.h"
#include "engine/replay/filter.h"

namespace orvane::device {

struct Keypair {
  Keypair(crypto::Key32 sendKey, crypto::Key32 receiveKey, bool isInitiator, base::Duration created,
          uint32_t localIndex, uint32_t remoteIndex)
      : send(sendKey),
        receive(receiveKey),
        isInitiator(isInitiator),
        created(created),
        localIndex(localIndex),
        remoteIndex(remoteIndex) {}

  // The next counter to send with; taken by fetch-and-add on the outbound path.
  std::atomic<uint64_t> sendNonce{0};
  const crypto::Aead send;
  const crypto::Aead receive;
  // Touched only by the owning peer's sequential receiver.
  replay::Filter replayFilter;
  const bool isInitiator;
  // Monotonic instant of the derivation.
  const base::Duration created;
  const uint32_t localIndex;
  const uint32_t remoteIndex;
};

// A peer's keypair slots. The lock guards `current` and `previous` and every
// change of `next`; `next` is also atomic so that the inbound path can test it
// on every packet without the lock.
class Keypairs {
 public:
  // Lock before the index table's lock when both are needed, never after.
  base::RWMutex mutex;
  std::shared_ptr<Keypair> current ORVANE_GUARDED_BY(mutex);
  std::shared_ptr<Keypair> previous ORVANE_GUARDED_BY(mutex);
  std::atomic<std::shared_ptr<Keypair>> next;

  void Lock() ORVANE_ACQUIRE(mutex) { mutex.Lock(); }
  void Unlock() ORVANE_RELEASE(mutex) { mutex.Unlock(); }

  // `current` under the read lock; may be empty.
  std::shared_ptr<Keypair> Current() ORVANE_EXCLUDES(mutex) {
    base::ReadLock l(mutex);
    return current;
  }
};

}  // namespace orvane::device
