// The transport a controller gets when it asks for the default one.
//
// NewWinRingBind returns a new, closed Bind: on Windows the registered-I/O
// transport when the host offers it, else StdNetBind; on Linux always
// StdNetBind, since registered I/O does not exist there. The caller owns it.
//
// Platform halves: default_bind_posix.cpp here; the Windows half is
// winrio/default_bind_windows.cpp, in the registered-I/O library, which is
// built on this one.
#pragma once

#include <memory>

#include "engine/conn/conn.h"

namespace orvane::conn {

[[nodiscard]] std::unique_ptr<Bind> NewWinRingBind();

}  // namespace orvane::conn
