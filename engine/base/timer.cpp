#include "engine/base/timer.h"

#include <algorithm>
#include <deque>
#include <list>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/fatal.h"
#include "engine/base/mutex.h"
#include "engine/base/thread_annotations.h"

namespace orvane::base {
namespace timer_internal {

// An armed timer in the service's schedule (the "platform timer").
struct Entry {
  Duration deadline;
  uint64_t seq;  // arming order, for equal deadlines
  State* state;
};

struct EntryLess {
  bool operator()(const Entry& a, const Entry& b) const {
    return a.deadline != b.deadline ? a.deadline < b.deadline : a.seq < b.seq;
  }
};

using Schedule = std::set<Entry, EntryLess>;

struct State : std::enable_shared_from_this<State> {
  State(std::shared_ptr<Core> core, std::function<void()> expiry)
      : core(std::move(core)), expiry(std::move(expiry)) {}

  const std::shared_ptr<Core> core;
  const std::function<void()> expiry;
  Mutex runningLock;
  RWMutex modifyingLock ORVANE_ACQUIRED_AFTER(runningLock);
  bool isPending ORVANE_GUARDED_BY(modifyingLock) = false;

  // Owned by the core and touched only under its lock. `spare` keeps the
  // schedule node of a disarmed timer so that re-arming does not allocate.
  std::optional<Schedule::iterator> entry;
  Schedule::node_type spare;
  // A handler of this timer is running; an expiry meanwhile is run after it
  // (`again`) rather than given a worker that would only wait for it.
  bool running = false;
  bool again = false;
};

namespace {

Duration addSaturating(Duration a, Duration b) {
  if (b > Duration::zero() && a > Duration::max() - b) {
    return Duration::max();
  }
  return a + b;
}

}  // namespace

// The Core whose handler the current thread runs, if any.
thread_local const void* handlerOf = nullptr;

class Core {
 public:
  explicit Core(Clock& clock) : clock_(clock) {
    MutexLock l(mu_);
    alarm_ = clock_.NewAlarm();
  }

  void start(int workers, int maxWorkers) ORVANE_EXCLUDES(mu_) {
    MutexLock l(mu_);
    minWorkers_ = std::max(workers, 1);
    maxWorkers_ = std::max(maxWorkers, minWorkers_);
    scheduler_ = std::thread([this] { schedulerLoop(); });
    for (int i = 0; i < minWorkers_; ++i) {
      spawnLocked();
    }
  }

  void stop() ORVANE_EXCLUDES(mu_, stopMu_) {
    if (handlerOf == this) {
      Fatal("TimerService::Stop called from a timer handler");
    }
    // A second Stop returns once the first has joined everything.
    MutexLock stopping(stopMu_);
    std::deque<std::shared_ptr<State>> dropped;
    std::thread scheduler;
    std::list<std::thread> threads;
    {
      MutexLock l(mu_);
      if (!stopped_) {
        stopped_ = true;
        for (const Entry& e : armed_) {
          e.state->entry.reset();
        }
        armed_.clear();
        dropped.swap(ready_);
        workCv_.SignalAll();
        idleCv_.SignalAll();
        dispatchCv_.SignalAll();
        alarm_->Wake();
      }
      // Nothing starts a worker once stopped.
      scheduler.swap(scheduler_);
      threads.swap(threads_);
      threads.splice(threads.end(), exited_);
    }
    if (scheduler.joinable()) {
      scheduler.join();
    }
    for (std::thread& t : threads) {
      t.join();
    }
    std::unique_ptr<Clock::Alarm> alarm;
    {
      MutexLock l(mu_);
      alarm = std::move(alarm_);
    }
    // `alarm` and `dropped` (whose last references may run handlers'
    // destructors) go here, outside every lock.
  }

