/*
 * Drives waitHandshake with a scripted reader, a manual clock and a sleeper that advances that
 * clock, so each test runs without real waiting and can count reads and elapsed time. The fixture
 * makes a temporary directory for the marker files and the log, and removes them afterward.
 * onSleep_ lets a test act between polls.
 */
#include "apps/desktop/helper/handshake_wait.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "apps/desktop/helper/files.h"
#include "testing/manual_clock.h"

namespace orvane::helper {
namespace {

using std::chrono::milliseconds;

class HandshakeWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    clock_.SetUnixNanos(1797339845LL * 1000000000LL);
    char tmpl[] = "/tmp/orvane-hs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    stop_ = dir_ + "/orvane-tunnel.stop";
    quit_ = dir_ + "/orvane-tunnel.quit";
    ASSERT_FALSE(log_.OpenFile(dir_ + "/log"));
  }
  void TearDown() override {
    log_.Close();
    for (const std::string& p : {stop_, quit_, dir_ + "/log"}) {
      (void)RemoveFile(p);
    }
    ::rmdir(dir_.c_str());
  }

  // Answers the polls in order, repeating the last answer.
  base::Error wait(std::vector<std::string> answers) {
    ConfigReader read = [this, answers]() -> base::Result<std::string> {
      // polls_ counts each read; once it reaches the last index, the last answer repeats for every
      // later read.
      const std::string& a = answers.at(std::min(polls_++, answers.size() - 1));
      if (a == "fail") {
        return base::Error::New("IPC error -5: closed");
      }
      return a;
    };
    Sleeper sleep = [this](base::Duration d) {
      EXPECT_EQ(d, milliseconds(400));
      // The code under test measures time only through clock_, so advancing it here is what lets
      // the deadline loop end.
      clock_.Advance(d);
      if (onSleep_) {
        onSleep_();
      }
    };
    return waitHandshake(read, stop_, quit_, clock_, sleep, log_);
  }

  std::string logText() { return ReadFile(dir_ + "/log").ok() ? *ReadFile(dir_ + "/log") : ""; }

  orvane::testing::ManualClock clock_;
  ControllerLog log_{clock_};
  std::string dir_, stop_, quit_;
  size_t polls_ = 0;
  std::function<void()> onSleep_;
};

TEST_F(HandshakeWaitTest, FirstPositiveHandshakeEndsTheWait) {
  const base::Duration start = clock_.Now();
  EXPECT_FALSE(wait({"public_key=ab\nlast_handshake_time_sec=0\n", "fail",
                     "last_handshake_time_sec=x\nlast_handshake_time_sec=-4\n"
                     "last_handshake_time_sec=99999999999999999999\n",
                     "public_key=ab\nlast_handshake_time_sec=0\npublic_key=cd\n"
                     "last_handshake_time_sec=1700000000\n"}));
  // The first three answers hold no positive value: zero, a failed read, then an unparsable, a
  // negative and an overflowing value. Three 400 ms sleeps pass before the fourth read, which
  // gives 1200 ms.
  EXPECT_EQ(polls_, 4u);
  EXPECT_EQ(clock_.Now() - start, milliseconds(1200));
  EXPECT_EQ(logText(), "2026/12/15 13:04:06 handshake ok\n");  // 1.2 s later
}

TEST_F(HandshakeWaitTest, ImmediateWhenAlreadyUp) {
  EXPECT_FALSE(wait({"last_handshake_time_sec=+3"}));
  EXPECT_EQ(polls_, 1u);
}

TEST_F(HandshakeWaitTest, TimesOutAfterFifteenSeconds) {
  const base::Duration start = clock_.Now();
  EXPECT_EQ(wait({"last_handshake_time_sec=0\n"}).Text(), "handshake timeout");
  // Polls at 0, 0.4, ..., 14.8 s.
  EXPECT_EQ(polls_, 38u);
  EXPECT_GE(clock_.Now() - start, std::chrono::seconds(15));
  EXPECT_EQ(logText(), "");
}

TEST_F(HandshakeWaitTest, MarkersStopTheWait) {
  for (const std::string* marker : {&stop_, &quit_}) {
    polls_ = 0;
    onSleep_ = [&, marker] {
      // The marker appears during the second sleep, so the next iteration sees it before a third
      // read and polls_ stays at 2.
      if (polls_ == 2) {
        ASSERT_FALSE(WriteFileOwnerOnly(*marker, ""));
      }
    };
    EXPECT_EQ(wait({"last_handshake_time_sec=0\n"}).Text(), "stopped");
    EXPECT_EQ(polls_, 2u);
    ASSERT_FALSE(RemoveFile(*marker));
  }
}

}  // namespace
}  // namespace orvane::helper
