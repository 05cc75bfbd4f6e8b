/*
 * Implements CallGate with one mutex: Enter and BeginClose test closing_, and Leave wakes waiters
 * only when the last admitted call leaves after closing began.
 */
#include "engine/base/call_gate.h"

#include "engine/base/fatal.h"

namespace orvane::base {

bool CallGate::Enter() {
  MutexLock l(mu_);
  if (closing_) return false;
  ++inside_;
  return true;
}

void CallGate::Leave() {
  MutexLock l(mu_);
  if (inside_ == 0) Fatal("CallGate: Leave without Enter");
  if (--inside_ == 0 && closing_) idle_.SignalAll();
}

bool CallGate::BeginClose() {
  MutexLock l(mu_);
  if (closing_) return false;
  closing_ = true;
  return true;
}

void CallGate::AwaitIdle() {
  MutexLock l(mu_);
  while (inside_ > 0) idle_.Wait(mu_);
}

}  // namespace orvane::base
