// Linux only: Unix sockets and inotify.
#include "apps/engine/uapi_server.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/base/format.h"
#include "engine/base/ipc_error.h"
#include "engine/base/line_splitter.h"
#include "engine/base/posix/io.h"
#include "engine/crypto/crypto.h"
#include "engine/crypto/secret_text.h"

namespace orvane::engine {
namespace {

base::Error sysError(std::string_view what, int e) {
  return base::Error::New(base::Sprintf("%s: %s", what, std::error_code(e, std::system_category()).message()));
}

// Reads lines from a connection through a fixed buffer, so that no line can
// grow memory past MaxLineLength. Every wait also watches the waker.
class lineReader {
 public:
  enum class Status { Line, TooLong, End, Stopped };

  lineReader(int fd, const base::Waker& waker, std::chrono::milliseconds idleTimeout)
      : fd_(fd), waker_(waker), idleTimeout_(idleTimeout), buf_(MaxLineLength + 1), lines_(MaxLineLength) {}
  ~lineReader() { crypto::SecureZero(buf_.data(), buf_.size()); }
  lineReader(const lineReader&) = delete;
  lineReader& operator=(const lineReader&) = delete;

  // Whether the input ended because the client sent nothing for the idle
  // timeout.
  [[nodiscard]] bool Idled() const { return idled_; }

  // Line: `line` is the next line without its line feed (a last line
  // without one counts). TooLong: `line` holds the first MaxLineLength + 1
  // bytes of a longer line, the rest of which is still unread. End: the
  // client closed or the read failed. Stopped: the server is closing, or the
  // client was silent for the idle timeout (Idled()).
  Status Next(crypto::SecretText& line) {
    line.Wipe();
    for (;;) {
      if (unread_.empty()) {
        const Status s = fill();
        if (s == Status::Stopped) return s;
        if (s == Status::End) return lines_.Finish() ? Status::Line : Status::End;
      }
      const base::LineSplitter::Piece p = lines_.Next(unread_);
      line += p.bytes;
      if (p.cut == base::LineSplitter::Cut::End) return Status::Line;
      if (p.cut == base::LineSplitter::Cut::TooLong) return Status::TooLong;
    }
  }

  // Discards the rest of the current line when `midLine`, then every line up
  // to and including the next empty one. False when the connection ended.
  bool SkipBlock(bool midLine) {
    size_t seen = 0;
    // A line of one "\r" is still empty.
    bool firstIsCR = false;
    for (;;) {
      if (unread_.empty() && fill() != Status::Line) return false;
      const base::LineSplitter::Piece p = lines_.Next(unread_);
      if (seen == 0 && !p.bytes.empty()) firstIsCR = p.bytes.front() == '\r';
      seen += p.bytes.size();
      if (p.cut != base::LineSplitter::Cut::End) continue;
      if (!midLine && (seen == 0 || (seen == 1 && firstIsCR))) return true;
      midLine = false;
      seen = 0;
    }
  }

 private:
  // Line: `unread_` holds more bytes.
  Status fill() {
    for (;;) {
      const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
      if (n > 0) {
        unread_ = std::string_view(buf_.data(), static_cast<size_t>(n));
        return Status::Line;
      }
      if (n == 0) return Status::End;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Status::End;
      std::array<base::Watch, 1> watch{{{fd_, base::Interest::Read}}};
      switch (waker_.WaitAny(watch, idleTimeout_).status) {
        case base::WaitStatus::Ready:
          break;
        case base::WaitStatus::Woken:
          return Status::Stopped;
        case base::WaitStatus::TimedOut:
          // Ends the connection like a closing server: a request cut short
          // by silence is never applied.
          idled_ = true;
          return Status::Stopped;
        case base::WaitStatus::Failed:
          return Status::End;
      }
    }
  }

