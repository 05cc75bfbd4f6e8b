// Running system programs: an argument vector, never a shell line.
//
// A ProcessRunner starts a program, waits for it without a time limit and
// returns what it printed plus an error for a failed start or a non-zero
// exit ("exit status 1"). The program must be named by its absolute path and
// nothing is searched (the elevated helper must never run a planted
// program). The platform supplies the implementation: posix_spawn on POSIX,
// where the child gets a fixed environment (ChildEnvironment) instead of the
// helper's; CreateProcessW with CREATE_NO_WINDOW and a hidden window on
// Windows, where it inherits the environment. The child inherits the working
// directory and reads an empty standard input.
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
  // Whether Run would find `name`: an absolute path to an existing program
  // (POSIX: executable; Windows: a file).
  [[nodiscard]] virtual bool Found(const std::string& name) = 0;
};

#ifndef _WIN32
// What a POSIX child's environment holds, whatever the helper's holds:
// the system directories as PATH and the C locale.
inline constexpr const char* ChildEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                   "LC_ALL=C"};
#endif

[[nodiscard]] std::unique_ptr<ProcessRunner> NewProcessRunner();

}  // namespace orvane::helper
