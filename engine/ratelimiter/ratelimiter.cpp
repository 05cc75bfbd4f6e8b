#include "engine/ratelimiter/ratelimiter.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace orvane::ratelimiter {

// One cleanup routine: its thread, its alarm and the wake/stop signals.
// A wake is sticky and never blocks, so Allow can raise it from under the
// table lock at any time, and after Close there is no routine to reach.
class Ratelimiter::cleanupRoutine {
 public:
  explicit cleanupRoutine(base::Clock& clock) : alarm(clock.NewAlarm()) {}

  // Starts (or restarts) the ticker.
  void wake() ORVANE_EXCLUDES(mu) {
    {
      base::MutexLock l(mu);
      wakePending = true;
    }
    alarm->Wake();
  }

  void stop() ORVANE_EXCLUDES(mu) {
    {
      base::MutexLock l(mu);
      stopped = true;
      idleCv.SignalAll();
    }
    alarm->Wake();
  }

  const std::unique_ptr<base::Clock::Alarm> alarm;
  base::Mutex mu;
  base::CondVar idleCv;
  bool stopped ORVANE_GUARDED_BY(mu) = false;
  bool wakePending ORVANE_GUARDED_BY(mu) = false;
  bool ticking ORVANE_GUARDED_BY(mu) = false;
  base::Duration nextTick ORVANE_GUARDED_BY(mu){};
  std::thread thread;
};

namespace {

// Callers may read the clock before queueing for the bucket, so a later
// caller can get there first: time never runs backwards for a bucket.
bool take(RatelimiterEntry& e, base::Duration now) ORVANE_EXCLUDES(e.mu) {
  base::MutexLock l(e.mu);
  if (now > e.lastTime) {
    e.tokens += std::min<int64_t>((now - e.lastTime).count(), maxTokens);
    e.lastTime = now;
  }
  e.tokens = std::min(e.tokens, maxTokens);
  if (e.tokens > packetCost) {
    e.tokens -= packetCost;
    return true;
  }
  return false;
}

}  // namespace

Ratelimiter::Ratelimiter(base::Clock& clock) : clock_(clock) {}

Ratelimiter::~Ratelimiter() { Close(); }

void Ratelimiter::Init() {
  base::MutexLock life(lifecycleMu_);
  stopRoutine();
  auto r = std::make_unique<cleanupRoutine>(clock_);
  r->thread = std::thread([this, routine = r.get()] { routineLoop(*routine); });
  base::WriteLock l(mu_);
  table_.clear();
  stopReset_ = std::move(r);
}

void Ratelimiter::Close() {
  base::MutexLock life(lifecycleMu_);
  stopRoutine();
}

void Ratelimiter::stopRoutine() {
  std::unique_ptr<cleanupRoutine> r;
  {
    base::WriteLock l(mu_);
    r = std::move(stopReset_);
  }
  if (r == nullptr) {
    return;
  }
  r->stop();
  r->thread.join();
}

bool Ratelimiter::Allow(const base::Addr& ip) {
  const base::Duration now = clock_.Now();
  {
    base::ReadLock l(mu_);
    auto it = table_.find(ip);
    if (it != table_.end()) {
      // The bucket stays put while the read side is held: only the write
      // side removes buckets.
      return take(it->second, now);
    }
  }

  base::WriteLock l(mu_);
  auto [it, inserted] = table_.try_emplace(ip);
  if (!inserted) {
    // Another thread added it since we looked.
    return take(it->second, now);
  }
  {
    RatelimiterEntry& e = it->second;
    base::MutexLock el(e.mu);
    e.tokens = maxTokens - packetCost;
    e.lastTime = now;
  }
  if (table_.size() == 1 && stopReset_ != nullptr) {
    stopReset_->wake();
  }
  return true;
}

bool Ratelimiter::cleanup() {
  base::WriteLock l(mu_);
  const base::Duration now = clock_.Now();
  for (auto it = table_.begin(); it != table_.end();) {
    RatelimiterEntry& e = it->second;
    bool stale = false;
    {
      base::MutexLock el(e.mu);
      stale = now - e.lastTime > garbageCollectTime;
    }
    it = stale ? table_.erase(it) : std::next(it);
  }
  return table_.empty();
}

void Ratelimiter::routineLoop(cleanupRoutine& r) {
  r.mu.Lock();
  while (!r.stopped) {
    const base::Duration now = clock_.Now();
    if (r.wakePending) {
      r.wakePending = false;
      r.ticking = true;
      r.nextTick = now + garbageCollectTime;
    } else if (r.ticking && now >= r.nextTick) {
      r.mu.Unlock();
      const bool empty = cleanup();
      r.mu.Lock();
      // A wake raised meanwhile restarts the ticker at the top.
      if (r.wakePending || r.stopped) {
        continue;
      }
      if (empty) {
        r.ticking = false;
      } else {
        r.nextTick = now + garbageCollectTime;
      }
    }
    r.idleCv.SignalAll();
    const base::Duration deadline = r.ticking ? r.nextTick : base::Duration::max();
    r.mu.Unlock();
    r.alarm->WaitUntil(deadline);
    r.mu.Lock();
  }
  r.mu.Unlock();
}

void Ratelimiter::waitIdle() {
  // lifecycleMu_ keeps the routine alive; mu_ must not be held while
  // waiting, since the routine's cleanup takes it.
  base::MutexLock life(lifecycleMu_);
  cleanupRoutine* r = nullptr;
  {
    base::ReadLock l(mu_);
    r = stopReset_.get();
  }
  if (r == nullptr) {
    return;
  }
  base::MutexLock rl(r->mu);
  while (!r->stopped && (r->wakePending || (r->ticking && r->nextTick <= clock_.Now()))) {
    r->idleCv.Wait(r->mu);
  }
}

bool Ratelimiter::ticking() {
  base::ReadLock l(mu_);
  if (stopReset_ == nullptr) {
    return false;
  }
  base::MutexLock rl(stopReset_->mu);
  return stopReset_->ticking;
}

size_t Ratelimiter::entries() {
  base::ReadLock l(mu_);
  return table_.size();
}

}  // namespace orvane::ratelimiter