  const int fd_;
  const base::Waker& waker_;
  const std::chrono::milliseconds idleTimeout_;
  bool idled_ = false;
  std::vector<char> buf_;
  // The part of buf_ not yet split.
  std::string_view unread_;
  base::LineSplitter lines_;
};

// Writes all of `data` within `timeout`; false when the client is gone, the
// server closes, or the client left the reply unread until the time ran out
// (`timedOut` then set).
bool sendAll(int fd, const base::Waker& waker, std::string_view data, std::chrono::milliseconds timeout,
             bool& timedOut) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Why the wait stopped is told by `timedOut` alone.
  static const base::Error stopped = base::Error::New("send stopped");
  const auto wait = [&]() -> base::Error {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::array<base::Watch, 1> watch{{{fd, base::Interest::Write}}};
    const base::WaitStatus status =
        left.count() > 0 ? waker.WaitAny(watch, left).status : base::WaitStatus::TimedOut;
    if (status == base::WaitStatus::TimedOut) timedOut = true;
    return status == base::WaitStatus::Ready ? base::Error() : stopped;
  };
  while (!data.empty()) {
    const base::WaitedCall r = base::WaitWhileWouldBlock(
        [&] { return ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL); }, wait);
    if (r.value < 0) return false;
    data.remove_prefix(static_cast<size_t>(r.value));
  }
  return true;
}

std::string errnoReply(int e) { return base::Sprintf("errno=%d\n\n", e); }

bool isEmptyLine(std::string_view line) { return line.empty() || line == "\r"; }

std::string_view parentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Error ensureDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) {
    // The umask may have taken bits away.
    if (::chmod(dir.c_str(), 0755) != 0) return sysError("chmod " + dir, errno);
    return {};
  }
  const int e = errno;
  struct stat st {};
  if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return sysError("mkdir " + dir, e);
}

// Whether a server answers at `addr`.
bool socketAnswers(const sockaddr_un& addr) {
  const base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return false;
  return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

std::string SocketPath(std::string_view iface) {
  std::string p(SocketDirectory);
  p += '/';
  p += iface;
  p += ".sock";
  return p;
}

int ReplyErrno(const base::Error& err) {
  if (!err) return 0;
  if (const auto* ipc = err.As<base::IPCError>()) return static_cast<int>(ipc->code);
  // Only the configuration checks return errors of their own type.
  return static_cast<int>(base::IpcErrorInvalid);
}

base::Result<std::unique_ptr<UapiServer>> UapiServer::Listen(const std::string& path, device::Device& device,
                                                              base::Logger log, Limits limits) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::Errorf("UAPI socket path %q: %w", path, base::Error::New("too long or empty"));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  const std::string dir(parentOf(path));
  if (base::Error err = ensureDirectory(dir)) return base::Errorf("UAPI socket directory: %w", err);

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return base::Errorf("UAPI socket %s: %w", path, base::Error::New("exists and is not a socket"));
    }
    if (socketAnswers(addr)) {
      return base::Errorf("UAPI socket %s: %w", path, base::Error::New("another server is listening"));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("unlink " + path, errno);
  }

  base::UniqueFd listenFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listenFd.Get() < 0) return sysError("socket", errno);
  // bind creates the file with the umask applied: owner-only from its first
  // moment, not only after the chmod below.
  const mode_t oldMask = ::umask(077);
  const int bound = ::bind(listenFd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bindErr = errno;
  ::umask(oldMask);
  if (bound != 0) return sysError("bind " + path, bindErr);
  // From here on a failure must not leave the file behind.
  struct unlinkOnFail {
    const std::string& path;
    bool armed = true;
    ~unlinkOnFail() {
      if (armed) ::unlink(path.c_str());
    }
  } cleanup{path};

  if (::chmod(path.c_str(), 0600) != 0) return sysError("chmod " + path, errno);
  if (::listen(listenFd.Get(), SOMAXCONN) != 0) return sysError("listen", errno);
  if (::stat(path.c_str(), &st) != 0) return sysError("stat " + path, errno);

  base::UniqueFd inotifyFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (inotifyFd.Get() < 0) return sysError("inotify_init1", errno);
  if (::inotify_add_watch(inotifyFd.Get(), dir.c_str(),
                          IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF) <
      0) {
    return sysError("inotify_add_watch " + dir, errno);
  }
  int wakeErr = 0;
  base::Waker waker = base::Waker::Create(wakeErr);
  if (!waker.Valid()) return sysError("pipe", wakeErr);

  cleanup.armed = false;
  const int lfd = listenFd.Get();
  std::unique_ptr<UapiServer> server(new UapiServer(path, device, std::move(log), limits, std::move(listenFd),
                                                    std::move(inotifyFd), std::move(waker), st.st_dev, st.st_ino));
  server->acceptor_ = std::thread([s = server.get(), lfd] { s->routineAccept(lfd); });
  return server;
}

