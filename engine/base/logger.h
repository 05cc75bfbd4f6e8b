// The engine's logger: two printf-style outputs, verbose and error.
//
// A Logger holds one sink per level; an empty sink discards, and a discarded
// level does no formatting at all. Messages are formatted with Sprintf
// (format.h). NewLogger writes whole lines to standard output as
//   "DEBUG: " + prepend + "2024/01/31 13:45:07 " + message
//   "ERROR: " + prepend + ...
// with a newline added unless the message ends with one; each line is one
// write, so lines from different threads never interleave.
//
// Thread-safety: a Logger is immutable and may be used from any thread;
// sinks must be thread-safe. Copying is cheap enough to pass by value.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/base/format.h"

namespace orvane::base {

inline constexpr int LogLevelSilent = 0;
inline constexpr int LogLevelError = 1;
inline constexpr int LogLevelVerbose = 2;

class Logger {
 public:
  // Receives one formatted message (no prefix, no added newline).
  using Sink = std::function<void(std::string_view message)>;

  // Discards everything.
  Logger() = default;
  Logger(Sink verbose, Sink error) : verbose_(std::move(verbose)), error_(std::move(error)) {}

  template <class... A>
  void Verbosef(std::string_view fmt, const A&... args) const {
    if (verbose_) {
      verbose_(Sprintf(fmt, args...));
    }
  }

  template <class... A>
  void Errorf(std::string_view fmt, const A&... args) const {
    if (error_) {
      error_(Sprintf(fmt, args...));
    }
  }

 private:
  Sink verbose_;
  Sink error_;
};

// A logger that prints to standard output from `level` up: LogLevelVerbose
// enables both outputs, LogLevelError only Errorf, LogLevelSilent neither.
[[nodiscard]] Logger NewLogger(int level, std::string prepend);

// NewLogger, with each complete line (newline included) handed to `write`
// instead of standard output. For tests, and for logs kept elsewhere.
[[nodiscard]] Logger NewLoggerTo(int level, std::string prepend,
                                 std::function<void(std::string_view line)> write);

// prefix + local "YYYY/MM/DD HH:MM:SS " at `unixNanos` + message, and "\n"
// unless the message already ends with one.
[[nodiscard]] std::string FormatLogLine(std::string_view prefix, int64_t unixNanos,
                                        std::string_view message);

}  // namespace orvane::base
