// Windows: the system's SRW lock. It has no writer preference to ask for,
// and it does not admit nested shared holds either, which is what the Linux
// build checks.
#include <windows.h>

#include "engine/base/mutex.h"

namespace orvane::base {
namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*));

}  // namespace

RWMutex::RWMutex() = default;

void RWMutex::Lock() { AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_)); }
void RWMutex::Unlock() { ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_)); }
void RWMutex::RLock() { AcquireSRWLockShared(reinterpret_cast<PSRWLOCK>(&srw_)); }
bool RWMutex::TryRLock() { return TryAcquireSRWLockShared(reinterpret_cast<PSRWLOCK>(&srw_)) != 0; }
void RWMutex::RUnlock() { ReleaseSRWLockShared(reinterpret_cast<PSRWLOCK>(&srw_)); }

}  // namespace orvane::base
