#include "apps/desktop/helper/handshake_wait.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include "apps/desktop/helper/files.h"

namespace orvane::helper {
namespace {

// Whether some "last_handshake_time_sec=" line holds a positive number; a
// value that is not a signed 64-bit decimal counts as 0.
bool handshakeSeen(std::string_view text) {
  constexpr std::string_view key = "last_handshake_time_sec=";
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.starts_with(key)) {
      continue;
    }
    line.remove_prefix(key.size());
    if (!line.empty() && line.front() == '+') {
      line.remove_prefix(1);
    }
    if (line.empty()) {
      continue;
    }
    // Negative values and zero never count, so only digits matter.
    bool number = true;
    bool positive = false;
    uint64_t v = 0;
    for (char c : line) {
      if (c < '0' || c > '9') {
        number = false;
        break;
      }
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        number = false;
        break;
      }
      positive = positive || v > 0;
    }
    if (number && positive) {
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
    if (fileExists(stop) || fileExists(quit)) {
      return base::Error::New("stopped");
    }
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
