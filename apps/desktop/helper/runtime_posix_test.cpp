#include "apps/desktop/helper/runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "apps/desktop/helper/files.h"
#include "testing/manual_clock.h"

namespace orvane::helper {
namespace {

using std::chrono::milliseconds;

// 2026-12-15 13:04:05 UTC; the log shows local time, so the tests pin TZ.
constexpr int64_t fixedWall = 1797339845LL * 1000000000LL;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    clock_.SetUnixNanos(fixedWall);
    char tmpl[] = "/tmp/orvane-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    paths_ = MakeRuntimePaths(dir_, "");
  }
  void TearDown() override {
    ClearQuitRequest();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A sleep that runs the next scripted step instead of waiting; every
  // sleep must be one 200 ms poll.
  Sleeper scriptedSleep(std::vector<std::function<void()>> steps) {
    steps_ = std::move(steps);
    return [this](base::Duration d) {
      EXPECT_EQ(d, milliseconds(200));
      clock_.Advance(d);
      ASSERT_LT(sleeps_, steps_.size()) << "more polls than scripted";
      steps_[sleeps_++]();
    };
  }

  std::string logText() {
    base::Result<std::string> text = ReadFile(paths_.log);
    return text.ok() ? *text : "<no log>";
  }

  void write(const std::string& p, const std::string& data) {
    ASSERT_FALSE(WriteFileOwnerOnly(p, data));
  }

  orvane::testing::ManualClock clock_;
  std::string dir_;
  RuntimePaths paths_;
  std::vector<std::function<void()>> steps_;
  size_t sleeps_ = 0;
};

TEST(MakeRuntimePaths, NamesInTheDirectory) {
  const RuntimePaths here = MakeRuntimePaths(".", "");
  EXPECT_EQ(here.log, "orvane-tunnel.log");
  EXPECT_EQ(here.running, "orvane-tunnel.running");
  EXPECT_EQ(here.ready, "orvane-tunnel.ready");
  EXPECT_EQ(here.stop, "orvane-tunnel.stop");
  EXPECT_EQ(here.quit, "orvane-tunnel.quit");
  EXPECT_EQ(here.undo, "orvane-tunnel.undo");
  EXPECT_EQ(here.engineLog, "orvane-tunnel-engine.log");
  EXPECT_EQ(here.conf, "Orvane.conf");
  const RuntimePaths there = MakeRuntimePaths("/run/o/", "/etc/x.conf");
  EXPECT_EQ(there.quit, "/run/o/orvane-tunnel.quit");
  EXPECT_EQ(there.conf, "/etc/x.conf");
}

TEST_F(RuntimeTest, LogLineFormat) {
  ControllerLog log(clock_);
  ASSERT_FALSE(log.OpenFile(paths_.log));
  log.Print("handshake ok");
  log.Printf("lan gateway %s endpoint %s", "", "192.0.2.1");
  log.Close();
  EXPECT_EQ(logText(),
            "2026/12/15 13:04:05 handshake ok\n"
            "2026/12/15 13:04:05 lan gateway  endpoint 192.0.2.1\n");
  struct stat st {};
  ASSERT_EQ(::stat(paths_.log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A log file that cannot be opened yet is not given up: its lines wait
// (the newest of them, within the bound) and reach it, in order, at the
// first line or the Close after it can be opened.
TEST_F(RuntimeTest, LogLinesWaitForTheFile) {
  const std::string later = dir_ + "/later/orvane-tunnel.log";
  const std::string stamp = "2026/12/15 13:04:05 ";
  struct Case {
    std::string name;
    int lines;
    bool lastAtClose;  // the directory appears only before Close
  };
  const std::vector<Case> cases = {
      {"the next line opens it", 3, false},
      {"Close opens it", 3, true},
      {"beyond the bound", 200, false},
  };
  const std::string filler(999, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ + "/later");
    ControllerLog log(clock_);
    EXPECT_TRUE(log.OpenFile(later));
    const int devNull = ::open("/dev/null", O_WRONLY);
    const int savedStderr = ::dup(STDERR_FILENO);
    ::dup2(devNull, STDERR_FILENO);  // kept lines go there too
    for (int i = 0; i < c.lines; ++i) log.Printf("%03d %s", i, filler);
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);
    ::close(devNull);
    ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/later"));
    if (!c.lastAtClose) log.Print("now");
    log.Close();
    log.Print("after");  // back on standard error
    std::string want;
    const size_t line = stamp.size() + 4 + filler.size() + 1;
    const int kept = std::min(c.lines, static_cast<int>(MaxKeptLogBytes / line));
    for (int i = c.lines - kept; i < c.lines; ++i) {
      want += stamp + base::Sprintf("%03d ", i) + filler + "\n";
    }
    if (!c.lastAtClose) want += stamp + "now\n";
    base::Result<std::string> text = ReadFile(later);
    ASSERT_TRUE(text.ok()) << text.error().Text();
    EXPECT_EQ(*text, want);
  }
}

struct RunCall {
  std::string conf, stop, ready, quit;
};

TEST_F(RuntimeTest, LifecycleFromStartToQuit) {
  write(paths_.quit, "");    // left over: removed at start
  write(paths_.ready, "1");  // left over from a crash
  std::vector<RunCall> calls;
  std::vector<base::Error> results = {base::Error::New("incomplete config"), base::Error()};
  RunOperation run = [&](const std::string& conf, const std::string& stop, const std::string& ready,
                         const std::string& quit) {
    calls.push_back({conf, stop, ready, quit});
    EXPECT_TRUE(fileExists(paths_.running));
    const base::Error result = results.at(calls.size() - 1);
    if (!result) {
      write(ready, "1");  // an up run that a stop marker ended
    }
    return result;
  };
  Sleeper sleep = scriptedSleep({
      // Waiting for the configuration file.
      [&] {
        EXPECT_FALSE(fileExists(paths_.quit));
        EXPECT_FALSE(fileExists(paths_.ready));
        EXPECT_EQ(*ReadFile(paths_.running), "4242");
        EXPECT_TRUE(calls.empty());
      },
      [&] { write(paths_.conf, "A"); },
      // The failed run is not retried while the file stays as it is.
      [&] { EXPECT_EQ(calls.size(), 1u); },
      [&] { EXPECT_EQ(calls.size(), 1u); },
      [&] { write(paths_.conf, "AB"); },  // size changes: a new run at once
      [&] {
        EXPECT_EQ(calls.size(), 2u);
        write(paths_.quit, "");
      },
  });

  // What an earlier process left on the host goes once, before any run,
  // with the log open.
  ControllerLog log(clock_);
  int undos = 0;
  auto undoLeftovers = [&] {
    ++undos;
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(fileExists(paths_.quit));
    EXPECT_FALSE(fileExists(paths_.ready));  // an earlier process's: gone before anything
    EXPECT_EQ(*ReadFile(paths_.running), "4242");
    log.Print("undo left by an earlier run: ip [-4 route del 10.0.0.0/8 dev x metric 1]");
  };
  RunController(paths_, run, log, sleep, 4242, undoLeftovers);

  EXPECT_EQ(undos, 1);
  EXPECT_EQ(sleeps_, 6u);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].conf, dir_ + "/Orvane.conf");
  EXPECT_EQ(calls[0].stop, dir_ + "/orvane-tunnel.stop");
  EXPECT_EQ(calls[0].ready, dir_ + "/orvane-tunnel.ready");
  EXPECT_EQ(calls[0].quit, dir_ + "/orvane-tunnel.quit");
  EXPECT_FALSE(fileExists(paths_.ready));
  EXPECT_FALSE(fileExists(paths_.running));
  EXPECT_TRUE(fileExists(paths_.quit));  // stays for the next start to remove
  // Quit while waiting for a change: no "quit" line.
  EXPECT_EQ(logText(),
            "2026/12/15 13:04:05 undo left by an earlier run: ip [-4 route del 10.0.0.0/8 dev x "
            "metric 1]\n"
            "2026/12/15 13:04:05 tunnel: incomplete config\n");
}

