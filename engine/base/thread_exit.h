// Per-thread cleanup that runs when a thread ends.
//
// For per-thread resources (library handles) that would otherwise sit in a
// thread_local object with a destructor: mingw-w64's GCC frees a thread's
// thread_local storage before it runs their destructors, so on Windows such
// a destructor reads freed memory. The cleanup here gets its argument passed
// in and needs no thread-local storage.
//
// AtThreadExit(fn, arg) makes the calling thread call fn(arg) once as it
// ends; several registrations of one thread run in reverse order. A thread
// that has ended has run them, so joining it is enough to see their effects.
// The main thread's may not run at process exit. fn must not call
// AtThreadExit.
#pragma once

namespace orvane::base {

void AtThreadExit(void (*fn)(void*), void* arg);

}  // namespace orvane::base
