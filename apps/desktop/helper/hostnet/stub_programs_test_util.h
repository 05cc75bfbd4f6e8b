// Test double for the host tools: stub programs put first on PATH that
// record their argument vectors and print scripted answers.
//
// Each stub appends "<argc>\0<name>\0<arg>\0..." to a calls file (NUL
// separated, so arguments with blanks or newlines survive). Scripted
// behaviour comes from files in the stub directory:
//   gateway, ifindex, ipaddr  printed for the gateway / interface-index /
//                             `ip` queries
//   fail                      a text; a call whose "name args" contains it
//                             prints "Element not found." (to standard
//                             error, padded with white space) and exits 1
// Not thread-safe; changes PATH for the life of the object.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "apps/desktop/helper/conf.h"
#include "apps/desktop/helper/files.h"
#include "apps/desktop/helper/process.h"
#include "apps/desktop/helper/runtime.h"
#include "testing/manual_clock.h"

namespace orvane::helper::testing {

class StubPrograms {
 public:
  explicit StubPrograms(const std::vector<std::string>& names) {
    char tmpl[] = "/tmp/orvane-stubs-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp";
      return;
    }
    dir_ = tmpl;
    const std::string script =
        "#!/bin/sh\n"
        "d='" +
        dir_ +
        "'\n"
        "n=${0##*/}\n"
        "printf '%s\\0' \"$#\" \"$n\" \"$@\" >> \"$d/calls\"\n"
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
      const std::string p = dir_ + "/" + name;
      EXPECT_FALSE(WriteFileOwnerOnly(p, script));
      EXPECT_EQ(::chmod(p.c_str(), 0700), 0);
      files_.push_back(p);
    }
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "/usr/bin:/bin";
    ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  }

  ~StubPrograms() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    for (const std::string& f : files_) {
      (void)RemoveFile(f);
    }
    for (const char* f : {"calls", "fail", "gateway", "ifindex", "ipaddr"}) {
      (void)RemoveFile(dir_ + "/" + f);
    }
    ::rmdir(dir_.c_str());
  }

  StubPrograms(const StubPrograms&) = delete;
  StubPrograms& operator=(const StubPrograms&) = delete;

  // Writes a scripted answer file ("gateway", "ifindex", "ipaddr", "fail").
  void Answer(const std::string& file, const std::string& text) {
    EXPECT_FALSE(WriteFileOwnerOnly(dir_ + "/" + file, text));
  }
  void Remove(const std::string& file) { (void)RemoveFile(dir_ + "/" + file); }

  // Every call so far, program name first; then forgets them.
  std::vector<std::vector<std::string>> TakeCalls() {
    std::vector<std::vector<std::string>> calls;
    base::Result<std::string> text = ReadFile(dir_ + "/calls");
    (void)RemoveFile(dir_ + "/calls");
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
    for (size_t i = 0; i < fields.size();) {
      const size_t argc = std::stoul(fields[i]);
      std::vector<std::string> call(fields.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                    fields.begin() + static_cast<std::ptrdiff_t>(i + 2 + argc));
      calls.push_back(std::move(call));
      i += 2 + argc;
    }
    return calls;
  }

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string oldPath_;
  std::vector<std::string> files_;
};

// A host network plan of type Plan run against stub programs, with the
// controller log in the stub directory and a sample configuration.
template <class Plan>
class PlanTest : public ::testing::Test {
 protected:
  explicit PlanTest(const std::vector<std::string>& programs) : stubs_(programs) {}

  void SetUp() override {
    logPath_ = stubs_.dir() + "/controller.log";
    ASSERT_FALSE(log_.OpenFile(logPath_));
    cfg_.address = "10.8.0.2";
    cfg_.dns = "192.0.2.53";
  }
  void TearDown() override {
    log_.Close();
    (void)RemoveFile(logPath_);
  }
  std::string logText() {
    base::Result<std::string> text = ReadFile(logPath_);
    return text.ok() ? *text : "";
  }

  StubPrograms stubs_;
  orvane::testing::ManualClock clock_;
  ControllerLog log_{clock_};
  std::unique_ptr<ProcessRunner> runner_ = NewProcessRunner();
  Plan plan_{*runner_, log_};
  std::string logPath_;
  parsed cfg_;
};

}  // namespace orvane::helper::testing
