// A fixed set of threads that runs serial tasks (Strands): the way many
// owners (a device's peers) get ordered work done without a thread each.
//
// A Strand has one body. Notify schedules a run of it on the pool unless a
// run is already scheduled; a Notify that arrives while the body runs makes
// it run once more. So the body never runs twice at once, and a run starts
// after every Notify (it sees whatever happened before that Notify): the
// body drains its owner's work until there is none, and whoever adds work
// notifies. A body that stops with work left returns true: the strand goes
// to the back of the pool's queue, so that one busy owner cannot keep a
// thread from the others.
//
// Lifetime: a scheduled run keeps the `keep` reference given to Notify
// until it has finished, so the owner outlives it; WaitIdle returns once no
// run is scheduled or in progress. The pool must outlive its strands. Close
// (also run by the destructor) lets every scheduled run finish, then joins
// the threads; a Notify after Close runs nothing.
//
// Thread-safety: every method may be called from any thread; WaitIdle must
// not be called from the strand's own body.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/base/thread_annotations.h"

namespace orvane::base {

class Strand;

class WorkPool {
 public:
  explicit WorkPool(int threads);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void Close() ORVANE_EXCLUDES(mu_);

 private:
  friend class Strand;
  struct job {
    Strand* strand = nullptr;
    std::shared_ptr<void> keep;
  };

  // False after Close.
  bool submit(Strand* strand, std::shared_ptr<void> keep) ORVANE_EXCLUDES(mu_);
  void routine() ORVANE_EXCLUDES(mu_);

  Mutex mu_;
  CondVar ready_;
  // A ring that grows and is kept: no allocation per job once warm.
  std::vector<job> jobs_ ORVANE_GUARDED_BY(mu_);
  size_t head_ ORVANE_GUARDED_BY(mu_) = 0;
  size_t count_ ORVANE_GUARDED_BY(mu_) = 0;
  bool closed_ ORVANE_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
  std::atomic<bool> joined_{false};
};

class Strand {
 public:
  // `body` returns true when it stopped with work left.
  Strand(WorkPool& pool, std::function<bool()> body);
  ~Strand() { WaitIdle(); }
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  void Notify(std::shared_ptr<void> keep);
  // Runs `here` on the calling thread as one of the strand's runs when no
  // run is scheduled or in progress, and returns what it returns; false,
  // without running it, otherwise. A Notify meanwhile schedules the body
  // as usual once `here` has returned.
  template <class F>
  bool TryRunHere(F&& here, std::shared_ptr<void> keep);
  void WaitIdle() ORVANE_EXCLUDES(mu_);

 private:
  friend class WorkPool;
  enum : uint32_t { idle = 0, scheduled = 1, again = 2 };

  void run(std::shared_ptr<void>& keep);
  // Ends a run made outside the pool.
  void endRunHere(std::shared_ptr<void>& keep);
  void becameIdle() ORVANE_EXCLUDES(mu_);

  WorkPool& pool_;
  const std::function<bool()> body_;
  std::atomic<uint32_t> state_{idle};
  Mutex mu_;
  CondVar idleCv_;
};

template <class F>
bool Strand::TryRunHere(F&& here, std::shared_ptr<void> keep) {
  uint32_t s = idle;
  if (!state_.compare_exchange_strong(s, scheduled, std::memory_order_acq_rel)) return false;
  const bool ran = here();
  endRunHere(keep);
  return ran;
}

}  // namespace orvane::base
