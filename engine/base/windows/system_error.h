// The text Windows gives for a Win32 or Winsock error code, for error
// messages: UTF-8, without the trailing line break. "Windows error N" when
// the system has no text for the code (Wine has none for Winsock's).
// Thread-safe. Windows only.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::base {

[[nodiscard]] std::string SystemErrorText(uint32_t code);

}  // namespace orvane::base
