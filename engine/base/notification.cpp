/*
 * A one-shot event: Notify sets an atomic flag under mu_, runs every registered listener's
 * callback and wakes all waiters, and later calls return at once. Waits check the flag without the
 * lock first, then loop on the condition variable under mu_. Listeners add and remove themselves
 * under the same mutex, so Notify only calls listeners still registered.
 */
#include "engine/base/notification.h"

#include <algorithm>

namespace orvane::base {

void Notification::Notify() {
  MutexLock l(mu_);
  // Relaxed is enough here: every store happens under mu_, which this call holds.
  if (notified_.load(std::memory_order_relaxed)) {
    return;
  }
  notified_.store(true, std::memory_order_release);
  for (Listener* listener : listeners_) {
    listener->onNotify_();
  }
  cv_.SignalAll();
}

void Notification::WaitForNotification() const {
  if (HasBeenNotified()) {
    return;
  }
  MutexLock l(mu_);
  while (!HasBeenNotified()) {
    cv_.Wait(mu_);
  }
}

bool Notification::WaitForNotificationWithTimeout(std::chrono::nanoseconds timeout) const {
  if (HasBeenNotified()) {
    return true;
  }
  const auto now = std::chrono::steady_clock::now();
  // Beyond a century a timeout is "forever"; this also keeps the time point
  // arithmetic from overflowing.
  const bool forever = timeout > std::chrono::hours(24 * 365 * 100);
  const auto deadline =
      forever ? now
              : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  MutexLock l(mu_);
  while (!HasBeenNotified()) {
    if (forever) {
      cv_.Wait(mu_);
    } else if (!cv_.WaitUntil(mu_, deadline)) {
      break;
    }
  }
  return HasBeenNotified();
}

Notification::Listener::Listener(Notification& n, std::function<void()> onNotify)
    : n_(n), onNotify_(std::move(onNotify)) {
  MutexLock l(n_.mu_);
  n_.listeners_.push_back(this);
}

Notification::Listener::~Listener() {
  MutexLock l(n_.mu_);
  std::erase(n_.listeners_, this);
}

}  // namespace orvane::base
