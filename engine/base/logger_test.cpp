/*
 * Checks loggers built by NewLoggerTo with a writer that captures lines: which levels produce
 * lines, the exact line layout, the stamp at a fixed instant, that discarded levels never format
 * their arguments, that sinks given directly see bare messages, and that concurrent lines on
 * standard output stay whole.
 */
#include "engine/base/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/mutex.h"

namespace orvane::base {
namespace {

// Matches the 20-character stamp with its trailing space; digits only, since the local time of a
// run is unknown.
const char kStamp[] = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Collects the lines a NewLoggerTo writer receives; the lock lets threads append concurrently, and
// take moves the lines out under the same lock.
struct Captured {
  Mutex mu;
  std::vector<std::string> lines ORVANE_GUARDED_BY(mu);

  std::function<void(std::string_view)> writer() {
    return [this](std::string_view line) {
      MutexLock l(mu);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> take() {
    MutexLock l(mu);
    return std::move(lines);
  }
};

// Counts how often it is printed.
struct Counted {
  // Shared counter bumped by every String call; the tests expect %v formatting to call String.
  std::atomic<int>* prints;
  std::string String() const {
    prints->fetch_add(1);
    return "counted";
  }
};

TEST(LoggerTest, LevelsEnableOutputs) {
  struct Case {
    int level;
    std::vector<std::string> wantPrefixes;
  };
  const std::vector<Case> cases = {
      {LogLevelSilent, {}},
      {LogLevelError, {"ERROR: orvane: "}},
      {LogLevelVerbose, {"DEBUG: orvane: ", "ERROR: orvane: "}},
  };
  for (const Case& c : cases) {
    Captured captured;
    const Logger logger = NewLoggerTo(c.level, "orvane: ", captured.writer());
    logger.Verbosef("Routine: encryption worker %d - started", 1);
    logger.Errorf("Failed to bind: %v", "boom");
    const std::vector<std::string> lines = captured.take();
    ASSERT_EQ(lines.size(), c.wantPrefixes.size()) << "level " << c.level;
    for (size_t i = 0; i < lines.size(); ++i) {
      // rfind at position 0 matches only at the start, so this is a prefix check; lines arrive in
      // call order, verbose before error.
      EXPECT_EQ(lines[i].rfind(c.wantPrefixes[i], 0), 0u) << lines[i];
    }
  }
}

TEST(LoggerTest, LineFormat) {
  Captured captured;
  const Logger logger = NewLoggerTo(LogLevelVerbose, "orvane: ", captured.writer());
  logger.Verbosef("Routine: encryption worker %d - started", 1);
  // This message already ends in a newline, so none is added; the empty message that follows still
  // gets the stamp and one newline.
  logger.Errorf("already terminated\n");
  logger.Verbosef("");
  const std::vector<std::string> lines = captured.take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string("DEBUG: orvane: ") + kStamp +
                                                    "Routine: encryption worker 1 - started\n")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(std::string("ERROR: orvane: ") + kStamp + "already terminated\n")))
      << lines[1];
  EXPECT_TRUE(
      std::regex_match(lines[2], std::regex(std::string("DEBUG: orvane: ") + kStamp + "\n")))
      << lines[2];
}

TEST(LoggerTest, FormatLogLineAtAFixedTime) {
  // 2021-03-04 05:06:07.9 UTC; every time zone offset is whole minutes, so
  // the seconds are the same everywhere.
  const int64_t nanos = 1614834367LL * 1000000000LL + 900000000LL;
  // nanos is 1614834367 s plus 0.9 s; the fraction is dropped, not rounded, so the seconds must
  // read 07, while the day may be the 3rd, 4th or 5th depending on the zone.
  const std::string line = FormatLogLine("P ", nanos, "msg");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(P 2021/03/0[345] \d{2}:\d{2}:07 msg\n)")))
      << line;
}

TEST(LoggerTest, DiscardedLevelDoesNotFormat) {
  std::atomic<int> prints{0};
  Captured captured;
  const Logger errorsOnly = NewLoggerTo(LogLevelError, "", captured.writer());
  // The verbose sink is empty at LogLevelError, so the argument must never be printed.
  errorsOnly.Verbosef("%v", Counted{&prints});
  EXPECT_EQ(prints.load(), 0);
  errorsOnly.Errorf("%v", Counted{&prints});
  EXPECT_EQ(prints.load(), 1);

  // A default Logger has no sinks and discards errors as well.
  const Logger silent;
  silent.Errorf("%v", Counted{&prints});
  EXPECT_EQ(prints.load(), 1);
}

TEST(LoggerTest, SinksReceiveBareMessages) {
  std::vector<std::string> verbose;
  std::vector<std::string> errors;
  // Sinks given directly receive the Sprintf output with no prefix, stamp or newline.
  const Logger logger([&](std::string_view m) { verbose.emplace_back(m); },
                      [&](std::string_view m) { errors.emplace_back(m); });
  logger.Verbosef("%s - Sending keepalive packet", "peer(x)");
  logger.Errorf("Failed: %d", -22);
  EXPECT_EQ(verbose, std::vector<std::string>{"peer(x) - Sending keepalive packet"});
  EXPECT_EQ(errors, std::vector<std::string>{"Failed: -22"});
}

TEST(LoggerTest, StandardOutputLinesStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  // 4 threads write 50 long lines each; all 200 must match the whole pattern, so text from two
  // threads mixed inside one line fails either the match or the count.
  const Logger logger = NewLogger(LogLevelVerbose, "orvane: ");
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        logger.Verbosef("thread %d line %d %s", t, i, std::string(100, 'x'));
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::istringstream in(out);
  const std::regex want(std::string("DEBUG: orvane: ") + kStamp + "thread \\d line \\d+ x{100}");
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    EXPECT_TRUE(std::regex_match(line, want)) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace orvane::base
