// Locks with Clang thread-safety annotations.
//
// Mutex and RWMutex are thin annotated wrappers over std::mutex and
// std::shared_mutex (on Windows, the system's SRW lock) so that
// -Wthread-safety can check who holds what. CondVar waits on a Mutex without
// leaving the annotated world.
//
// ReaderPreferringRWMutex is our own reader/writer lock for the one place that
// needs nested shared holds (the obfuscation settings lock): a shared
// acquisition never waits while another shared hold is active, even when a
// writer is waiting, so a thread holding it shared may take it shared again.
// The price is that writers can starve under a constant stream of readers;
// use it nowhere else. std::shared_mutex promises neither behaviour, and
// Windows SRW locks deadlock on recursive shared acquisition.
//
// None of the locks is recursive for exclusive holds; unlocking a lock that
// is not held is undefined. All types are neither copyable nor movable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "engine/base/thread_annotations.h"

namespace orvane::base {

class ORVANE_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ORVANE_ACQUIRE() { mu_.lock(); }
  void Unlock() ORVANE_RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool TryLock() ORVANE_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // The underlying mutex, for std::condition_variable and friends. Locking
  // through it bypasses the analysis; prefer CondVar.
  [[nodiscard]] std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// A condition variable bound to Mutex at each wait. Waits may wake spuriously:
// always re-check the condition in a loop.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Atomically releases `mu`, blocks, and re-acquires `mu` before returning.
  void Wait(Mutex& mu) ORVANE_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }

  // Like Wait, but gives up at `deadline`; returns false if it gave up.
  [[nodiscard]] bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline)
      ORVANE_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
    const bool signalled = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return signalled;
  }

  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// Writers are preferred where the platform lets us choose (glibc defaults to
// readers): a writer on a busy lock is not starved, and a nested shared hold
// deadlocks in tests on Linux as it would on Windows instead of going unseen.
// On Windows it is an SRW lock. std::shared_mutex there is a winpthreads
// rwlock that starts as a static initializer, made real by its first locker:
// a thread that loses that race gets EINVAL, which std::shared_mutex
// ignores, and goes in beside the holder.
class ORVANE_CAPABILITY("mutex") RWMutex {
 public:
  RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  // Tells the analysis that the caller holds the lock shared (taken in a
  // scope it cannot follow, such as a lambda's caller); checks nothing.
  void AssertRHeld() const ORVANE_ASSERT_SHARED_CAPABILITY(this) {}

#ifdef _WIN32
  void Lock() ORVANE_ACQUIRE();
  void Unlock() ORVANE_RELEASE();
  void RLock() ORVANE_ACQUIRE_SHARED();
  // Shared, only if that needs no wait.
  [[nodiscard]] bool TryRLock() ORVANE_TRY_ACQUIRE_SHARED(true);
  void RUnlock() ORVANE_RELEASE_SHARED();

 private:
  // An SRWLOCK: one pointer, zero when unlocked (windows.h stays out of
  // this header).
  struct {
    void* ptr = nullptr;
  } srw_;
#else
  void Lock() ORVANE_ACQUIRE() { mu_.lock(); }
  void Unlock() ORVANE_RELEASE() { mu_.unlock(); }
  void RLock() ORVANE_ACQUIRE_SHARED() { mu_.lock_shared(); }
  // Shared, only if that needs no wait.
  [[nodiscard]] bool TryRLock() ORVANE_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }
  void RUnlock() ORVANE_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
#endif
};

// The one way tests reach its internals (mutex_test_access.h).
class ReaderPreferringRWMutexTestAccess;

class ORVANE_CAPABILITY("mutex") ReaderPreferringRWMutex {
 public:
  ReaderPreferringRWMutex() = default;
  ReaderPreferringRWMutex(const ReaderPreferringRWMutex&) = delete;
  ReaderPreferringRWMutex& operator=(const ReaderPreferringRWMutex&) = delete;

  // Waits until there is neither a writer nor any reader.
  void Lock() ORVANE_ACQUIRE();
  void Unlock() ORVANE_RELEASE();
  // Waits only while a writer holds the lock, never for waiting writers.
  void RLock() ORVANE_ACQUIRE_SHARED();
  void RUnlock() ORVANE_RELEASE_SHARED();

 private:
  friend class ReaderPreferringRWMutexTestAccess;

  Mutex mu_;
  CondVar readersCv_;
  CondVar writersCv_;
  CondVar waitingCv_;
  int readers_ ORVANE_GUARDED_BY(mu_) = 0;
  int waitingWriters_ ORVANE_GUARDED_BY(mu_) = 0;
  bool writer_ ORVANE_GUARDED_BY(mu_) = false;
};

// Holds a Mutex for the guard's scope.
class ORVANE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ORVANE_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  explicit MutexLock(Mutex* mu) ORVANE_ACQUIRE(mu) : mu_(*mu) { mu_.Lock(); }
  ~MutexLock() ORVANE_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds an RWMutex or a ReaderPreferringRWMutex shared for the guard's scope.
class ORVANE_SCOPED_CAPABILITY ReadLock {
 public:
  explicit ReadLock(RWMutex& mu) ORVANE_ACQUIRE_SHARED(mu) : rw_(&mu) { rw_->RLock(); }
  explicit ReadLock(RWMutex* mu) ORVANE_ACQUIRE_SHARED(mu) : rw_(mu) { rw_->RLock(); }
  explicit ReadLock(ReaderPreferringRWMutex& mu) ORVANE_ACQUIRE_SHARED(mu) : rp_(&mu) {
    rp_->RLock();
  }
  explicit ReadLock(ReaderPreferringRWMutex* mu) ORVANE_ACQUIRE_SHARED(mu) : rp_(mu) {
    rp_->RLock();
  }
  ~ReadLock() ORVANE_RELEASE() {
    if (rw_ != nullptr) {
      rw_->RUnlock();
    } else {
      rp_->RUnlock();
    }
  }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  RWMutex* rw_ = nullptr;
  ReaderPreferringRWMutex* rp_ = nullptr;
};

// Holds an RWMutex or a ReaderPreferringRWMutex exclusively for the guard's
// scope.
class ORVANE_SCOPED_CAPABILITY WriteLock {
 public:
  explicit WriteLock(RWMutex& mu) ORVANE_ACQUIRE(mu) : rw_(&mu) { rw_->Lock(); }
  explicit WriteLock(RWMutex* mu) ORVANE_ACQUIRE(mu) : rw_(mu) { rw_->Lock(); }
  explicit WriteLock(ReaderPreferringRWMutex& mu) ORVANE_ACQUIRE(mu) : rp_(&mu) { rp_->Lock(); }
  explicit WriteLock(ReaderPreferringRWMutex* mu) ORVANE_ACQUIRE(mu) : rp_(mu) { rp_->Lock(); }
  ~WriteLock() ORVANE_RELEASE() {
    if (rw_ != nullptr) {
      rw_->Unlock();
    } else {
      rp_->Unlock();
    }
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  RWMutex* rw_ = nullptr;
  ReaderPreferringRWMutex* rp_ = nullptr;
};

}  // namespace orvane::base
