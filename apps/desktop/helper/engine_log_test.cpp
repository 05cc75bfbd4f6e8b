#include "apps/desktop/helper/engine_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/helper/files.h"

namespace orvane::helper {
namespace {

class EngineLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("orvane-engine-log-" + std::to_string(ProcessId()) + "-" + std::to_string(++counter_));
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(std::filesystem::create_directories(dir_));
    path_ = (dir_ / "orvane-tunnel-engine.log").string();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string read(const std::string& p) {
    base::Result<std::string> text = ReadFile(p);
    return text.ok() ? *text : "<none>";
  }

  static std::string numbered(int i) { return "line " + std::to_string(1000 + i) + "\n"; }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::string path_;
};

// Standard output keeps the lines while it takes them; the first line it
// refuses and every later one go to the file, in order.
TEST_F(EngineLogTest, LinesLeaveStandardOutputForGoodWhenItFails) {
  struct Case {
    std::string name;
    int refusedFrom;  // the first line standard output refuses; -1: none
  };
  const std::vector<Case> cases = {
      {"standard output works", -1},
      {"no standard output", 0},
      {"a write fails later", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)RemoveFile(path_);
    std::string out;
    int calls = 0;
    EngineLog log(path_, [&](std::string_view line) {
      if (c.refusedFrom >= 0 && calls++ >= c.refusedFrom) return false;
      out += line;
      return true;
    });
    std::string want;
    for (int i = 0; i < 5; ++i) {
      log.Write(numbered(i));
      want += numbered(i);
    }
    const size_t kept = c.refusedFrom < 0 ? 5 : static_cast<size_t>(c.refusedFrom);
    EXPECT_EQ(out, want.substr(0, kept * numbered(0).size()));
    if (c.refusedFrom < 0) {
      EXPECT_FALSE(fileExists(path_));
    } else {
      EXPECT_EQ(calls, c.refusedFrom + 1);  // never asked again
      EXPECT_EQ(read(path_), want.substr(out.size()));
    }
  }
}

TEST_F(EngineLogTest, LoggerWritesTheEngineFormat) {
  EngineLog log(path_, [](std::string_view) { return false; });
  const base::Logger logger = log.NewLogger();
  logger.Verbosef("Routine: event worker - %s", "started");
  logger.Errorf("Unable to update bind: %v", "x");
  EXPECT_TRUE(std::regex_match(
      read(path_), std::regex("DEBUG: orvane: \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
                              "Routine: event worker - started\n"
                              "ERROR: orvane: \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
                              "Unable to update bind: x\n")))
      << read(path_);
}

// Two files of at most half the limit each: the newer half goes on, the
// older half is dropped when the newer is full.
TEST_F(EngineLogTest, TheFileKeepsTheNewestHalfOfItsLimit) {
  const size_t line = numbered(0).size();  // 10 bytes
  struct Case {
    std::string name;
    std::string earlier;  // the file as an earlier process left it
    int lines;
    std::string wantOlder, wantNewer;
  };
  auto range = [](int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += numbered(i);
    return out;
  };
  const std::vector<Case> cases = {
      {"below the half", "", 10, "<none>", range(0, 10)},
      {"one past the half", "", 11, range(0, 10), range(10, 11)},
      {"many times over", "", 35, range(20, 30), range(30, 35)},
      {"an earlier file counts", std::string(95, 'e'), 3, std::string(95, 'e'), range(0, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)RemoveFile(path_);
    (void)RemoveFile(path_ + ".1");
    if (!c.earlier.empty()) {
      ASSERT_FALSE(WriteFileOwnerOnly(path_, c.earlier));
    }
    EngineLog log(path_, [](std::string_view) { return false; }, 20 * line);
    for (int i = 0; i < c.lines; ++i) log.Write(numbered(i));
    log.Write(std::string(10 * line + 1, 'x'));  // longer than a half: dropped
    EXPECT_EQ(read(path_ + ".1"), c.wantOlder);
    EXPECT_EQ(read(path_), c.wantNewer);
  }
}

// Where the older half cannot go, new lines are dropped rather than the
// bound broken, until it can.
TEST_F(EngineLogTest, ABlockedRotationDropsLinesNotTheBound) {
  ASSERT_TRUE(std::filesystem::create_directory(path_ + ".1"));
  EngineLog log(path_, [](std::string_view) { return false; }, 20 * numbered(0).size());
  for (int i = 0; i < 15; ++i) log.Write(numbered(i));
  std::string first;
  for (int i = 0; i < 10; ++i) first += numbered(i);
  EXPECT_EQ(read(path_), first);
  std::filesystem::remove(path_ + ".1");
  log.Write(numbered(15));
  EXPECT_EQ(read(path_ + ".1"), first);
  EXPECT_EQ(read(path_), numbered(15));
}

// The device's threads write at once: every line stays whole, each
// thread's lines keep their order, and the bound holds throughout.
TEST_F(EngineLogTest, LinesFromManyThreadsStayWhole) {
  constexpr int threads = 4;
  constexpr int perThread = 400;
  constexpr uint64_t limit = 8192;
  EngineLog log(path_, [](std::string_view) { return false; }, limit);
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < perThread; ++i) {
        log.Write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                  std::string(static_cast<size_t>(i % 50), '.') + "\n");
      }
    });
  }
  for (std::thread& w : writers) w.join();
  const std::string all = read(path_ + ".1") + read(path_);
  EXPECT_LE(read(path_).size(), limit / 2);
  EXPECT_LE(read(path_ + ".1").size(), limit / 2);
  const std::regex whole("thread (\\d) line (\\d+) (\\.*)");
  std::vector<int> last(threads, -1);
  size_t at = 0;
  while (at < all.size()) {
    const size_t nl = all.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    const std::string text = all.substr(at, nl - at);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, whole)) << text;
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    EXPECT_EQ(m[3].length(), i % 50);
    EXPECT_GT(i, last[t]);
    last[t] = i;
    at = nl + 1;
  }
  EXPECT_GT(all.size(), limit / 2);
}

}  // namespace
}  // namespace orvane::helper
