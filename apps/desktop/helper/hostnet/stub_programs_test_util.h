// Test double for the host tools: stub programs that record their argument
// vectors and print scripted answers, in a fresh directory.
//
// A stub program's relative name may contain '/' (subdirectories are made).
// Plans are given the directory to find their tools in; nothing is put on
// PATH. On POSIX each stub is a shell script. On Windows each stub is a copy
// of testing/tool_stub_windows.cpp's program, found in "tool-stubs" beside
// the test (by file name: netsh.exe, route.exe, powershell.exe), and
// ORVANE_STUB_DIR names the directory.
//
// Each run appends "<argc>\0<program>\0<arg>\0..." to a calls file (NUL
// separated, so arguments with blanks or newlines survive); <program> is the
// file that ran, which TakeCalls shows relative to the directory ("ip",
// "WindowsPowerShell\v1.0\powershell.exe"). Scripted behaviour comes from
// files in the directory:
//   gateway, ifindex, ipaddr  printed for the gateway / interface-index /
//                             `ip` queries
//   fail                      a text; a call whose "name args" contains it
//                             prints "Element not found." (to standard
//                             error, padded with white space) and exits 1
// Not thread-safe; on Windows changes the process environment for the life
// of the object.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "apps/desktop/helper/conf.h"
#include "apps/desktop/helper/files.h"
#include "apps/desktop/helper/hostnet/host_network.h"
#include "apps/desktop/helper/hostnet/undo_record.h"
#include "apps/desktop/helper/process.h"
#include "apps/desktop/helper/runtime.h"
#include "testing/manual_clock.h"
#ifdef _WIN32
#include "engine/base/format.h"
#include "engine/base/windows/system_error.h"
#include "testing/wine_windows.h"
#endif

namespace orvane::helper::testing {

// Local time is UTC for the rest of the process, so log lines are known.
inline void PinUtcTimeZone() {
#ifdef _WIN32
  _putenv_s("TZ", "UTC0");
  _tzset();
#else
  ::setenv("TZ", "UTC", 1);
  ::tzset();
#endif
}

// A new empty directory for one test, UTF-8.
inline std::string MakeTestDir(const std::string& prefix) {
  static int counter = 0;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      (prefix + "-" + std::to_string(ProcessId()) + "-" + std::to_string(++counter));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::u8string text = dir.u8string();
  return std::string(text.begin(), text.end());
}

inline std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

#ifdef _WIN32
// The directory of the running test program.
inline std::filesystem::path TestProgramDir() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::filesystem::path(std::wstring(buf, n)).parent_path();
}
#endif

class StubPrograms {
 public:
  explicit StubPrograms(const std::vector<std::string>& names) {
    dir_ = MakeTestDir("orvane-stubs");
#ifdef _WIN32
    const std::filesystem::path stubs = TestProgramDir() / "tool-stubs";
    for (const std::string& name : names) {
      const std::filesystem::path p = PathOf(JoinPath(dir_, name));
      std::filesystem::create_directories(p.parent_path());
      std::filesystem::copy_file(stubs / p.filename(), p);
    }
    SetEnvironmentVariableW(L"ORVANE_STUB_DIR", PathOf(dir_).wstring().c_str());
#else
    const std::string script =
        "#!/bin/sh\n"
        "d='" +
        dir_ +
        "'\n"
        "n=${0##*/}\n"
        "printf '%s\\0' \"$#\" \"$0\" \"$@\" >> \"$d/calls\"\n"
        "if [ -f \"$d/fail\" ]; then\n"
        "  pat=$(cat \"$d/fail\")\n"
        "  case \"$n $*\" in *\"$pat\"*) printf '\\n  Element not found.\\n\\n' >&2; exit 1;; "
        "esac\n"
        "fi\n"
        "case \"$n $*\" in\n"
        "  *Get-NetRoute*) [ -f \"$d/gateway\" ] && cat \"$d/gateway\";;\n"
        "  *Get-NetAdapter*) [ -f \"$d/ifindex\" ] && cat \"$d/ifindex\";;\n"
        "  'ip -4 route show default') [ -f \"$d/ipaddr\" ] && cat \"$d/ipaddr\";;\n"
        "  'ip -o link show'*) [ -f \"$d/ifindex\" ] && cat \"$d/ifindex\";;\n"
        "esac\n"
        "exit 0\n";
    for (const std::string& name : names) {
      const std::string p = JoinPath(dir_, name);
      std::filesystem::create_directories(PathOf(p).parent_path());
      EXPECT_FALSE(WriteFileOwnerOnly(p, script));
      EXPECT_EQ(::chmod(p.c_str(), 0700), 0);
    }
#endif
  }

  ~StubPrograms() {
#ifdef _WIN32
    SetEnvironmentVariableW(L"ORVANE_STUB_DIR", nullptr);
#endif
    std::error_code ec;
    std::filesystem::remove_all(PathOf(dir_), ec);
  }

  StubPrograms(const StubPrograms&) = delete;
  StubPrograms& operator=(const StubPrograms&) = delete;

  // Writes a scripted answer file ("gateway", "ifindex", "ipaddr", "fail").
  void Answer(const std::string& file, const std::string& text) {
    EXPECT_FALSE(WriteFileOwnerOnly(JoinPath(dir_, file), text));
  }
  // Removes an answer file or a stub program.
  void Remove(const std::string& file) { (void)RemoveFile(JoinPath(dir_, file)); }

