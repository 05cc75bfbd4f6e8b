// orvane-engine: one tunnel device as a standalone daemon. Creates the TUN
// interface, serves the configuration protocol on
// /var/run/wireguard/INTERFACE.sock and runs until SIGINT or SIGTERM, until
// the interface is deleted or until the socket file is removed. SIGHUP
// reopens the -log file, so that log rotation can move it away.
// `-showconf INTERFACE` is a client instead: it prints a running engine's
// configuration in the INI form.
//
// As tools of the userspace convention expect, it detaches unless told to
// stay in the foreground: the command returns 0 once the interface exists
// and the socket answers (the daemon goes on), or a non-zero status with the
// error when the start fails. Linux only.
#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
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

#include "apps/engine/ini_config.h"
#include "apps/engine/options.h"
#include "apps/engine/uapi_server.h"
#include "engine/base/format.h"
#include "engine/base/logger.h"
#include "engine/base/notification.h"
#include "engine/base/posix/io.h"
#include "engine/base/posix/unique_fd.h"
#include "engine/base/waker.h"
#include "engine/conn/default_bind.h"
#include "engine/crypto/crypto.h"
#include "engine/crypto/secret_text.h"
#include "engine/device/device.h"
#include "engine/tun/linux/tun_linux.h"

namespace {

using namespace orvane;

// Where this writes (the log, standard output, the report pipe) has no one
// to tell of a failed write.
void writeAll(int fd, std::string_view data) { (void)base::WriteAll(fd, data); }

// The whole file, read without stream buffers: it carries keys. None when it
// cannot be read or is larger than any configuration.
std::optional<crypto::SecretText> readSecretFile(const std::string& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  crypto::SecretText text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n > 0 && text.size() + static_cast<size_t>(n) <= engine::MaxRequestSize) {
      text += std::string_view(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    crypto::SecureZero(chunk, sizeof chunk);
    if (n != 0) return std::nullopt;
    return text;
  }
}

// The configuration protocol text of a -config file: the INI form is
// turned into it, protocol text is taken as it is.
base::Result<crypto::SecretText> configText(const std::string& path) {
  std::optional<crypto::SecretText> text = readSecretFile(path);
  if (!text) return base::Errorf("Failed to open configuration file %s", path);
  if (!engine::IsIni(text->View())) return std::move(*text);
  auto uapi = engine::IniToUapi(text->View());
  if (!uapi.ok()) return base::Errorf("Failed to read configuration file %s: %v", path, uapi.error());
  return std::move(*uapi);
}

// The -log file. Reopening puts the new file under the same descriptor
// number, so the logger's sink writes on without a lock; a write in flight
// still lands in the old file.
class logFile {
 public:
  logFile() = default;
  explicit logFile(std::string path) : path_(std::move(path)), fd_(open(path_)) {}

  [[nodiscard]] bool Valid() const { return fd_.Valid(); }
  // -1 without a -log file.
  [[nodiscard]] int Fd() const { return fd_.Get(); }

  // Opens the file by its name again (log rotation has moved it away); the
  // old one stays in use if that fails. Nothing to do without a -log file.
  void Reopen(const base::Logger& log) const {
    if (!fd_.Valid()) return;
    const base::UniqueFd fresh = open(path_);
    if (!fresh.Valid() || ::dup3(fresh.Get(), fd_.Get(), O_CLOEXEC) < 0) {
      log.Errorf("Cannot reopen log file %s: %s", path_, std::strerror(errno));
      return;
    }
    log.Verbosef("Reopened log file %s", path_);
  }

 private:
  static base::UniqueFd open(const std::string& path) {
    return base::OpenOwnerOnly(path, O_WRONLY | O_APPEND | O_CREAT);
  }

