/*
 * Tests the POSIX runner against real programs. For each test, SetUp creates a temporary directory
 * holding a small shell script that writes to both streams and exits with a chosen status, and
 * TearDown removes them. Together with /usr/bin/printf and /usr/bin/env, the tests show that
 * arguments pass unparsed, capture modes split the streams, failures become errors, only absolute
 * paths run, and children get the fixed environment.
 */
#include "apps/desktop/helper/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "apps/desktop/helper/files.h"

namespace orvane::helper {
namespace {

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so afterwards tmpl holds the created directory's name.
    char tmpl[] = "/tmp/orvane-process-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Prints to both streams, then exits with the status in its first argument.
    script_ = dir_ + "/both";
    ASSERT_FALSE(WriteFileOwnerOnly(script_,
                                    "#!/bin/sh\n"
                                    "echo out1\n"
                                    "echo err1 >&2\n"
                                    "echo out2\n"
                                    "exit \"$1\"\n"));
    // The script must be executable for posix_spawn to start it; 0700 limits that to the owner.
    ASSERT_EQ(::chmod(script_.c_str(), 0700), 0);
  }
  void TearDown() override {
    (void)RemoveFile(script_);
    ::rmdir(dir_.c_str());
  }
  std::unique_ptr<ProcessRunner> runner_ = NewProcessRunner();
  std::string dir_;
  std::string script_;
};

TEST_F(ProcessTest, ArgumentsReachTheProgramUntouched) {
  // No shell sees these: quotes, blanks, "$" and ";" arrive as written.
  const std::vector<std::string> args = {"%s|", "a b", "'q'", "$HOME", "x;y", "", "\"z\""};
  // printf reuses its format for each remaining argument, so "%s|" prints every argument followed
  // by a bar, and the empty argument shows as the doubled "||".
  const ProcessResult r = runner_->Run("/usr/bin/printf", args, Capture::Stdout);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output, "a b|'q'|$HOME|x;y||\"z\"|");
}

TEST_F(ProcessTest, CaptureModes) {
  ProcessResult r = runner_->Run(script_, {"0"}, Capture::Combined);
  ASSERT_FALSE(r.err);
  // In combined mode both streams share one pipe, so lines arrive in the order the script wrote
  // them.
  EXPECT_EQ(r.output, "out1\nerr1\nout2\n");
  r = runner_->Run(script_, {"0"}, Capture::Stdout);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.output, "out1\nout2\n");
}

TEST_F(ProcessTest, FailuresAreErrors) {
  // A non-zero exit still returns everything the child printed before exiting.
  ProcessResult r = runner_->Run(script_, {"3"}, Capture::Combined);
  EXPECT_EQ(r.err.Text(), "exit status 3");
  EXPECT_EQ(r.output, "out1\nerr1\nout2\n");
  // A missing program fails at spawn, and the error quotes the path via %q.
  r = runner_->Run("/orvane-no-such-program", {}, Capture::Combined);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("\"/orvane-no-such-program\""), std::string::npos) << r.err.Text();
  // A successful run after the failures shows that the runner keeps no state from an earlier
  // failed run.
  r = runner_->Run(script_, {"0"}, Capture::Stdout);
  EXPECT_FALSE(r.err);
}

// Nothing is searched: a program is named by its absolute path or not run,
// whatever PATH says.
TEST_F(ProcessTest, OnlyAbsolutePathsRun) {
  // PATH is pointed at the script's directory, so any search would find "both"; it is restored
  // right after the run, before the checks.
  const std::string savedPath = std::getenv("PATH");
  ::setenv("PATH", dir_.c_str(), 1);
  EXPECT_FALSE(runner_->Found("both"));
  EXPECT_FALSE(runner_->Found("sh"));
  const ProcessResult r = runner_->Run("both", {"0"}, Capture::Combined);
  ::setenv("PATH", savedPath.c_str(), 1);
  EXPECT_EQ(r.err.Text(), "exec: \"both\": not an absolute path");
  EXPECT_EQ(r.output, "");
  EXPECT_TRUE(runner_->Found(script_));
  EXPECT_TRUE(runner_->Found("/bin/sh"));
  // A directory fails the regular-file check even though its mode carries execute bits.
  EXPECT_FALSE(runner_->Found(dir_));  // a directory
  EXPECT_FALSE(runner_->Found(dir_ + "/missing"));
}

// The child sees the fixed environment, none of the helper's.
TEST_F(ProcessTest, ChildrenGetAFixedEnvironment) {
  ::setenv("ORVANE_PLANTED", "1", 1);
  ::setenv("LD_PRELOAD", "/nonexistent/planted.so", 1);
  // LD_PRELOAD and a marker variable are set first; env prints its whole environment, so any leak
  // would show up as an extra line.
  const ProcessResult r = runner_->Run("/usr/bin/env", {}, Capture::Combined);
  ::unsetenv("ORVANE_PLANTED");
  ::unsetenv("LD_PRELOAD");
  ASSERT_FALSE(r.err) << r.err.Text() << r.output;
  std::string want;
  // The expected output is each ChildEnvironment entry on its own line, in order.
  for (const char* var : ChildEnvironment) want += std::string(var) + "\n";
  EXPECT_EQ(r.output, want);
}

}  // namespace
}  // namespace orvane::helper
