// Windows: a fiber-local slot whose callback gets the thread's list passed in
// as the thread exits, so no thread_local storage is read after it is freed.
#include <windows.h>

#include <utility>
#include <vector>

#include "engine/base/fatal.h"
#include "engine/base/thread_exit.h"

namespace orvane::base {
namespace {

using Cleanups = std::vector<std::pair<void (*)(void*), void*>>;

void WINAPI runCleanups(void* p) {
  auto* list = static_cast<Cleanups*>(p);
  while (!list->empty()) {
    const auto [fn, arg] = list->back();
    list->pop_back();
    fn(arg);
  }
  delete list;
}

DWORD slot() {
  static const DWORD index = [] {
    const DWORD i = FlsAlloc(runCleanups);
    if (i == FLS_OUT_OF_INDEXES) Fatal("no fiber-local slot for thread-exit cleanups");
    return i;
  }();
  return index;
}

}  // namespace

void AtThreadExit(void (*fn)(void*), void* arg) {
  auto* list = static_cast<Cleanups*>(FlsGetValue(slot()));
  if (list == nullptr) {
    list = new Cleanups;
    if (!FlsSetValue(slot(), list)) Fatal("cannot set a fiber-local slot");
  }
  list->emplace_back(fn, arg);
}

}  // namespace orvane::base