  std::string path_;
  base::UniqueFd fd_;
};

// -showconf: asks the engine serving `iface` for its configuration and
// prints it in the INI form. The exit status.
int showconf(const std::string& iface) {
  const std::string path = engine::SocketPath(iface);
  const auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "orvane-engine: %s: %s\n", iface.c_str(), why.c_str());
    return 1;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("interface name too long");
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  const base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid() || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(base::Sprintf("no engine answers on %s: %s", path, std::strerror(errno)));
  }
  writeAll(fd.Get(), "get=1\n\n");
  crypto::SecretText reply;
  char chunk[4096];
  size_t errnoAt = std::string_view::npos;
  // Up to the empty line after "errno=N": the whole reply and no more.
  while (errnoAt == std::string_view::npos || reply.View().find("\n\n", errnoAt) == std::string_view::npos) {
    const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || reply.size() > engine::MaxRequestSize) {
      crypto::SecureZero(chunk, sizeof chunk);
      return fail("the reply ended early");
    }
    // Only what is new is searched, from the last few bytes before it.
    const size_t from = reply.size() > 7 ? reply.size() - 7 : 0;
    reply += std::string_view(chunk, static_cast<size_t>(n));
    if (errnoAt == std::string_view::npos) {
      const std::string_view v = reply.View();
      errnoAt = v.starts_with("errno=") ? 0 : v.find("\nerrno=", from);
      if (errnoAt != std::string_view::npos && errnoAt != 0) ++errnoAt;
    }
  }
  crypto::SecureZero(chunk, sizeof chunk);
  const std::string_view status = reply.View().substr(errnoAt);
  if (!status.starts_with("errno=0\n")) {
    return fail(base::Sprintf("the engine answered %s", status.substr(0, status.find('\n'))));
  }
  auto ini = engine::UapiToIni(reply.View().substr(0, errnoAt));
  if (!ini.ok()) return fail(ini.error().Text());
  writeAll(STDOUT_FILENO, ini->View());
  return 0;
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

int run(const engine::Options& o, int signalFd, const logFile& logTo, const base::Logger& log, startup& start) {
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
    auto text = configText(o.config);
    if (!text.ok()) {
      dev->Close();
      return start.Failed(log, text.error().Text());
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

    for (;;) {
      std::array<base::Watch, 1> signal{{{signalFd, base::Interest::Read}}};
      // A signal is reported even when a notification came with it; a failed
      // wait reads as a notification.
      (void)waker.WaitAny(signal);
      if (signal[0].ready) {
        signalfd_siginfo si{};
        if (::read(signalFd, &si, sizeof si) != static_cast<ssize_t>(sizeof si)) break;
        if (si.ssi_signo == SIGHUP) {
          logTo.Reopen(log);
          continue;
        }
        log.Verbosef("Received signal %s", ::strsignal(static_cast<int>(si.ssi_signo)));
      } else if (dev->Closed().HasBeenNotified()) {
        log.Verbosef("Interface %s is gone", iface);
      } else {
        log.Verbosef("UAPI socket %s was removed", server->Path());
      }
      break;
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
base::Logger newLogger(const engine::Options& o, int logFd) {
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
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  engine::OptionsOutcome parsed = engine::ParseOptions(args);
  if (parsed.exitStatus) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return *parsed.exitStatus;
  }
  engine::Options& o = parsed.options;
  if (o.showconf) return showconf(o.iface);

  // Named before a detached engine leaves the working directory.
  std::error_code ec;
  if (!o.config.empty()) o.config = std::filesystem::absolute(o.config, ec).string();
  logFile logTo;
  if (!o.logFile.empty()) {
    logTo = logFile(std::filesystem::absolute(o.logFile, ec).string());
    if (!logTo.Valid()) {
      std::fprintf(stderr, "orvane-engine: cannot open log file %s: %s\n", o.logFile.c_str(), std::strerror(errno));
      return 1;
    }
  }

  // Forked before any thread exists.
  base::UniqueFd report;
  if (!o.foreground) {
    if (const std::optional<int> parentStatus = detach(report)) return *parentStatus;
  }
  startup start(std::move(report));
  const base::Logger log = newLogger(o, logTo.Fd());

  // Blocked before any thread exists, so that every thread inherits the mask
  // and the signals arrive only through the signalfd.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGHUP);
  if (::pthread_sigmask(SIG_BLOCK, &mask, nullptr) != 0) return start.Failed(log, "cannot block signals");
  // A reader of our log that goes away must not kill the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  const base::UniqueFd signalFd(::signalfd(-1, &mask, SFD_CLOEXEC));
  if (!signalFd.Valid()) return start.Failed(log, base::Sprintf("signalfd: %s", std::strerror(errno)));
  return run(o, signalFd.Get(), logTo, log, start);
}
