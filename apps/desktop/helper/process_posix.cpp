// POSIX process runner: posix_spawnp with pipes, so no shell ever parses
// our arguments.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "apps/desktop/helper/process.h"
#include "engine/base/posix/unique_fd.h"

extern char** environ;

namespace orvane::helper {
namespace {

class posixRunner final : public ProcessRunner {
 public:
  ProcessResult Run(const std::string& name, const std::vector<std::string>& args,
                    Capture capture) override {
    ProcessResult result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      result.err = base::Errorf("exec: %q: pipe: %s", name, std::strerror(errno));
      return result;
    }
    base::UniqueFd readEnd(pipeFds[0]);
    base::UniqueFd writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
    if (capture == Capture::Combined) {
      posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, name.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Ours closed, the read below ends when the child's copies close.
    writeEnd.Close();
    if (rc != 0) {
      result.err = base::Errorf("exec: %q: %s", name, std::strerror(rc));
      return result;
    }

    char buf[4096];
    while (true) {
      const ssize_t n = ::read(readEnd.Get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      result.output.append(buf, static_cast<size_t>(n));
    }
    readEnd.Close();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        result.err = base::Errorf("wait: %s", std::strerror(errno));
        return result;
      }
    }
    if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) != 0) {
        result.err = base::Errorf("exit status %d", WEXITSTATUS(status));
      }
    } else if (WIFSIGNALED(status)) {
      result.err = base::Errorf("signal: %s", ::strsignal(WTERMSIG(status)));
    }
    return result;
  }

  bool Found(const std::string& name) override {
    if (name.find('/') != std::string::npos) {
      return ::access(name.c_str(), X_OK) == 0;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
      const size_t colon = dirs.find(':');
      std::string dir(dirs.substr(0, colon));
      if (dir.empty()) {
        dir.push_back('.');  // not `dir = "."`: g++ 12 -O2 warns falsely (-Wrestrict) on it
      }
      const std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) {
        return true;
      }
      if (colon == std::string_view::npos) {
        return false;
      }
      dirs.remove_prefix(colon + 1);
    }
  }
};

}  // namespace

std::unique_ptr<ProcessRunner> NewProcessRunner() { return std::make_unique<posixRunner>(); }

}  // namespace orvane::helper
