/*
 * Add changes the count under mu_ and aborts below zero; only a negative n that reaches zero runs
 * onZero_, once ever, and then wakes the waiters.
 */
#include "engine/base/wait_group.h"

#include "engine/base/fatal.h"

namespace orvane::base {

void WaitGroup::Add(int n) {
  mu_.Lock();
  count_ += n;
  if (count_ < 0) {
    Fatal("negative WaitGroup counter");
  }
  if (count_ > 0 || n >= 0) {
    mu_.Unlock();
    return;
  }
  if (!fired_ && onZero_) {
    fired_ = true;
    // Set while onZero_ runs unlocked, so Wait keeps waiting until it has finished.
    inCallback_ = true;
    mu_.Unlock();
    onZero_();
    mu_.Lock();
    inCallback_ = false;
  }
  cv_.SignalAll();
  mu_.Unlock();
}

void WaitGroup::Wait() {
  MutexLock l(mu_);
  while (count_ > 0 || inCallback_) {
    cv_.Wait(mu_);
  }
}

}  // namespace orvane::base
