/*
 * Tests the Windows runner against argv_echo.exe, a program found next to this test binary. It
 * takes directives before a "--" and echoes each later argument followed by a NUL byte. echo()
 * adds the directives and the separator. Each test can then drive output, error output, exit
 * status or a handle check in the child, while checking that arguments survive being joined into
 * one command line and split again.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/desktop/helper/process.h"
#include "engine/base/windows/unique_win_handle.h"
#include "engine/base/windows/utf16.h"

namespace orvane::helper {
namespace {

// testing/argv_echo_windows.cpp's program, copied beside this test.
std::string argvEcho() {
  // GetModuleFileNameW gives this test binary's own path, and n is the count of characters
  // written, so the wstring ends exactly there.
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  const std::filesystem::path p =
      std::filesystem::path(std::wstring(buf, n)).parent_path() / "argv_echo.exe";
  return base::WideToUtf8(p.wstring());
}

// Builds the expected echo output: each argument followed by a NUL byte, so boundaries stay
// visible and an empty argument still shows; for example {"a", ""} gives "a\0\0".
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

class ProcessTest : public ::testing::Test {
 protected:
  ProcessResult echo(std::vector<std::string> directives, const std::vector<std::string>& args,
                     Capture capture = Capture::Stdout) {
    // The "--" separates the echo program's own directives from the arguments it prints back.
    directives.push_back("--");
    directives.insert(directives.end(), args.begin(), args.end());
    return runner_->Run(program_, directives, capture);
  }

  std::unique_ptr<ProcessRunner> runner_ = NewProcessRunner();
  const std::string program_ = argvEcho();
};

TEST_F(ProcessTest, ArgumentsRoundTripThroughTheCommandLine) {
  // Each case targets a quoting rule of the Windows command line: empty arguments, blanks and
  // tabs, embedded quotes, runs of backslashes before a quote or at the end, characters special to
  // cmd or PowerShell, and a multi-line PowerShell expression.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"", "", ""},
      {"plain", "a b", "a\tb", " ", "\t"},
      {"\"", "\"\"", "say \"hi\"", "a\"b c"},
      {"\\", "\\\\", "a\\", "a b\\", "a b\\\\", "C:\\Program Files\\", "\\\\server\\share"},
      {"a\\\"b", "a\\\\\"b", "\\\"", "x \\\" y", "end\\\\\\"},
      {"%PATH%", "^&|<>", "$HOME", "'q'", "x;y", "-Command", "--"},
      {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xbc\xd0\xb8\xd1\x80",
       "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x94\x92"},
      {"(\n\t\tGet-NetRoute -DestinationPrefix '0.0.0.0/0' |\n\t).NextHop"},
  };
  for (const std::vector<std::string>& args : cases) {
    const ProcessResult r = echo({}, args);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.output, joined(args)) << ::testing::PrintToString(args);
  }
}

TEST_F(ProcessTest, CaptureModes) {
  // Directives run in order, so the combined output interleaves the two streams as they were
  // written.
  const std::vector<std::string> script = {"-out", "out1\n", "-err", "err1\n", "-out", "out2\n"};
  ProcessResult r = echo(script, {}, Capture::Combined);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output, "out1\nerr1\nout2\n");
  r = echo(script, {}, Capture::Stdout);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output, "out1\nout2\n");
}

TEST_F(ProcessTest, LargeOutputIsReadToTheEnd) {
  // Far more than a pipe buffer on both streams.
  ProcessResult r = echo({"-bulk", "40000"}, {}, Capture::Combined);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output.size(), 40000u * 64);
  r = echo({"-bulk", "40000"}, {}, Capture::Stdout);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output.size(), 20000u * 64);
}

TEST_F(ProcessTest, FailuresAreErrors) {
  ProcessResult r = echo({"-out", "partial", "-exit", "3"}, {});
  EXPECT_EQ(r.err.Text(), "exit status 3");
  EXPECT_EQ(r.output, "partial");
  // This value exceeds the range of a signed int, and the text must still show the full unsigned
  // exit code.
  r = echo({"-exit", "3221225477"}, {});  // as a crash reports it
  EXPECT_EQ(r.err.Text(), "exit status 3221225477");

  // A path beside the echo program that does not exist. It is absolute, so it passes the path
  // check and fails in CreateProcessW, and the error still starts with the quoted name.
  const std::string missing = program_.substr(0, program_.rfind('\\') + 1) + "orvane-absent.exe";
  r = runner_->Run(missing, {}, Capture::Combined);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text().rfind("exec: \"", 0), 0u) << r.err.Text();
}

TEST_F(ProcessTest, NothingIsSearchedFor) {
  // Even a program in the current directory is not run by its bare name.
  const std::filesystem::path before = std::filesystem::current_path();
  // The current directory becomes the echo program's folder, where a lookup by bare name would
  // succeed; it is restored before the expectations run.
  std::filesystem::current_path(std::filesystem::path(base::Utf8ToWide(program_)).parent_path());
  const ProcessResult r = runner_->Run("argv_echo.exe", {"--", "x"}, Capture::Stdout);
  const bool found = runner_->Found("argv_echo.exe");
  std::filesystem::current_path(before);
  EXPECT_EQ(r.err.Text(), "exec: \"argv_echo.exe\": not an absolute path");
  EXPECT_EQ(r.output, "");
  EXPECT_FALSE(found);
  EXPECT_TRUE(runner_->Found(program_));
  // The parent folder exists but is a directory, which Found rejects.
  EXPECT_FALSE(runner_->Found(program_.substr(0, program_.rfind('\\'))));  // a directory
}

TEST_F(ProcessTest, OnlyThePipeAndNulAreInherited) {
  // The event is made inheritable, so only the runner's explicit handle list can keep it from the
  // child.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const base::UniqueWinHandle event(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.Valid());
  // The handle's numeric value is passed as text; the child can use that value only if it
  // inherited this exact handle.
  const std::string value = std::to_string(reinterpret_cast<intptr_t>(event.Get()));
  // The child sets the event if it has it; ours stays unset.
  const ProcessResult r = echo({"-signal", value}, {});
  ASSERT_FALSE(r.err) << r.err.Text();
  // A zero-timeout wait returning WAIT_TIMEOUT means the event is still unset, so the child never
  // held it.
  EXPECT_EQ(WaitForSingleObject(event.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

}  // namespace
}  // namespace orvane::helper
