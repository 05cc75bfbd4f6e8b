// POSIX: there is no registered I/O, so the default transport is StdNetBind.
#include "engine/conn/default_bind.h"
#include "engine/conn/std_net_bind.h"

namespace orvane::conn {

std::unique_ptr<Bind> NewWinRingBind() { return std::make_unique<StdNetBind>(); }

}  // namespace orvane::conn
