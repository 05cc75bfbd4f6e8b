/*
 * Implements ReaderPreferringRWMutex as counters and a flag under one internal Mutex: readers wait
 * only for an active writer, writers for no writer and zero readers.
 */
#include "engine/base/mutex.h"

namespace orvane::base {

void ReaderPreferringRWMutex::Lock() {
  MutexLock l(mu_);
  ++waitingWriters_;
  // Wakes anyone waiting on the waiting-writer count.
  waitingCv_.SignalAll();
  while (writer_ || readers_ > 0) {
    writersCv_.Wait(mu_);
  }
  --waitingWriters_;
  writer_ = true;
}

void ReaderPreferringRWMutex::Unlock() {
  MutexLock l(mu_);
  writer_ = false;
  readersCv_.SignalAll();
  writersCv_.Signal();
}

void ReaderPreferringRWMutex::RLock() {
  MutexLock l(mu_);
  while (writer_) {
    readersCv_.Wait(mu_);
  }
  ++readers_;
}

void ReaderPreferringRWMutex::RUnlock() {
  MutexLock l(mu_);
  if (--readers_ == 0) {
    writersCv_.Signal();
  }
}

}  // namespace orvane::base