TEST_F(RuntimeTest, QuitAtTheTopOfTheLoopIsLogged) {
  int runs = 0;
  RunOperation run = [&](const std::string&, const std::string&, const std::string&,
                         const std::string&) {
    ++runs;
    return base::Error();
  };
  write(paths_.conf, "A");
  Sleeper sleep = scriptedSleep({
      [&] {
        // A change and a quit together: the loop goes round and sees quit.
        write(paths_.conf, "ABC");
        write(paths_.quit, "");
      },
  });
  ControllerLog log(clock_);
  RunController(paths_, run, log, sleep, 1);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(logText(), "2026/12/15 13:04:05 quit\n");
}

TEST_F(RuntimeTest, QuitRightAfterARunExitsWithoutPolling) {
  write(paths_.conf, "A");
  RunOperation run = [&](const std::string&, const std::string&, const std::string& ready,
                         const std::string& quit) {
    write(ready, "1");
    write(quit, "");
    return base::Error::New("stopped");
  };
  ControllerLog log(clock_);
  RunController(paths_, run, log, scriptedSleep({}), 1);
  EXPECT_EQ(logText(), "2026/12/15 13:04:05 tunnel: stopped\n");
  EXPECT_FALSE(fileExists(paths_.ready));
  EXPECT_FALSE(fileExists(paths_.running));
}

TEST_F(RuntimeTest, RemovedConfigurationIsWaitedForAgain) {
  write(paths_.conf, "A");
  int runs = 0;
  RunOperation run = [&](const std::string&, const std::string&, const std::string&,
                         const std::string&) {
    ++runs;
    return base::Error();
  };
  Sleeper sleep = scriptedSleep({
      [&] { ASSERT_FALSE(RemoveFile(paths_.conf)); },
      [&] { EXPECT_EQ(runs, 1); },  // absent: polling, no run
      [&] { write(paths_.conf, "A"); },
      [&] {
        EXPECT_EQ(runs, 2);
        write(paths_.quit, "");
      },
  });
  ControllerLog log(clock_);
  RunController(paths_, run, log, sleep, 1);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(logText(), "");
}