  void arm(State& s, Duration delay) ORVANE_REQUIRES(s.modifyingLock) ORVANE_EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (stopped_) {
      return;
    }
    const Duration now = clock_.Now();
    const Entry e{delay <= Duration::zero() ? now : addSaturating(now, delay), seq_++, &s};
    Schedule::node_type node;
    if (s.entry) {
      node = armed_.extract(*s.entry);
    } else if (!s.spare.empty()) {
      node = std::move(s.spare);
    }
    if (node.empty()) {
      s.entry = armed_.insert(e).first;
    } else {
      node.value() = e;
      s.entry = armed_.insert(std::move(node)).position;
    }
    if (e.deadline < wakeAt_) {
      wakeAt_ = e.deadline;
      alarm_->Wake();
    }
    // Moving a due timer later can make the service idle.
    idleCv_.SignalAll();
  }

  void disarm(State& s) ORVANE_REQUIRES(s.modifyingLock) ORVANE_EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (s.entry) {
      s.spare = armed_.extract(*s.entry);
      s.entry.reset();
      idleCv_.SignalAll();
    }
  }

  void waitIdle() ORVANE_EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (!stopped_) {
      const bool due = !armed_.empty() && armed_.begin()->deadline <= clock_.Now();
      if (!due && ready_.empty() && running_ == 0) {
        return;
      }
      idleCv_.Wait(mu_);
    }
  }

  uint64_t dispatched() const ORVANE_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return dispatched_;
  }

  void waitDispatched(uint64_t n) ORVANE_EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (!stopped_ && dispatched_ < n) {
      dispatchCv_.Wait(mu_);
    }
  }

 private:
  void schedulerLoop() ORVANE_EXCLUDES(mu_) {
    mu_.Lock();
    Clock::Alarm* const alarm = alarm_.get();
    while (!stopped_) {
      const Duration now = clock_.Now();
      bool any = false;
      while (!armed_.empty() && armed_.begin()->deadline <= now) {
        State* s = armed_.begin()->state;
        s->spare = armed_.extract(armed_.begin());
        s->entry.reset();
        readyLocked(s->shared_from_this());
        ++dispatched_;
        any = true;
      }
      if (any) {
        dispatchCv_.SignalAll();
      }
      const Duration next = armed_.empty() ? Duration::max() : armed_.begin()->deadline;
      wakeAt_ = next;
      mu_.Unlock();
      joinExited();
      alarm->WaitUntil(next);
      mu_.Lock();
    }
    mu_.Unlock();
  }

  // Queues an expiry for a worker. A handler may block (a send, a delay),
  // so when every worker is busy another one starts, up to maxWorkers_: one
  // timer's blocked handler never holds back another timer's expiry.
  void readyLocked(std::shared_ptr<State> s) ORVANE_REQUIRES(mu_) {
    ready_.push_back(std::move(s));
    if (static_cast<int>(ready_.size()) > idle_ && live_ < maxWorkers_) {
      spawnLocked();
    } else {
      workCv_.Signal();
    }
  }

  void spawnLocked() ORVANE_REQUIRES(mu_) {
    ++live_;
    auto self = threads_.emplace(threads_.end());
    // The new thread waits for `mu_` before it looks at `self`.
    *self = std::thread([this, self] { workerLoop(self); });
  }

  // Threads of workers that ended, joined outside the lock.
  void joinExited() ORVANE_EXCLUDES(mu_) {
    std::list<std::thread> done;
    {
      MutexLock l(mu_);
      done.swap(exited_);
    }
    for (std::thread& t : done) {
      t.join();
    }
  }

  void workerLoop(std::list<std::thread>::iterator self) ORVANE_EXCLUDES(mu_) {
    handlerOf = this;
    mu_.Lock();
    while (!stopped_) {
      if (ready_.empty()) {
        // Workers started for a burst of blocking handlers end once idle.
        if (live_ > minWorkers_) {
          --live_;
          exited_.splice(exited_.end(), threads_, self);
          break;
        }
        ++idle_;
        workCv_.Wait(mu_);
        --idle_;
        continue;
      }
      std::shared_ptr<State> s = std::move(ready_.front());
      ready_.pop_front();
      if (s->running) {
        s->again = true;
        continue;
      }
      s->running = true;
      ++running_;
      mu_.Unlock();
      fire(*s);
      mu_.Lock();
      s->running = false;
      if (s->again && !stopped_) {
        s->again = false;
        ready_.push_back(s);
      }
      // The last reference may go with it (a handler's captures, the core
      // itself): never under the lock.
      mu_.Unlock();
      s.reset();
      mu_.Lock();
      --running_;
      idleCv_.SignalAll();
    }
    mu_.Unlock();
  }

  // The expiry callback: a Del that came after the dispatch but before we
  // took the locks leaves isPending false, and the handler does not run.
  static void fire(State& s) ORVANE_EXCLUDES(s.runningLock, s.modifyingLock) {
    MutexLock running(s.runningLock);
    s.modifyingLock.Lock();
    if (!s.isPending) {
      s.modifyingLock.Unlock();
      return;
    }
    s.isPending = false;
    s.modifyingLock.Unlock();
    s.expiry();
  }

  Clock& clock_;
  mutable Mutex mu_;
  CondVar workCv_;
  CondVar idleCv_;
  CondVar dispatchCv_;
  std::unique_ptr<Clock::Alarm> alarm_ ORVANE_GUARDED_BY(mu_);
  Schedule armed_ ORVANE_GUARDED_BY(mu_);
  std::deque<std::shared_ptr<State>> ready_ ORVANE_GUARDED_BY(mu_);
  int running_ ORVANE_GUARDED_BY(mu_) = 0;
  uint64_t seq_ ORVANE_GUARDED_BY(mu_) = 0;
  uint64_t dispatched_ ORVANE_GUARDED_BY(mu_) = 0;
  // The deadline the scheduler sleeps towards; arming earlier wakes it.
  Duration wakeAt_ ORVANE_GUARDED_BY(mu_) = Duration::max();
  bool stopped_ ORVANE_GUARDED_BY(mu_) = false;

  int minWorkers_ ORVANE_GUARDED_BY(mu_) = 1;
  int maxWorkers_ ORVANE_GUARDED_BY(mu_) = 1;
  // Workers alive, and those of them waiting for an expiry.
  int live_ ORVANE_GUARDED_BY(mu_) = 0;
  int idle_ ORVANE_GUARDED_BY(mu_) = 0;
  std::thread scheduler_ ORVANE_GUARDED_BY(mu_);
  Mutex stopMu_ ORVANE_ACQUIRED_BEFORE(mu_);
  std::list<std::thread> threads_ ORVANE_GUARDED_BY(mu_);
  std::list<std::thread> exited_ ORVANE_GUARDED_BY(mu_);
};

}  // namespace timer_internal

TimerService::TimerService(Clock& clock, int workers, int maxWorkers)
    : core_(std::make_shared<timer_internal::Core>(clock)) {
  core_->start(workers, maxWorkers);
}

TimerService::~TimerService() { Stop(); }

void TimerService::Stop() { core_->stop(); }

void TimerService::waitIdle() { core_->waitIdle(); }

uint64_t TimerService::dispatched() const { return core_->dispatched(); }

void TimerService::waitDispatched(uint64_t n) { core_->waitDispatched(n); }

Timer::Timer(TimerService& service, std::function<void()> expiry)
    : state_(std::make_shared<timer_internal::State>(service.core_, std::move(expiry))) {}

Timer::~Timer() { DelSync(); }

void Timer::Mod(Duration delay) {
  WriteLock l(state_->modifyingLock);
  state_->isPending = true;
  state_->core->arm(*state_, delay);
}

void Timer::Del() {
  WriteLock l(state_->modifyingLock);
  state_->isPending = false;
  state_->core->disarm(*state_);
}

void Timer::DelSync() {
  Del();
  MutexLock running(state_->runningLock);
  Del();
}

bool Timer::IsPending() const {
  ReadLock l(state_->modifyingLock);
  return state_->isPending;
}

}  // namespace orvane::base
