// orvane-engine: one tunnel device as a standalone daemon. Creates the TUN
// interface, serves the configuration protocol on
// /var/run/wireguard/INTERFACE.sock and runs until SIGINT or SIGTERM, until
// the interface is deleted or until the socket file is removed.
// Linux only.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/engine/uapi_server.h"
#include "engine/base/logger.h"
#include "engine/base/notification.h"
#include "engine/conn/default_bind.h"
#include "engine/crypto/crypto.h"
#include "engine/crypto/secret_text.h"
#include "engine/device/device.h"
#include "engine/tun/linux/tun_linux.h"

namespace {

using namespace orvane;

constexpr std::string_view usage =
    "Usage: orvane-engine [-f|--foreground] [-v] [-config FILE] INTERFACE\n"
    "\n"
    "Creates the TUN interface INTERFACE and serves its configuration on\n"
    "/var/run/wireguard/INTERFACE.sock until SIGINT or SIGTERM, until the\n"
    "interface is deleted or until the socket file is removed.\n"
    "\n"
    "  -f, --foreground  accepted for compatibility; the engine always runs\n"
    "                    in the foreground\n"
    "  -v, --verbose     verbose engine log (errors are always logged)\n"
    "  -config FILE      apply the configuration text in FILE once at start\n";

struct options {
  std::string iface;
  std::string config;
  bool verbose = false;
};

// nullopt after printing why.
std::optional<options> parseArgs(const std::vector<std::string_view>& args) {
  options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "-f" || a == "--foreground") continue;
    if (a == "-v" || a == "--verbose") {
      o.verbose = true;
    } else if (a == "-config" || a == "--config") {
      if (i + 1 == args.size()) {
        std::fprintf(stderr, "orvane-engine: %s needs a file\n%s", std::string(a).c_str(), usage.data());
        return std::nullopt;
      }
      o.config = args[++i];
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

// The whole file, read without stream buffers: it carries keys. None when it
// cannot be read.
std::optional<crypto::SecretText> readSecretFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  crypto::SecretText text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text += std::string_view(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    crypto::SecureZero(chunk, sizeof chunk);
    ::close(fd);
    if (n < 0) return std::nullopt;
    return text;
  }
}

void raiseFd(int fd) {
  const uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

int run(const options& o, int signalFd) {
  const base::Logger log = base::NewLogger(o.verbose ? base::LogLevelVerbose : base::LogLevelError, "orvane: ");
  log.Verbosef("Starting orvane-engine on %s", o.iface);

  auto created = tun::CreateTUN(o.iface, tun::DefaultMTU);
  if (!created.ok()) {
    log.Errorf("Failed to create TUN device: %v", created.error());
    return 1;
  }
  std::shared_ptr<tun::Device> tunDevice = std::move(*created);
  auto name = tunDevice->Name();
  const std::string iface = name.ok() ? *name : o.iface;

  std::unique_ptr<device::Device> dev =
      device::NewDevice(tunDevice, std::shared_ptr<conn::Bind>(conn::NewWinRingBind()), log);
  log.Verbosef("Device started");

  if (!o.config.empty()) {
    std::optional<crypto::SecretText> text = readSecretFile(o.config);
    if (!text) {
      log.Errorf("Failed to open configuration file %s", o.config);
      dev->Close();
      return 1;
    }
    // The device has logged why.
    if (dev->IpcSet(text->View())) {
      log.Errorf("Failed to apply configuration file %s", o.config);
      dev->Close();
      return 1;
    }
  }

  auto listening = engine::UapiServer::Listen(engine::SocketPath(iface), *dev, log);
  if (!listening.ok()) {
    log.Errorf("Failed to listen on UAPI socket: %v", listening.error());
    dev->Close();
    return 1;
  }
  std::unique_ptr<engine::UapiServer> server = std::move(*listening);
  log.Verbosef("UAPI listener started");

  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    log.Errorf("Failed to create eventfd: %d", errno);
    server->Close();
    dev->Close();
    return 1;
  }
  {
    base::Notification::Listener onClosed(dev->Closed(), [wakeFd] { raiseFd(wakeFd); });
    base::Notification::Listener onRemoved(server->Removed(), [wakeFd] { raiseFd(wakeFd); });
    if (dev->Closed().HasBeenNotified() || server->Removed().HasBeenNotified()) raiseFd(wakeFd);

    pollfd fds[2] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (fds[0].revents != 0) {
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
  ::close(wakeFd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::optional<options> o = parseArgs(args);
  if (!o) {
    for (const auto a : args) {
      if (a == "-h" || a == "--help") return 0;
    }
    return 2;
  }

  // Blocked before any thread exists, so that every thread inherits the mask
  // and the signals arrive only through the signalfd.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  if (::pthread_sigmask(SIG_BLOCK, &mask, nullptr) != 0) return 1;
  // A reader of our log that goes away must not kill the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  const int signalFd = ::signalfd(-1, &mask, SFD_CLOEXEC);
  if (signalFd < 0) {
    std::perror("orvane-engine: signalfd");
    return 1;
  }
  const int status = run(*o, signalFd);
  ::close(signalFd);
  return status;
}
