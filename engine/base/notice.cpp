#include "engine/base/notice.h"

#include <utility>

#include "engine/base/mutex.h"
#include "engine/base/thread_annotations.h"

namespace orvane::base {
namespace {

struct Registry {
  Mutex mu;
  NoticeSink sink ORVANE_GUARDED_BY(mu);
};

// Never destroyed: notices may arrive from library threads during exit.
Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

}  // namespace

void SetNoticeSink(NoticeSink sink) {
  Registry& r = registry();
  NoticeSink old;
  {
    MutexLock l(r.mu);
    old = std::exchange(r.sink, std::move(sink));
  }
}

void Notice(std::string_view message) {
  Registry& r = registry();
  MutexLock l(r.mu);
  if (r.sink) r.sink(message);
}

}  // namespace orvane::base
