// Admission of calls into an object that another thread may close while they
// are inside it. Enter admits a call until closing has begun; BeginClose
// refuses every later call; AwaitIdle then waits until each admitted call has
// Left. Between the two, the closer wakes the calls that are blocked (a
// Waker), so that it can release their handles once AwaitIdle returns: no call
// is ever inside when a handle is closed.
//
// Thread-safety: every operation may run on any thread at once. Enter and
// Leave come in pairs on one thread; Leave without Enter is a fatal error.
#pragma once

#include "engine/base/mutex.h"
#include "engine/base/thread_annotations.h"

namespace orvane::base {

class CallGate {
 public:
  CallGate() = default;
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  // False once closing has begun; true admits the call, which must Leave.
  [[nodiscard]] bool Enter() ORVANE_EXCLUDES(mu_);
  void Leave() ORVANE_EXCLUDES(mu_);

  // Refuses every later Enter. True for the first caller only, so that one
  // closer runs the close sequence.
  [[nodiscard]] bool BeginClose() ORVANE_EXCLUDES(mu_);
  // Blocks until no admitted call is inside.
  void AwaitIdle() ORVANE_EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar idle_;
  int inside_ ORVANE_GUARDED_BY(mu_) = 0;
  bool closing_ ORVANE_GUARDED_BY(mu_) = false;
};

}  // namespace orvane::base
