// orvane-engine: one tunnel device as a standalone daemon. Creates the TUN
// interface, serves the configuration protocol on
// /var/run/wireguard/INTERFACE.sock and runs until SIGINT or SIGTERM, until
// the interface is deleted or until the socket file is removed.
// Linux only.
#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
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

  int wakeErr = 0;
  const base::Waker waker = base::Waker::Create(wakeErr);
  if (!waker.Valid()) {
    log.Errorf("Failed to create wake pipe: %d", wakeErr);
    server->Close();
    dev->Close();
    return 1;
  }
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
  const base::UniqueFd signalFd(::signalfd(-1, &mask, SFD_CLOEXEC));
  if (!signalFd.Valid()) {
    std::perror("orvane-engine: signalfd");
    return 1;
  }
  return run(*o, signalFd.Get());
}
