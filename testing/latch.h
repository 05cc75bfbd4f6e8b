// A count-down latch for tests that let several threads go at once.
//
// Not std::latch or std::barrier: mingw-w64's libstdc++ (GCC 12) builds
// their wait on a mutex and a condition variable and notifies without taking
// the mutex, so a waiter that checked just before the last arrival sleeps
// for ever (seen as a test hanging under Wine).
#pragma once

#include "engine/base/mutex.h"

namespace orvane::testing {

class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Counts this thread in and waits until all have arrived.
  void ArriveAndWait() {
    base::MutexLock l(mu_);
    if (--count_ == 0) cv_.SignalAll();
    while (count_ > 0) cv_.Wait(mu_);
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int count_ ORVANE_GUARDED_BY(mu_);
};

}  // namespace orvane::testing
