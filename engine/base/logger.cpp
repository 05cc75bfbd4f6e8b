/*
 * Builds Logger sinks that stamp each message with local wall-clock time and pass one finished
 * line on. FormatLogLine lays the line out as prefix, "YYYY/MM/DD HH:MM:SS ", message and a
 * newline. NewLogger sends the lines to standard output through writeStdout, which serialises and
 * flushes each write.
 */
#include "engine/base/logger.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>

#include "engine/base/local_time.h"
#include "engine/base/mutex.h"

namespace orvane::base {
namespace {

// Writes only the last two decimal digits of v, so the year 2024 is written as 20 and then 24.
void appendTwoDigits(std::string& out, int v) {
  out += static_cast<char>('0' + (v / 10) % 10);
  out += static_cast<char>('0' + v % 10);
}

void writeStdout(std::string_view line) {
  // stdout may be fully buffered (a pipe): flush so that each line leaves
  // at once, and hold a lock so that concurrent lines stay whole.
  static Mutex* const mu = new Mutex();
  MutexLock l(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string FormatLogLine(std::string_view prefix, int64_t unixNanos, std::string_view message) {
  // Floor division: for -1 ns the quotient is 0 and the remainder negative, so seconds becomes -1,
  // one second before the epoch.
  int64_t seconds = unixNanos / 1000000000;
  if (unixNanos % 1000000000 < 0) {
    --seconds;
  }
  const std::optional<LocalTime> local = ToLocalTime(static_cast<std::time_t>(seconds));
  // If the conversion fails, the zeroed tm prints as 1900/01/00 00:00:00.
  const std::tm tm = local ? local->fields : std::tm{};
  std::string line;
  // 20 is the stamp's length with its trailing space; the 1 is for an added newline.
  line.reserve(prefix.size() + 20 + message.size() + 1);
  line += prefix;
  const int year = tm.tm_year + 1900;
  appendTwoDigits(line, year / 100);
  appendTwoDigits(line, year % 100);
  line += '/';
  appendTwoDigits(line, tm.tm_mon + 1);
  line += '/';
  appendTwoDigits(line, tm.tm_mday);
  line += ' ';
  appendTwoDigits(line, tm.tm_hour);
  line += ':';
  appendTwoDigits(line, tm.tm_min);
  line += ':';
  appendTwoDigits(line, tm.tm_sec);
  line += ' ';
  line += message;
  if (message.empty() || message.back() != '\n') {
    line += '\n';
  }
  return line;
}

Logger NewLoggerTo(int level, std::string prepend,
                   std::function<void(std::string_view line)> write) {
  // Shared, so both sinks and every copy of the Logger call one write function.
  auto out = std::make_shared<const std::function<void(std::string_view)>>(std::move(write));
  auto sinkFor = [&](std::string_view label) -> Logger::Sink {
    return [out, prefix = std::string(label) + prepend](std::string_view message) {
      const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      (*out)(FormatLogLine(prefix, now, message));
    };
  };
  Logger::Sink verbose;
  Logger::Sink error;
  // Verbose (2) fills both sinks, Error (1) only the error sink, Silent (0) neither; an empty sink
  // makes Logger skip formatting.
  if (level >= LogLevelVerbose) {
    verbose = sinkFor("DEBUG: ");
  }
  if (level >= LogLevelError) {
    error = sinkFor("ERROR: ");
  }
  return Logger(std::move(verbose), std::move(error));
}

Logger NewLogger(int level, std::string prepend) {
  return NewLoggerTo(level, std::move(prepend), writeStdout);
}

}  // namespace orvane::base
