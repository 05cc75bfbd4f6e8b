// The text Windows gives for a Win32 error code, for error messages: UTF-8,
// in US English where the system has it, without the trailing line break
// (Windows: "The specified module could not be found."; Wine words its own).
// "winapi error #N" when the system has no text for the code.
// Thread-safe. Windows only.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::base {

[[nodiscard]] std::string SystemErrorText(uint32_t code);

}  // namespace orvane::base