UapiServer::UapiServer(std::string path, device::Device& device, base::Logger log, Limits limits,
                       base::UniqueFd listenFd, base::UniqueFd inotifyFd, base::Waker waker, dev_t socketDev,
                       ino_t socketIno)
    : path_(std::move(path)),
      device_(device),
      log_(std::move(log)),
      limits_(limits),
      listenFd_(std::move(listenFd)),
      inotifyFd_(std::move(inotifyFd)),
      waker_(std::move(waker)),
      socketDev_(socketDev),
      socketIno_(socketIno) {}

UapiServer::~UapiServer() { Close(); }

void UapiServer::Close() {
  base::MutexLock l(closeMu_);
  if (closed_) return;
  closed_ = true;

  waker_.Wake();
  if (acceptor_.joinable()) acceptor_.join();
  listenFd_.Close();

  std::list<std::unique_ptr<connection>> conns;
  {
    base::MutexLock m(mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) {
    c->thread.join();
    c->fd.Close();
  }
  if (stillOurs()) ::unlink(path_.c_str());
}

bool UapiServer::stillOurs() const {
  struct stat st {};
  return ::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == socketDev_ &&
         st.st_ino == socketIno_;
}

void UapiServer::checkSocketFile() {
  if (!removed_.HasBeenNotified() && !stillOurs()) {
    log_.Verbosef("UAPI: socket file %s is gone", path_);
    removed_.Notify();
  }
}

void UapiServer::reapFinished() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->done.load(std::memory_order_acquire)) {
      (*it)->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void UapiServer::routineAccept(int listenFd) {
  // Events are only a hint to look again; their content does not matter.
  alignas(inotify_event) char events[4096];
  for (;;) {
    std::array<base::Watch, 2> watches{{{listenFd, base::Interest::Read}, {inotifyFd_.Get(), base::Interest::Read}}};
    const base::WaitResult r = waker_.WaitAny(watches);
    if (r.status == base::WaitStatus::Failed) {
      log_.Errorf("UAPI: poll failed: %v", sysError("poll", r.error));
      return;
    }
    if (r.status == base::WaitStatus::Woken) return;
    if (watches[1].ready) {
      while (::read(inotifyFd_.Get(), events, sizeof events) > 0) {
      }
      checkSocketFile();
    }
    if (!watches[0].ready) continue;

    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int e = errno;
      if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED) continue;
      log_.Errorf("UAPI: accept failed: %v", sysError("accept", e));
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // The connection stays queued; wait for a connection of ours to end
        // or for Close rather than spin on it.
        if (waker_.WaitAny({}, std::chrono::milliseconds(100)).status == base::WaitStatus::Woken) return;
        base::MutexLock m(mu_);
        reapFinished();
        continue;
      }
      return;
    }
    base::UniqueFd accepted(fd);
    base::MutexLock m(mu_);
    reapFinished();
    if (conns_.size() >= limits_.maxConnections) {
      // Refused at once with a line in the log: a client waiting without an
      // answer could not tell a busy server from a hung one.
      log_.Errorf("UAPI: %d connections are being served; refusing another", static_cast<int64_t>(conns_.size()));
      continue;
    }
    auto c = std::make_unique<connection>();
    c->fd = std::move(accepted);
    connection* raw = c.get();
    c->thread = std::thread([this, raw] {
      serve(raw->fd.Get());
      raw->done.store(true, std::memory_order_release);
    });
    conns_.push_back(std::move(c));
  }
}

