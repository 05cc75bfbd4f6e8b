// The one way tests reach a ReaderPreferringRWMutex's internals: it names
// this class a friend. Production code never includes it.
#pragma once

#include "engine/base/mutex.h"

namespace orvane::base {

class ReaderPreferringRWMutexTestAccess {
 public:
  // Blocks until at least `n` writers are waiting in Lock.
  static void AwaitWaitingWriters(ReaderPreferringRWMutex& mu, int n) {
    MutexLock l(mu.mu_);
    while (mu.waitingWriters_ < n) {
      mu.waitingCv_.Wait(mu.mu_);
    }
  }
};

}  // namespace orvane::base
