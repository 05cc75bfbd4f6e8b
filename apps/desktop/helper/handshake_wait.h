// Waiting for a run's first completed handshake.
//
// waitHandshake polls the device's configuration text every 400 ms for at
// most 15 s (monotonic time), checking the stop and quit markers before
// each poll (a quit request counts as the quit marker, runtime.h); the
// first poll is immediate. Any peer's positive
// "last_handshake_time_sec" counts. Errors: "stopped" (a marker appeared)
// and "handshake timeout". Logs "handshake ok" on success.
//
// Runs on the caller's thread; the reader is called from it only.
#pragma once

#include <functional>
#include <string>

#include "apps/desktop/helper/runtime.h"
#include "engine/base/clock.h"
#include "engine/base/error.h"

namespace orvane::helper {

inline constexpr base::Duration HandshakeTimeout = std::chrono::seconds(15);
inline constexpr base::Duration HandshakePollInterval = std::chrono::milliseconds(400);

// The device's configuration text (its IpcGet).
using ConfigReader = std::function<base::Result<std::string>()>;

[[nodiscard]] base::Error waitHandshake(const ConfigReader& ipcGet, const std::string& stop,
                                        const std::string& quit, base::Clock& clock,
                                        const Sleeper& sleep, ControllerLog& log);

}  // namespace orvane::helper