void UapiServer::serve(int fd) {
  lineReader in(fd, waker_, limits_.idleTimeout);
  bool stalled = false;
  struct onExit {
    const lineReader& in;
    const bool& stalled;
    const UapiServer& server;
    int fd;
    ~onExit() {
      if (in.Idled()) {
        server.log_.Verbosef("UAPI: closing a connection silent for %d ms",
                             static_cast<int64_t>(server.limits_.idleTimeout.count()));
      }
      if (stalled) {
        server.log_.Verbosef("UAPI: closing a connection that left its reply unread for %d ms",
                             static_cast<int64_t>(server.limits_.replyTimeout.count()));
      }
      // The client learns at once that we are done; the descriptor itself
      // is closed once this thread has been joined.
      (void)::shutdown(fd, SHUT_RDWR);
    }
  } done{in, stalled, *this, fd};
  const auto send = [&](std::string_view data) { return sendAll(fd, waker_, data, limits_.replyTimeout, stalled); };
  // Both may carry keys; they wipe themselves as they grow and at the end.
  crypto::SecretText line;
  crypto::SecretText request;

  for (;;) {
    lineReader::Status s = in.Next(line);
    if (s == lineReader::Status::End || s == lineReader::Status::Stopped) return;
    if (s == lineReader::Status::TooLong) {
      log_.Errorf("UAPI: operation line too long");
      if (!send(errnoReply(static_cast<int>(base::IpcErrorIO))) || !in.SkipBlock(true)) return;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines between requests are not requests.
    if (line.empty()) continue;

    if (line.View() == "get=1") {
      s = in.Next(line);
      if (s == lineReader::Status::End || s == lineReader::Status::Stopped) return;
      if (s == lineReader::Status::TooLong || !isEmptyLine(line.View())) {
        log_.Errorf("UAPI: get request has more than one line");
        if (!send(errnoReply(static_cast<int>(base::IpcErrorInvalid))) ||
            !in.SkipBlock(s == lineReader::Status::TooLong)) {
          return;
        }
        continue;
      }
      auto text = device_.IpcGet();
      crypto::SecretText reply =
          text.ok() ? crypto::SecretText::Holding(std::move(*text)) : crypto::SecretText();
      reply += errnoReply(ReplyErrno(text.ok() ? base::Error() : text.error()));
      if (!send(reply.View())) return;
      continue;
    }

    if (line.View() == "set=1") {
      // Held until its empty line has come: a request cut short by the end
      // of the connection is never applied, not even in part.
      request.Wipe();
      bool tooLong = false;
      bool tooLarge = false;
      for (;;) {
        s = in.Next(line);
        if (s == lineReader::Status::End || s == lineReader::Status::Stopped) return;
        request += line.View();
        if (s == lineReader::Status::TooLong) {
          // What the device reads of it is enough for it to refuse the line.
          tooLong = true;
          break;
        }
        request += '\n';
        if (isEmptyLine(line.View())) break;
        if (request.size() > MaxRequestSize) {
          tooLarge = true;
          break;
        }
      }
      if ((tooLong || tooLarge) && !in.SkipBlock(tooLong)) return;
      int e;
      if (tooLarge) {
        log_.Errorf("UAPI: set request larger than %d bytes", MaxRequestSize);
        e = static_cast<int>(base::IpcErrorIO);
      } else {
        e = ReplyErrno(device_.IpcSet(request.View()));
      }
      request.Wipe();
      if (!send(errnoReply(e))) return;
      continue;
    }

    log_.Errorf("UAPI: invalid operation %q", line.View());
    if (!send(errnoReply(static_cast<int>(base::IpcErrorInvalid))) || !in.SkipBlock(false)) return;
  }
}

}  // namespace orvane::engine
