// Library notices: messages that platform modules of the engine have for the
// person running the program but no logger to give them to (the Wintun
// library's own messages, "Registered I/O is unavailable: ..."). The
// program registers one process-wide sink (the helper: its controller log,
// one line per notice); without one, notices are dropped.
//
// Thread-safety: any function from any thread. Notice may come from threads
// the engine does not own (a library's callback); it calls the sink with a
// lock held, so a sink must not call SetNoticeSink.
#pragma once

#include <functional>
#include <string_view>

#include "engine/base/format.h"

namespace orvane::base {

using NoticeSink = std::function<void(std::string_view message)>;

// Replaces the sink; an empty function removes it. Returns once no call
// reaches the old sink any more, so its owner may then go.
void SetNoticeSink(NoticeSink sink);

void Notice(std::string_view message);

template <class... A>
void Noticef(std::string_view fmt, const A&... args) {
  Notice(Sprintf(fmt, args...));
}

}  // namespace orvane::base
