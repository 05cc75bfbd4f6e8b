/*
 * Polls a device's configuration text until some peer reports a completed handshake, a stop or
 * quit marker appears, or HandshakeTimeout passes on the given clock. handshakeSeen scans the text
 * line by line. waitHandshake checks the markers before each read, so a marker already present
 * ends the wait with no read at all. It sleeps one poll interval only after a read that shows no
 * handshake.
 */
#include "apps/desktop/helper/handshake_wait.h"

#include <string_view>

#include "apps/desktop/helper/files.h"
#include "engine/base/decimal.h"

namespace orvane::helper {
namespace {

// Whether some "last_handshake_time_sec=" line holds a positive number; a
// value that is not a signed 64-bit decimal counts as 0.
bool handshakeSeen(std::string_view text) {
  constexpr std::string_view key = "last_handshake_time_sec=";
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // When no newline is left, the rest is taken as the last line and consumed whole, which ends
    // the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.starts_with(key)) {
      continue;
    }
    line.remove_prefix(key.size());
    const base::ParsedInt v = base::ParseInt64(line);
    if (v.fault == base::NumFault::None && v.value > 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

base::Error waitHandshake(const ConfigReader& ipcGet, const std::string& stop,
                          const std::string& quit, base::Clock& clock, const Sleeper& sleep,
                          ControllerLog& log) {
  const base::Duration deadline = clock.Now() + HandshakeTimeout;
  while (clock.Now() < deadline) {
    if (fileExists(stop) || quitRequested(quit)) {
      return base::Error::New("stopped");
    }
    // A failed read counts the same as text with no handshake, and the wait goes on.
    base::Result<std::string> text = ipcGet();
    if (text.ok() && handshakeSeen(*text)) {
      log.Print("handshake ok");
      return {};
    }
    sleep(HandshakePollInterval);
  }
  return base::Error::New("handshake timeout");
}

}  // namespace orvane::helper
