// WaitGroup: waits for a set of holders to finish, like Go's sync.WaitGroup.
//
// Add(n) registers n holders, Done() releases one, Wait() blocks until none
// remain. An optional callback runs exactly once, on the thread whose Done()
// (or Add with a negative n) first brings the count from positive to zero;
// Wait() returns only after it has finished. The device uses it to close a
// queue when its last writer leaves.
//
// A negative count is a bug in the caller and aborts. Thread-safe.
#pragma once

#include <functional>

#include "engine/base/mutex.h"
#include "engine/base/thread_annotations.h"

namespace orvane::base {

class WaitGroup {
 public:
  WaitGroup() = default;
  explicit WaitGroup(std::function<void()> onZero) : onZero_(std::move(onZero)) {}
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int n) ORVANE_EXCLUDES(mu_);
  void Done() ORVANE_EXCLUDES(mu_) { Add(-1); }
  void Wait() ORVANE_EXCLUDES(mu_);

 private:
  const std::function<void()> onZero_;
  Mutex mu_;
  CondVar cv_;
  long count_ ORVANE_GUARDED_BY(mu_) = 0;
  bool fired_ ORVANE_GUARDED_BY(mu_) = false;
  bool inCallback_ ORVANE_GUARDED_BY(mu_) = false;
};

}  // namespace orvane::base