  // Every call so far, program first; then forgets them.
  std::vector<std::vector<std::string>> TakeCalls() {
    std::vector<std::vector<std::string>> calls;
    const std::string file = JoinPath(dir_, "calls");
    base::Result<std::string> text = ReadFile(file);
    (void)RemoveFile(file);
    if (!text.ok()) {
      return calls;
    }
    std::vector<std::string> fields;
    std::string field;
    for (char c : *text) {
      if (c == '\0') {
        fields.push_back(field);
        field.clear();
      } else {
        field += c;
      }
    }
    const std::string inDir = dir_ + PathSeparator;
    for (size_t i = 0; i + 1 < fields.size();) {
      const size_t argc = std::stoul(fields[i]);
      std::vector<std::string> call(fields.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                    fields.begin() + static_cast<std::ptrdiff_t>(i + 2 + argc));
      if (call[0].starts_with(inDir)) {
        call[0].erase(0, inDir.size());
      }
      calls.push_back(std::move(call));
      i += 2 + argc;
    }
    return calls;
  }

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

#ifdef _WIN32
// Wine 8 now and then fails to start a process while the machine is
// loaded: CreateProcessW reports ERROR_INTERNAL_ERROR, and the program
// never ran. Under Wine such a start is tried again, up to five times in
// all; a program that ran and failed, and every other error, is returned
// as it is.
class WineStartRetry final : public ProcessRunner {
 public:
  explicit WineStartRetry(std::unique_ptr<ProcessRunner> inner) : inner_(std::move(inner)) {}
  ProcessResult Run(const std::string& name, const std::vector<std::string>& args,
                    Capture capture) override {
    const std::string notStarted =
        base::Sprintf("exec: %q: %s", name, base::SystemErrorText(ERROR_INTERNAL_ERROR));
    ProcessResult r = inner_->Run(name, args, capture);
    for (int tries = 1; tries < 5 && r.err && r.err.Text() == notStarted && orvane::testing::UnderWine();
         tries++) {
      r = inner_->Run(name, args, capture);
    }
    return r;
  }
  bool Found(const std::string& name) override { return inner_->Found(name); }

 private:
  const std::unique_ptr<ProcessRunner> inner_;
};

inline std::unique_ptr<ProcessRunner> NewStubRunner() {
  return std::make_unique<WineStartRetry>(NewProcessRunner());
}
#else
inline std::unique_ptr<ProcessRunner> NewStubRunner() { return NewProcessRunner(); }
#endif

// What a run asks for: the allowed prefixes routed through the adapter, or
// in full-tunnel mode everything, with the prefixes pinned to the LAN.
inline TunnelRoutes SplitTunnel(std::vector<std::string> allowed) { return {std::move(allowed), {}, false}; }
inline TunnelRoutes FullTunnel(std::vector<std::string> pinned = {}) {
  return {{"0.0.0.0/0"}, std::move(pinned), true};
}

// A host network plan of type Plan run against stub programs, with the
// controller log and the undo record in the stub directory and a sample
// configuration. The fixture says how a plan is made over the stub
// directory.
template <class Plan>
class PlanTest : public ::testing::Test {
 protected:
  using Factory = std::function<std::unique_ptr<Plan>(ProcessRunner& runner, ControllerLog& log,
                                                      const std::string& stubDir,
                                                      UndoRecord& record)>;

  PlanTest(const std::vector<std::string>& programs, Factory factory)
      : stubs_(programs), factory_(std::move(factory)) {}

  void SetUp() override {
    logPath_ = JoinPath(stubs_.dir(), "controller.log");
    ASSERT_FALSE(log_.OpenFile(logPath_));
    cfg_.address = "10.8.0.2";
    cfg_.dns = "192.0.2.53";
  }
  void TearDown() override { log_.Close(); }
  std::string logText() {
    base::Result<std::string> text = ReadFile(logPath_);
    return text.ok() ? *text : "";
  }

  // What the record file holds outstanding; empty when there is no file.
  std::vector<UndoCommand> recorded() {
    base::Result<std::string> text = ReadFile(record_->path());
    return text.ok() ? ParseUndoRecord(*text).outstanding : std::vector<UndoCommand>{};
  }

  // The helper was killed and started again: a new record and plan over the
  // same file.
  struct Restarted {
    std::unique_ptr<UndoRecord> record;
    std::unique_ptr<Plan> plan;
  };
  Restarted restart() {
    Restarted r;
    r.record = std::make_unique<UndoRecord>(record_->path(), log_);
    r.plan = factory_(*runner_, log_, stubs_.dir(), *r.record);
    return r;
  }

  StubPrograms stubs_;
  const Factory factory_;
  orvane::testing::ManualClock clock_;
  ControllerLog log_{clock_};
  std::unique_ptr<ProcessRunner> runner_ = NewStubRunner();
  std::unique_ptr<UndoRecord> record_ =
      std::make_unique<UndoRecord>(JoinPath(stubs_.dir(), "orvane-tunnel.undo"), log_);
  std::unique_ptr<Plan> planPtr_ = factory_(*runner_, log_, stubs_.dir(), *record_);
  Plan& plan_ = *planPtr_;
  std::string logPath_;
  parsed cfg_;
};

}  // namespace orvane::helper::testing
