// orvane-engine: one tunnel device as a standalone daemon. Creates the TUN
// interface, serves the configuration protocol on
// /var/run/wireguard/INTERFACE.sock and runs until SIGINT or SIGTERM, until
// the interface is deleted or until the socket file is removed.
//
// As tools of the userspace convention expect, it detaches unless told to
// stay in the foreground: the command returns 0 once the interface exists
// and the socket answers (the daemon goes on), or a non-zero status with the
// error when the start fails. Linux only.
#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/engine/uapi_server.h"
#include "engine/base/format.h"
#include "engine/base/logger.h"
#include "engine/base/notification.h"
#include "engine/base/posix/unique_fd.h"
#include "engine/base/waker.h"
#include "engine/conn/default_bind.h"
#include "engine/crypto/crypto.h"
#include "engine/crypto/secret_text.h"
#include "engine/device/device.h"
#include "engine/tun/linux/tun_linux.h"

namespace {

using namespace orvane;

constexpr std::string_view usage =
    "Usage: orvane-engine [-f|--foreground] [-v] [-config FILE] [-log FILE] INTERFACE\n"
    "\n"
    "Creates the TUN interface INTERFACE and serves its configuration on\n"
    "/var/run/wireguard/INTERFACE.sock until SIGINT or SIGTERM, until the\n"
    "interface is deleted or until the socket file is removed. Without -f it\n"
    "detaches and returns once the interface exists and the socket answers.\n"
    "\n"
    "  -f, --foreground  stay in the foreground, log to standard output\n"
    "  -v, --verbose     verbose engine log (errors are always logged)\n"
    "  -config FILE      apply the configuration text in FILE once at start\n"
    "  -log FILE         append the log to FILE (created owner-only); without\n"
    "                    it a detached engine logs to the system log\n";

struct options {
  std::string iface;
  std::string config;
  std::string logFile;
  bool verbose = false;
  bool foreground = false;
};

// nullopt after printing why.
std::optional<options> parseArgs(const std::vector<std::string_view>& args) {
  options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "-f" || a == "--foreground") {
      o.foreground = true;
    } else if (a == "-v" || a == "--verbose") {
      o.verbose = true;
    } else if (a == "-config" || a == "--config" || a == "-log" || a == "--log") {
      if (i + 1 == args.size()) {
        std::fprintf(stderr, "orvane-engine: %s needs a file\n%s", std::string(a).c_str(), usage.data());
        return std::nullopt;
      }
      (a == "-log" || a == "--log" ? o.logFile : o.config) = args[++i];
    } else if (a == "-h" || a == "--help") {
      std::fputs(usage.data(), stdout);
      return std::nullopt;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "orvane-engine: unknown option %s\n%s", std::string(a).c_str(), usage.data());
      return std::nullopt;
    } else if (o.iface.empty()) {
      o.iface = a;
    } else {
      std::fprintf(stderr, "orvane-engine: more than one interface given\n%s", usage.data());
      return std::nullopt;
    }
  }
  if (o.iface.empty()) {
    std::fputs(usage.data(), stderr);
    return std::nullopt;
  }
  return o;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The whole file, read without stream buffers: it carries keys. None when it
// cannot be read.
std::optional<crypto::SecretText> readSecretFile(const std::string& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  crypto::SecretText text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n > 0) {
      text += std::string_view(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    crypto::SecureZero(chunk, sizeof chunk);
    if (n < 0) return std::nullopt;
    return text;
  }
}

// How the start is reported: in the foreground by the log alone; detached,
// also to the parent, which waits on a pipe for "ok" or the error text.
class startup {
 public:
  explicit startup(base::UniqueFd report) : report_(std::move(report)) {}

  // The start failed: `why` goes to the log and to the waiting parent.
  int Failed(const base::Logger& log, const std::string& why) {
    log.Errorf("%s", why);
    send(why);
    return 1;
  }
  void Ready() { send("ok"); }

 private:
  void send(std::string_view text) {
    if (!report_.Valid()) return;
    writeAll(report_.Get(), text);
    report_ = base::UniqueFd();
  }

  base::UniqueFd report_;
};

