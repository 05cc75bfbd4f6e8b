// Windows: registered I/O where the host offers it, else StdNetBind.
#include "engine/conn/default_bind.h"
#include "engine/conn/std_net_bind.h"
#include "engine/conn/winrio/win_ring_bind.h"

namespace orvane::conn {

std::unique_ptr<Bind> NewWinRingBind() {
  if (winrio::Initialize()) return std::make_unique<WinRingBind>(winrio::SystemTable());
  return std::make_unique<StdNetBind>();
}

}  // namespace orvane::conn
