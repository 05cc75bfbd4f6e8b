// A safety net for tests that block on real I/O: if the test has not
// finished within the deadline, the watchdog records a failure and runs its
// action (usually closing the transport or adapter so the blocked call
// returns), so a lost packet fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "engine/base/mutex.h"
#include "engine/base/thread_annotations.h"

namespace orvane::testing {

class Watchdog {
 public:
  Watchdog(std::function<void()> onExpiry, std::chrono::seconds after = std::chrono::seconds(30))
      : thread_([this, onExpiry = std::move(onExpiry), after] {
          const auto deadline = std::chrono::steady_clock::now() + after;
          base::MutexLock l(mu_);
          while (!done_) {
            if (!cv_.WaitUntil(mu_, deadline) && !done_) {
              ADD_FAILURE() << "watchdog expired";
              onExpiry();
              return;
            }
          }
        }) {}
  ~Watchdog() {
    {
      base::MutexLock l(mu_);
      done_ = true;
      cv_.Signal();
    }
    thread_.join();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool done_ ORVANE_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace orvane::testing
