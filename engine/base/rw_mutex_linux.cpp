// Linux: std::shared_mutex is a pthread rwlock, which glibc makes
// reader-preferring by default; switch it to writer preference.
#include <pthread.h>

#include "engine/base/fatal.h"
#include "engine/base/mutex.h"

namespace orvane::base {

RWMutex::RWMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  // libstdc++ hands the pthread rwlock out untyped.
  auto* lock = static_cast<pthread_rwlock_t*>(mu_.native_handle());
  pthread_rwlock_destroy(lock);
  if (pthread_rwlock_init(lock, &attr) != 0) Fatal("cannot initialise a reader/writer lock");
  pthread_rwlockattr_destroy(&attr);
}

}  // namespace orvane::base