int run(const options& o, int signalFd, const base::Logger& log, startup& start) {
  log.Verbosef("Starting orvane-engine on %s", o.iface);

  auto created = tun::CreateTUN(o.iface, tun::DefaultMTU);
  if (!created.ok()) return start.Failed(log, base::Sprintf("Failed to create TUN device: %v", created.error()));
  std::shared_ptr<tun::Device> tunDevice = std::move(*created);
  auto name = tunDevice->Name();
  const std::string iface = name.ok() ? *name : o.iface;

  std::unique_ptr<device::Device> dev =
      device::NewDevice(tunDevice, std::shared_ptr<conn::Bind>(conn::NewWinRingBind()), log);
  log.Verbosef("Device started");

  if (!o.config.empty()) {
    std::optional<crypto::SecretText> text = readSecretFile(o.config);
    if (!text) {
      dev->Close();
      return start.Failed(log, base::Sprintf("Failed to open configuration file %s", o.config));
    }
    // The device has logged the details.
    if (base::Error err = dev->IpcSet(text->View())) {
      dev->Close();
      return start.Failed(log, base::Sprintf("Failed to apply configuration file %s: %v", o.config, err));
    }
  }

  auto listening = engine::UapiServer::Listen(engine::SocketPath(iface), *dev, log, {});
  if (!listening.ok()) {
    dev->Close();
    return start.Failed(log, base::Sprintf("Failed to listen on UAPI socket: %v", listening.error()));
  }
  std::unique_ptr<engine::UapiServer> server = std::move(*listening);
  log.Verbosef("UAPI listener started");

  int wakeErr = 0;
  const base::Waker waker = base::Waker::Create(wakeErr);
  if (!waker.Valid()) {
    server->Close();
    dev->Close();
    return start.Failed(log, base::Sprintf("Failed to create wake pipe: %d", wakeErr));
  }
  start.Ready();
  {
    base::Notification::Listener onClosed(dev->Closed(), [&waker] { waker.Wake(); });
    base::Notification::Listener onRemoved(server->Removed(), [&waker] { waker.Wake(); });
    if (dev->Closed().HasBeenNotified() || server->Removed().HasBeenNotified()) waker.Wake();

    std::array<base::Watch, 1> signal{{{signalFd, base::Interest::Read}}};
    // A signal is reported even when a notification came with it; a failed
    // wait reads as a notification.
    (void)waker.WaitAny(signal);
    if (signal[0].ready) {
      signalfd_siginfo si{};
      if (::read(signalFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        log.Verbosef("Received signal %s", ::strsignal(static_cast<int>(si.ssi_signo)));
      }
    } else if (dev->Closed().HasBeenNotified()) {
      log.Verbosef("Interface %s is gone", iface);
    } else {
      log.Verbosef("UAPI socket %s was removed", server->Path());
    }
  }
  log.Verbosef("Shutting down");
  server->Close();
  dev->Close();
  return 0;
}

// Forks. The parent waits for the child's report and returns the exit
// status the command ends with; the child returns none, with `report` the
// pipe it reports on, in a session of its own and with standard input and
// output on /dev/null.
std::optional<int> detach(base::UniqueFd& report) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("orvane-engine: pipe");
    return 1;
  }
  base::UniqueFd readEnd(fds[0]);
  base::UniqueFd writeEnd(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("orvane-engine: fork");
    return 1;
  }
  if (pid > 0) {
    writeEnd = base::UniqueFd();
    std::string text;
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(readEnd.Get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    if (text == "ok") return 0;
    // The child reported a failure and ends, or died: reap it.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (text.empty()) text = "the daemon ended before it was ready";
    std::fprintf(stderr, "orvane-engine: %s\n", text.c_str());
    return 1;
  }
  readEnd = base::UniqueFd();
  (void)::setsid();
  if (const base::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC)); null.Valid()) {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) (void)::dup2(null.Get(), fd);
  }
  // Holds no directory (and no mount) busy.
  (void)::chdir("/");
  report = std::move(writeEnd);
  return std::nullopt;
}

// Standard output in the foreground, else the system log; the file of -log
// in either case when given.
base::Logger newLogger(const options& o, int logFd) {
  const int level = o.verbose ? base::LogLevelVerbose : base::LogLevelError;
  if (logFd >= 0) {
    return base::NewLoggerTo(level, "orvane: ", [logFd](std::string_view line) { writeAll(logFd, line); });
  }
  if (o.foreground) return base::NewLogger(level, "orvane: ");
  ::openlog("orvane-engine", LOG_PID, LOG_DAEMON);
  const auto to = [](int priority) -> base::Logger::Sink {
    return [priority](std::string_view m) { ::syslog(priority, "%.*s", static_cast<int>(m.size()), m.data()); };
  };
  return base::Logger(level >= base::LogLevelVerbose ? to(LOG_DEBUG) : nullptr, to(LOG_ERR));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::optional<options> o = parseArgs(args);
  if (!o) {
    for (const auto a : args) {
      if (a == "-h" || a == "--help") return 0;
    }
    return 2;
  }

  // Named before a detached engine leaves the working directory.
  std::error_code ec;
  if (!o->config.empty()) o->config = std::filesystem::absolute(o->config, ec).string();
  base::UniqueFd logFile;
  if (!o->logFile.empty()) {
    logFile = base::UniqueFd(
        ::open(o->logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!logFile.Valid()) {
      std::fprintf(stderr, "orvane-engine: cannot open log file %s: %s\n", o->logFile.c_str(), std::strerror(errno));
      return 1;
    }
  }

  // Forked before any thread exists.
  base::UniqueFd report;
  if (!o->foreground) {
    if (const std::optional<int> parentStatus = detach(report)) return *parentStatus;
  }
  startup start(std::move(report));
  const base::Logger log = newLogger(*o, logFile.Get());

  // Blocked before any thread exists, so that every thread inherits the mask
  // and the signals arrive only through the signalfd.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  if (::pthread_sigmask(SIG_BLOCK, &mask, nullptr) != 0) return start.Failed(log, "cannot block signals");
  // A reader of our log that goes away must not kill the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  const base::UniqueFd signalFd(::signalfd(-1, &mask, SFD_CLOEXEC));
  if (!signalFd.Valid()) return start.Failed(log, base::Sprintf("signalfd: %s", std::strerror(errno)));
  return run(*o, signalFd.Get(), log, start);
}
