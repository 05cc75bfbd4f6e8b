// The helper program after the operating system's entry point: the command
// line (program name first, UTF-8) in, the process's exit status out: 2 for
// a bad command line, 1 when the runtime directory cannot be used (missing,
// not writable, or in use by another helper), else 0. Runs the controller
// until the quit marker; call once per process.
#pragma once

#include <string>
#include <vector>

namespace orvane::helper {

[[nodiscard]] int HelperMain(const std::vector<std::string>& argv);

}  // namespace orvane::helper
