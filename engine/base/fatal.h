// Stopping the process on a broken internal invariant.
//
// Only for faults no input can cause ("ring is full", a negative wait-group
// counter); everything input can cause is a returned base::Error.
#pragma once

#include <string_view>

namespace orvane::base {

// Writes `message` and a newline to standard error in one write and aborts.
// Safe from any thread.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace orvane::base
