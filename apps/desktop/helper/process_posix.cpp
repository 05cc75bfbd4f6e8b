// POSIX process runner: posix_spawn with pipes, so no shell ever parses
// our arguments, no search path picks the program and nothing of the
// helper's environment reaches it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include "apps/desktop/helper/process.h"
#include "engine/base/posix/unique_fd.h"

namespace orvane::helper {
namespace {

// Run works as spawn, drain, wait: output is read from one pipe until end of file, and only then
// is the child reaped, so what it printed and its exit status come back together.
class posixRunner final : public ProcessRunner {
 public:
  ProcessResult Run(const std::string& name, const std::vector<std::string>& args,
                    Capture capture) override {
    ProcessResult result;
    // Checked before any pipe or spawn, so a relative name never reaches posix_spawn, which would
    // resolve it against the working directory.
    if (!name.starts_with('/')) {
      result.err = base::Errorf("exec: %q: not an absolute path", name);
      return result;
    }
    int pipeFds[2];
    // O_CLOEXEC keeps both ends out of other programs this helper starts; the child still gets the
    // write end, because dup2 onto descriptors 1 and 2 makes copies without that flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      result.err = base::Errorf("exec: %q: pipe: %s", name, std::strerror(errno));
      return result;
    }
    base::UniqueFd readEnd(pipeFds[0]);
    base::UniqueFd writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a child that reads input sees end of file at once instead of
    // blocking.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
    if (capture == Capture::Combined) {
      posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }

    // argv is the full path as argv[0], then the arguments as given, then the null terminator; the
    // const_casts fit posix_spawn's char* const[] parameter.
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    // envp holds only ChildEnvironment's entries, so nothing from the helper's own environment is
    // passed on.
    std::vector<char*> envp;
    for (const char* var : ChildEnvironment) envp.push_back(const_cast<char*>(var));
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn returns the error number itself rather than setting errno, so rc is what
    // strerror gets below.
    const int rc = ::posix_spawn(&pid, name.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Ours closed, the read below ends when the child's copies close.
    writeEnd.Close();
    if (rc != 0) {
      result.err = base::Errorf("exec: %q: %s", name, std::strerror(rc));
      return result;
    }

    // Reads until end of file. EINTR retries, while any other read error also ends the loop and
    // keeps what was read so far.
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
    // Retried on EINTR; reaping happens only after the pipe is drained, so a child that writes a
    // lot never waits on a full pipe.
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        result.err = base::Errorf("wait: %s", std::strerror(errno));
        return result;
      }
    }
    // A normal exit with status 0 leaves err empty, a non-zero status gives for example "exit
    // status 3", and death by a signal names the signal.
    if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) != 0) {
        result.err = base::Errorf("exit status %d", WEXITSTATUS(status));
      }
    } else if (WIFSIGNALED(status)) {
      result.err = base::Errorf("signal: %s", ::strsignal(WTERMSIG(status)));
    }
    return result;
  }

  // Applies the same absolute-path rule as Run, then requires a regular file the caller may
  // execute, so directories and missing paths give false.
  bool Found(const std::string& name) override {
    struct stat st {};
    return name.starts_with('/') && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(name.c_str(), X_OK) == 0;
  }
};

}  // namespace

std::unique_ptr<ProcessRunner> NewProcessRunner() { return std::make_unique<posixRunner>(); }

}  // namespace orvane::helper
