#include "engine/base/work_pool.h"

#include <algorithm>
#include <utility>

namespace orvane::base {

WorkPool::WorkPool(int threads) {
  for (int i = 0; i < std::max(threads, 1); i++) threads_.emplace_back([this] { routine(); });
}

WorkPool::~WorkPool() { Close(); }

void WorkPool::Close() {
  {
    MutexLock l(mu_);
    closed_ = true;
    ready_.SignalAll();
  }
  if (joined_.exchange(true)) return;
  for (auto& t : threads_) t.join();
}

bool WorkPool::submit(Strand* strand, std::shared_ptr<void> keep) {
  MutexLock l(mu_);
  if (closed_) return false;
  if (count_ == jobs_.size()) {
    std::vector<job> bigger(std::max<size_t>(16, 2 * jobs_.size()));
    for (size_t i = 0; i < count_; i++) bigger[i] = std::move(jobs_[(head_ + i) % jobs_.size()]);
    jobs_.swap(bigger);
    head_ = 0;
  }
  jobs_[(head_ + count_) % jobs_.size()] = job{strand, std::move(keep)};
  count_++;
  ready_.Signal();
  return true;
}

void WorkPool::routine() {
  for (;;) {
    job j;
    {
      MutexLock l(mu_);
      // Queued runs finish even after Close: their strands wait for them.
      while (count_ == 0 && !closed_) ready_.Wait(mu_);
      if (count_ == 0) return;
      j = std::move(jobs_[head_]);
      head_ = (head_ + 1) % jobs_.size();
      count_--;
    }
    j.strand->run(j.keep);
    // `keep` goes last: the owner, and with it the strand, may go with it.
  }
}

Strand::Strand(WorkPool& pool, std::function<bool()> body) : pool_(pool), body_(std::move(body)) {}

void Strand::Notify(std::shared_ptr<void> keep) {
  uint32_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s == idle) {
      if (state_.compare_exchange_weak(s, scheduled, std::memory_order_acq_rel)) {
        if (!pool_.submit(this, std::move(keep))) {
          // A closed pool runs nothing: the strand stays idle.
          state_.store(idle, std::memory_order_release);
          becameIdle();
        }
        return;
      }
    } else if (s == scheduled) {
      if (state_.compare_exchange_weak(s, scheduled | again, std::memory_order_acq_rel)) return;
    } else {
      return;
    }
  }
}

void Strand::run(std::shared_ptr<void>& keep) {
  for (;;) {
    // Everything notified before this store is seen by the body below.
    state_.store(scheduled, std::memory_order_release);
    // Still scheduled: the next run is the queued one. A closed pool queues
    // nothing, and the body goes on here.
    if (body_() && pool_.submit(this, keep)) return;
    uint32_t s = scheduled;
    if (state_.compare_exchange_strong(s, idle, std::memory_order_acq_rel)) break;
  }
  becameIdle();
}

void Strand::endRunHere(std::shared_ptr<void>& keep) {
  uint32_t s = scheduled;
  if (state_.compare_exchange_strong(s, idle, std::memory_order_acq_rel)) {
    becameIdle();
    return;
  }
  // Notified meanwhile: the body runs, on the pool or, once it is closed,
  // here.
  if (!pool_.submit(this, keep)) run(keep);
}

void Strand::becameIdle() {
  MutexLock l(mu_);
  idleCv_.SignalAll();
}

void Strand::WaitIdle() {
  MutexLock l(mu_);
  while (state_.load(std::memory_order_acquire) != idle) idleCv_.Wait(mu_);
}

}  // namespace orvane::base
