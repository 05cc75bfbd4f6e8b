#include "engine/base/timer.h"

#include <algorithm>
#include <deque>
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
};

namespace {

Duration addSaturating(Duration a, Duration b) {
  if (b > Duration::zero() && a > Duration::max() - b) {
    return Duration::max();
  }
  return a + b;
}

}  // namespace

class Core {
 public:
  explicit Core(Clock& clock) : clock_(clock) {
    MutexLock l(mu_);
    alarm_ = clock_.NewAlarm();
  }

  void start(int workers) ORVANE_EXCLUDES(mu_, joinMu_) {
    MutexLock j(joinMu_);
    scheduler_ = std::thread([this] { schedulerLoop(); });
    for (int i = 0; i < std::max(workers, 1); ++i) {
      workers_.emplace_back([this] { workerLoop(); });
      workerIds_.push_back(workers_.back().get_id());
    }
  }

  void stop() ORVANE_EXCLUDES(mu_, joinMu_) {
    std::deque<std::shared_ptr<State>> dropped;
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
    }
    {
      MutexLock j(joinMu_);
      if (std::find(workerIds_.begin(), workerIds_.end(), std::this_thread::get_id()) !=
          workerIds_.end()) {
        Fatal("TimerService::Stop called from a timer handler");
      }
      if (scheduler_.joinable()) {
        scheduler_.join();
      }
      for (std::thread& t : workers_) {
        if (t.joinable()) {
          t.join();
        }
      }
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
        ready_.push_back(s->shared_from_this());
        ++dispatched_;
        any = true;
        workCv_.Signal();
      }
      if (any) {
        dispatchCv_.SignalAll();
      }
      const Duration next = armed_.empty() ? Duration::max() : armed_.begin()->deadline;
      wakeAt_ = next;
      mu_.Unlock();
      alarm->WaitUntil(next);
      mu_.Lock();
    }
    mu_.Unlock();
  }

  void workerLoop() ORVANE_EXCLUDES(mu_) {
    mu_.Lock();
    while (true) {
      while (!stopped_ && ready_.empty()) {
        workCv_.Wait(mu_);
      }
      if (stopped_) {
        break;
      }
      std::shared_ptr<State> s = std::move(ready_.front());
      ready_.pop_front();
      ++running_;
      mu_.Unlock();
      fire(*s);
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

  Mutex joinMu_;
  std::thread scheduler_ ORVANE_GUARDED_BY(joinMu_);
  std::vector<std::thread> workers_ ORVANE_GUARDED_BY(joinMu_);
  std::vector<std::thread::id> workerIds_ ORVANE_GUARDED_BY(joinMu_);
};

}  // namespace timer_internal

TimerService::TimerService(Clock& clock, int workers)
    : core_(std::make_shared<timer_internal::Core>(clock)) {
  core_->start(workers);
}

TimerService::~TimerService() { Stop(); }

void TimerService::Stop() { core_->stop(); }

void TimerService::WaitIdle() { core_->waitIdle(); }

uint64_t TimerService::Dispatched() const { return core_->dispatched(); }

void TimerService::WaitDispatched(uint64_t n) { core_->waitDispatched(n); }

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
