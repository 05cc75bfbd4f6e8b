// POSIX: a thread_local list whose destructor runs the cleanups; the C
// library runs it before the thread counts as ended.
#include <utility>
#include <vector>

#include "engine/base/thread_exit.h"

namespace orvane::base {
namespace {

class Cleanups {
 public:
  ~Cleanups() {
    while (!list_.empty()) {
      const auto [fn, arg] = list_.back();
      list_.pop_back();
      fn(arg);
    }
  }
  void Add(void (*fn)(void*), void* arg) { list_.emplace_back(fn, arg); }

 private:
  std::vector<std::pair<void (*)(void*), void*>> list_;
};

}  // namespace

void AtThreadExit(void (*fn)(void*), void* arg) {
  thread_local Cleanups cleanups;
  cleanups.Add(fn, arg);
}

}  // namespace orvane::base
