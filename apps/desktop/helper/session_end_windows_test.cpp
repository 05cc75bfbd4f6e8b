#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "apps/desktop/helper/files.h"
#include "apps/desktop/helper/process.h"
#include "apps/desktop/helper/runtime.h"
#include "apps/desktop/helper/session_end_windows.h"
#include "engine/base/notification.h"
#include "engine/base/windows/utf16.h"
#include "testing/manual_clock.h"

namespace orvane::helper {
namespace {

constexpr char noWindow[] =
    "no window: under Wine without a display the prefix needs the null display driver "
    "(HKCU\\Software\\Wine\\Drivers Graphics=null, which scripts/setup sets)";

class SessionEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path p =
        std::filesystem::temp_directory_path() /
        (L"orvane-session-end-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(++counter_));
    std::filesystem::remove_all(p);
    ASSERT_TRUE(std::filesystem::create_directories(p));
    paths_ = MakeRuntimePaths(base::WideToUtf8(p.wstring()), "");
    ASSERT_FALSE(WriteFileOwnerOnly(paths_.conf, "[Interface]\n"));
  }
  void TearDown() override {
    ClearQuitRequest();
    std::filesystem::remove_all(base::Utf8ToWide(paths_.dir));
  }

  // What Windows does at log-off, from another process
  // (testing/end_session_windows.cpp's program, copied beside this test); it
  // returns once this process's window has handled both messages.
  ProcessResult endSession(bool sessionEnds) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::string program = base::WideToUtf8(
        (std::filesystem::path(std::wstring(self, n)).parent_path() / "end_session.exe").wstring());
    std::vector<std::string> args = {std::to_string(GetCurrentProcessId()),
                                     base::WideToUtf8(SessionEndWindowClass)};
    if (!sessionEnds) args.push_back("cancel");
    return NewProcessRunner()->Run(program, args, Capture::Stdout);
  }

  static inline int counter_ = 0;
  RuntimePaths paths_;
};

// Log-off while a tunnel is up: the run sees a quit, and Windows is let go
// only once the controller has cleaned up.
TEST_F(SessionEndTest, EndsTheControllerAsTheQuitMarkerDoes) {
  SessionEndWatch watch;
  ASSERT_TRUE(watch.Watching()) << noWindow;
  orvane::testing::ManualClock clock;
  ControllerLog log(clock);
  base::Notification up;
  std::atomic<bool> undone{false};
  const RunOperation run = [&](const std::string&, const std::string& stop, const std::string& ready,
                               const std::string& quit) {
    EXPECT_FALSE(WriteFileOwnerOnly(ready, "1"));
    log.Print("tunnel up");
    up.Notify();
    while (!fileExists(stop) && !quitRequested(quit)) {
      base::SystemClock::Get().SleepFor(SupervisePollInterval);
    }
    log.Print("stop");
    undone = true;
    (void)RemoveFile(ready);
    return base::Error();
  };
  std::thread controller([&] {
    RunController(paths_, run, log, [](base::Duration) { ADD_FAILURE() << "a poll"; }, 7);
    watch.ControllerFinished();
  });
  up.WaitForNotification();
  EXPECT_TRUE(fileExists(paths_.running));

  const ProcessResult sent = endSession(true);
  EXPECT_FALSE(sent.err) << sent.err.Text();
  EXPECT_EQ(sent.output, "query 1\nended\n");
  EXPECT_TRUE(undone);
  EXPECT_FALSE(fileExists(paths_.ready));
  EXPECT_FALSE(fileExists(paths_.running));
  controller.join();
  // As a quit marker's end: no "quit" line when a run saw it.
  const std::string text = *ReadFile(paths_.log);
  const std::string stamp = text.substr(0, 20);
  EXPECT_EQ(text, stamp + "tunnel up\n" + stamp + "stop\n");
}

// Another program refused the end: the helper goes on.
TEST_F(SessionEndTest, ASessionThatGoesOnChangesNothing) {
  SessionEndWatch watch;
  ASSERT_TRUE(watch.Watching()) << noWindow;
  const ProcessResult sent = endSession(false);
  EXPECT_FALSE(sent.err) << sent.err.Text();
  EXPECT_EQ(sent.output, "query 1\nended\n");
  EXPECT_FALSE(quitRequested(paths_.quit));
}

// A controller that never finishes holds the end only as long as allowed.
TEST_F(SessionEndTest, TheWaitForTheCleanupIsBounded) {
  SessionEndWatch watch(std::chrono::milliseconds(100));
  ASSERT_TRUE(watch.Watching()) << noWindow;
  const ProcessResult sent = endSession(true);
  EXPECT_FALSE(sent.err) << sent.err.Text();
  EXPECT_EQ(sent.output, "query 1\nended\n");
  EXPECT_TRUE(quitRequested(paths_.quit));
}

}  // namespace
}  // namespace orvane::helper
