// Running system programs: an argument vector, never a shell line.
//
// A ProcessRunner starts a program, waits for it without a time limit and
// returns what it printed plus an error for a failed start or a non-zero
// exit ("exit status 1"). The platform supplies the implementation:
// posix_spawnp on POSIX, where a name without a slash is searched on PATH;
// CreateProcessW with CREATE_NO_WINDOW and a hidden window on Windows, where
// the program must be named by its absolute path and nothing is searched
// (the elevated helper must never run a planted program). The child inherits
// the environment and working directory and reads an empty standard input.
//
// Thread-safety: NewProcessRunner's runner may be used from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/base/error.h"

namespace orvane::helper {

enum class Capture {
  Stdout,    // standard output only; standard error is discarded
  Combined,  // standard output and standard error, interleaved as written
};

struct ProcessResult {
  std::string output;
  base::Error err;  // success only when started and exited with status 0
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  [[nodiscard]] virtual ProcessResult Run(const std::string& name,
                                          const std::vector<std::string>& args,
                                          Capture capture) = 0;
  // Whether Run would find `name` (on Windows: an existing file at that
  // absolute path).
  [[nodiscard]] virtual bool Found(const std::string& name) = 0;
};

[[nodiscard]] std::unique_ptr<ProcessRunner> NewProcessRunner();

}  // namespace orvane::helper
