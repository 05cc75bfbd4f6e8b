// Notification: a one-shot event.
//
// Notify() may be called any number of times from any thread; the first call
// releases every present and future waiter. Thread-safe. Must outlive its
// waiters and listeners.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/base/thread_annotations.h"

namespace orvane::base {

class Notification {
 public:
  Notification() = default;
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify() ORVANE_EXCLUDES(mu_);
  [[nodiscard]] bool HasBeenNotified() const { return notified_.load(std::memory_order_acquire); }
  void WaitForNotification() const ORVANE_EXCLUDES(mu_);
  // Waits at most `timeout` of real time; returns HasBeenNotified(). For
  // waits on an injected clock use Clock::WaitFor.
  [[nodiscard]] bool WaitForNotificationWithTimeout(std::chrono::nanoseconds timeout) const
      ORVANE_EXCLUDES(mu_);

  // For clocks that wait on their own terms: calls `onNotify` when Notify()
  // first runs while the listener is registered. It is not called for a
  // notification that happened before; check HasBeenNotified() after
  // registering. `onNotify` runs under the notification's lock: keep it short
  // and do not touch the notification from it.
  class Listener {
   public:
    Listener(Notification& n, std::function<void()> onNotify);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

   private:
    Notification& n_;
    std::function<void()> onNotify_;
    friend class Notification;
  };

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  std::atomic<bool> notified_{false};
  std::vector<Listener*> listeners_ ORVANE_GUARDED_BY(mu_);
};

}  // namespace orvane::base