TEST_F(RuntimeTest, TouchedFileStartsANewRun) {
  write(paths_.conf, "A");
  int runs = 0;
  RunOperation run = [&](const std::string&, const std::string&, const std::string&,
                         const std::string&) {
    ++runs;
    return base::Error::New("handshake timeout");
  };
  Sleeper sleep = scriptedSleep({
      [&] {
        // Same size, new modification time.
        const timespec times[2] = {{0, UTIME_NOW}, {1, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, paths_.conf.c_str(), times, 0), 0);
      },
      [&] { write(paths_.quit, ""); },
  });
  ControllerLog log(clock_);
  RunController(paths_, run, log, sleep, 1);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(logText(),
            "2026/12/15 13:04:05 tunnel: handshake timeout\n"
            "2026/12/15 13:04:05 tunnel: handshake timeout\n");
}

// SIGTERM, SIGINT and SIGHUP end the controller as the quit marker does,
// whichever wait they come in; the handler only sets what the polls read.
TEST_F(RuntimeTest, StopSignalsActAsTheQuitMarker) {
  CatchQuitSignals();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    clock_.SetUnixNanos(fixedWall);
    ClearQuitRequest();
    (void)RemoveFile(paths_.log);
    (void)RemoveFile(paths_.conf);
    int runs = 0;
    RunOperation run = [&](const std::string&, const std::string&, const std::string&,
                           const std::string& quit) {
      ++runs;
      EXPECT_FALSE(quitRequested(quit));
      ::raise(sig);  // during a run: the run sees it as the quit marker
      EXPECT_TRUE(quitRequested(quit));
      return base::Error::New("stopped");
    };
    sleeps_ = 0;
    Sleeper sleep = scriptedSleep({
        [&] { write(paths_.conf, "A"); },
    });
    ControllerLog log(clock_);
    RunController(paths_, run, log, sleep, 1);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(logText(), "2026/12/15 13:04:05 tunnel: stopped\n");
    EXPECT_FALSE(fileExists(paths_.running));
    EXPECT_FALSE(fileExists(paths_.quit));

    // While waiting for the configuration: "quit", as at the top of the loop.
    clock_.SetUnixNanos(fixedWall);
    ClearQuitRequest();
    (void)RemoveFile(paths_.log);
    (void)RemoveFile(paths_.conf);
    sleeps_ = 0;
    sleep = scriptedSleep({
        [&] { ::raise(sig); },
    });
    ControllerLog log2(clock_);
    RunController(paths_, run, log2, sleep, 1);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(logText(), "2026/12/15 13:04:05 quit\n");
  }
}

TEST_F(RuntimeTest, ClaimingTheRuntimeDirectory) {
  paths_ = MakeRuntimePaths(dir_ + "/missing", "");
  EXPECT_EQ(ClaimRuntimeDirectory(paths_).error().Text(),
            "runtime directory " + dir_ + "/missing: No such file or directory");
  write(dir_ + "/file", "");
  paths_ = MakeRuntimePaths(dir_ + "/file", "");
  EXPECT_EQ(ClaimRuntimeDirectory(paths_).error().Text(),
            "runtime directory " + dir_ + "/file: Not a directory");

  // A second helper learns the first one's process id from its running
  // file, and changes nothing there.
  paths_ = MakeRuntimePaths(dir_ + "/", "");
  base::Result<DirectoryLock> first = ClaimRuntimeDirectory(paths_);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  struct Case {
    std::string name;
    std::function<void()> running;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"pid", [&] { write(paths_.running, "4242"); }, "runtime directory in use by process 4242"},
      {"none", [&] { (void)RemoveFile(paths_.running); }, "runtime directory in use by another process"},
      {"not a number", [&] { write(paths_.running, "42\n"); }, "runtime directory in use by another process"},
      {"zero", [&] { write(paths_.running, "0"); }, "runtime directory in use by another process"},
      {"too long", [&] { write(paths_.running, std::string(21, '1')); },
       "runtime directory in use by another process"},
      {"a link", [&] {
         (void)RemoveFile(paths_.running);
         write(dir_ + "/pid", "4242");
         ASSERT_EQ(::symlink((dir_ + "/pid").c_str(), paths_.running.c_str()), 0);
       },
       "runtime directory in use by another process"},
      {"a FIFO", [&] {
         (void)RemoveFile(paths_.running);
         ASSERT_EQ(::mkfifo(paths_.running.c_str(), 0600), 0);
       },
       "runtime directory in use by another process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.running();
    const std::string before = confStamp(paths_.running);
    EXPECT_EQ(ClaimRuntimeDirectory(paths_).error().Text(), c.want);
    EXPECT_EQ(confStamp(paths_.running), before);
  }
  first->Release();
  EXPECT_TRUE(ClaimRuntimeDirectory(paths_).ok());
}

}  // namespace
}  // namespace orvane::helper
