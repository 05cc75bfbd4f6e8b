// The configuration socket of orvane-engine: serves a device's configuration
// protocol on a Unix stream socket, the userspace convention that tools like
// `wg` speak.
//
// A request is an operation line and a block ending with an empty line:
//   "get=1\n\n"            -> the IpcGet text, then "errno=0\n\n"
//   "set=1\n" lines "\n"   -> "errno=N\n\n", N = 0 or the IPCError code
//                             itself (-22, -5, -71, -98): clients of the
//                             convention negate it to name the errno
// An unknown operation is answered "errno=-22\n\n" and its block skipped; a
// line over 65535 bytes gets "errno=-5\n\n". Either way the connection stays
// usable. A set request is read whole, up to its empty line, before it is
// applied: a client that stalls mid-request never holds the device's
// configuration lock, and one that goes away mid-request applies nothing.
//
// The socket file is owner-only (0600) from the moment it exists. Removing or
// replacing it notifies Removed(); Close removes it unless it was replaced.
//
// Threads: one acceptor, one per connection; Close wakes and joins them all.
// Thread-safety: Close and Removed may be called from any thread. The device
// and the logger must outlive the server.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "engine/base/error.h"
#include "engine/base/logger.h"
#include "engine/base/mutex.h"
#include "engine/base/notification.h"
#include "engine/base/posix/unique_fd.h"
#include "engine/base/thread_annotations.h"
#include "engine/base/waker.h"
#include "engine/device/device.h"

namespace orvane::engine {

inline constexpr std::string_view SocketDirectory = "/var/run/wireguard";

// SocketDirectory + "/" + iface + ".sock".
[[nodiscard]] std::string SocketPath(std::string_view iface);

// The longest line, without its line feed, the device accepts.
inline constexpr size_t MaxLineLength = 65535;
// A set request larger than this is refused with errno=-5 rather than held in
// memory; far above any real configuration.
inline constexpr size_t MaxRequestSize = size_t{64} << 20;

// The errno a reply carries for `err`: 0 for success, else its IPCError
// code (a negative errno value).
[[nodiscard]] int ReplyErrno(const base::Error& err);

class UapiServer {
 public:
  // Connections served at once: one more is accepted and closed at once,
  // with a log line. A connection whose client sends nothing for
  // `idleTimeout` while the server waits for input is closed (logged), so a
  // silent client never holds a thread for ever; so is one that has not
  // taken a whole reply within `replyTimeout` of its start.
  struct Limits {
    size_t maxConnections = 16;
    std::chrono::milliseconds idleTimeout{30000};
    std::chrono::milliseconds replyTimeout{30000};
  };

  // Creates the socket's directory if it is missing (mode 0755), replaces a
  // stale socket file, refuses one that a live server answers on, and starts
  // serving. Errors name the failing step and the system error.
  [[nodiscard]] static base::Result<std::unique_ptr<UapiServer>> Listen(const std::string& path,
                                                                        device::Device& device,
                                                                        base::Logger log, Limits limits);
  // Close().
  ~UapiServer();
  UapiServer(const UapiServer&) = delete;
  UapiServer& operator=(const UapiServer&) = delete;

  // Stops accepting, ends every connection (a request being applied finishes
  // first), joins every thread and removes the socket file if it is still
  // ours. Idempotent.
  void Close() ORVANE_EXCLUDES(closeMu_, mu_);

  // Notified once the socket file is gone or is no longer our socket.
  [[nodiscard]] base::Notification& Removed() { return removed_; }
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  struct connection {
    // Closed only once `thread` has been joined.
    base::UniqueFd fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  UapiServer(std::string path, device::Device& device, base::Logger log, Limits limits, base::UniqueFd listenFd,
             base::UniqueFd inotifyFd, base::Waker waker, dev_t socketDev, ino_t socketIno);

  // `listenFd` stays open until this routine has been joined.
  void routineAccept(int listenFd) ORVANE_EXCLUDES(mu_);
  void serve(int fd);
  // Notifies Removed() when the path no longer names our socket.
  void checkSocketFile();
  [[nodiscard]] bool stillOurs() const;
  void reapFinished() ORVANE_REQUIRES(mu_);

  const std::string path_;
  device::Device& device_;
  const base::Logger log_;
  const Limits limits_;
  // Closed by Close, so that connections never accepted are refused.
  base::UniqueFd listenFd_ ORVANE_GUARDED_BY(closeMu_);
  const base::UniqueFd inotifyFd_;
  // Raised by Close; every wait of every routine watches it.
  const base::Waker waker_;
  const dev_t socketDev_;
  const ino_t socketIno_;

  base::Notification removed_;
  std::thread acceptor_;

  // Held for the whole of Close, so that a second caller returns only once
  // the first has finished.
  base::Mutex closeMu_;
  bool closed_ ORVANE_GUARDED_BY(closeMu_) = false;

  base::Mutex mu_ ORVANE_ACQUIRED_AFTER(closeMu_);
  std::list<std::unique_ptr<connection>> conns_ ORVANE_GUARDED_BY(mu_);
};

}  // namespace orvane::engine
