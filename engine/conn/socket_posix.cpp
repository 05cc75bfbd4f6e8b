// POSIX sockets: the platform half of UdpSocket.
//
// Every socket call is non-blocking and waits on the socket and the waker
// together (base/waker.h). We do not rely on shutdown() waking a blocked
// recvfrom: on an unconnected UDP socket that is a Linux quirk, not a promise,
// and closing the descriptor under a blocked reader races with the number
// being reused. While datagrams keep coming the receive path never waits, so
// the wake signal costs nothing under load.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/base/posix/io.h"
#include "engine/base/posix/unique_fd.h"
#include "engine/base/sockaddr.h"
#include "engine/conn/conn.h"
#include "engine/conn/socket.h"
#include "engine/conn/wildcard_addr.h"

namespace orvane::conn {

const base::Error ErrAddrFamilyNotSupported =
    base::Error::New(std::error_code(EAFNOSUPPORT, std::system_category()).message());
const base::Error ErrAddrInUse = base::Error::New(std::error_code(EADDRINUSE, std::system_category()).message());

namespace {

// Messages one receive posts where datagrams arrive joined, each with room
// for 64 KiB.
constexpr size_t joinedMessages = 16;

// Conditions that may clear by themselves: worth another try after a pause.
bool isTemporary(int e) {
  switch (e) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Error SystemNetError(std::string op, int code) {
  base::Error cause;
  if (code == EAFNOSUPPORT) {
    cause = ErrAddrFamilyNotSupported;
  } else if (code == EADDRINUSE) {
    cause = ErrAddrInUse;
  } else {
    cause = base::Error::New(std::error_code(code, std::system_category()).message());
  }
  return NetError::Make(std::move(op), std::move(cause), isTemporary(code));
}

namespace {

// Zone names and interface indices: peers with a zone are link-local and
// rare, but every datagram of theirs would otherwise cost an ioctl.
std::string zoneOf(uint32_t scope) {
  thread_local uint32_t cachedIndex = 0;
  thread_local std::string cachedName;
  if (scope == 0) {
    return {};
  }
  if (scope != cachedIndex) {
    char name[IF_NAMESIZE] = {};
    cachedName = if_indextoname(scope, name) != nullptr ? std::string(name) : std::to_string(scope);
    cachedIndex = scope;
  }
  return cachedName;
}

uint32_t scopeOf(std::string_view zone) {
  thread_local std::string cachedName;
  thread_local uint32_t cachedIndex = 0;
  if (zone.empty()) {
    return 0;
  }
  if (zone != cachedName) {
    const std::string name(zone);
    uint32_t index = if_nametoindex(name.c_str());
    if (index == 0) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(name.c_str(), &end, 10);
      index = (end != nullptr && *end == '\0') ? static_cast<uint32_t>(v) : 0;
    }
    cachedName = name;
    cachedIndex = index;
  }
  return cachedIndex;
}

base::AddrPort fromSockaddr(const sockaddr_storage& ss) { return base::FromSockaddr(ss, zoneOf); }

}  // namespace

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::Listen(Family family, uint16_t port, int bufferSize) {
  const bool v4 = family == Family::IPv4;
  const std::string op = base::Sprintf("listen %s :%d", v4 ? "udp4" : "udp6", port);
  base::UniqueFd owned(::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  const int fd = owned.Get();
  if (fd < 0) {
    return SystemNetError(op + ": socket", errno);
  }
  auto fail = [&op](const char* what) {
    const int e = errno;
    return SystemNetError(op + ": " + what, e);
  };
  const int one = 1;
  if (!v4 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    return fail("setsockopt");
  }
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);

  const WildcardAddr any(v4, port);
  if (::bind(fd, any.Get(), any.length) != 0) {
    return fail("bind");
  }
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return fail("getsockname");
  }
  int wakeErr = 0;
  base::Waker waker = base::Waker::Create(wakeErr);
  if (!waker.Valid()) {
    return SystemNetError(op + ": pipe", wakeErr);
  }
  std::unique_ptr<DatagramSplitter> joined;
#ifdef UDP_GRO
  // Runs of one sender's datagrams then arrive as one message each.
  if (::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0) {
    joined = std::make_unique<DatagramSplitter>(joinedMessages);
  }
#endif
  const uint16_t bound = fromSockaddr(local).Port();
  return std::unique_ptr<UdpSocket>(
      new UdpSocket(family, owned.Release(), std::move(waker), bound, std::move(joined)));
}

namespace {

// Waits until `fd` is ready for `interest` or the waker is raised.
// ErrNetClosed (wrapped) for the latter; success means "try again".
base::Error waitReady(const base::Waker& waker, int fd, base::Interest interest, const std::string& op) {
  const base::WaitResult r = waker.Wait(fd, interest);
  switch (r.status) {
    case base::WaitStatus::Woken:
      return NetError::Make(op, ErrNetClosed, false);
    case base::WaitStatus::Failed:
      return SystemNetError(op + ": poll", r.error);
    case base::WaitStatus::Ready:
    case base::WaitStatus::TimedOut:
      break;
  }
  return {};
}

}  // namespace

base::Error UdpSocket::recvPlatform(std::span<uint8_t> buf, size_t& n, base::AddrPort& from) {
  if (joined_) {
    const std::span<uint8_t> bufs[1] = {buf};
    size_t count = 0;
    return recvJoined(bufs, std::span(&n, 1), std::span(&from, 1), count);
  }
  const int fd = static_cast<int>(fd_);
  sockaddr_storage ss{};
  const base::WaitedCall r = base::WaitWhileWouldBlock(
      [&] {
        ss = {};
        socklen_t len = sizeof ss;
        return ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
      },
      [&] { return waitReady(waker_, fd, base::Interest::Read, opText("read")); });
  if (r.stopped) {
    return r.stopped;
  }
  if (r.error != 0) {
    return SystemNetError(opText("read"), r.error);
  }
  n = static_cast<size_t>(r.value);
  from = fromSockaddr(ss);
  return {};
}

namespace {

// The system's form of `to`; false when it is not of `family`.
bool toSockaddr(Family family, const base::AddrPort& to, sockaddr_storage& ss, socklen_t& len) {
  return base::ToSockaddr(family == Family::IPv4, to, scopeOf, ss, len);
}

// Message headers for one batch call. Each thread keeps its own, grown to
// the largest batch it has seen, so a call in steady state allocates nothing.
struct MessageVector {
  // Room for one UDP_SEGMENT or UDP_GRO control message.
  struct Control {
    alignas(cmsghdr) uint8_t bytes[CMSG_SPACE(sizeof(int))];
  };

  std::vector<mmsghdr> msgs;
  std::vector<iovec> iovs;
  std::vector<sockaddr_storage> addrs;
  std::vector<Control> controls;
  // Datagrams each message carries.
  std::vector<size_t> datagrams;

  void Reserve(size_t n) {
    if (msgs.size() < n) {
      msgs.resize(n);
      iovs.resize(n);
      addrs.resize(n);
      controls.resize(n);
      datagrams.resize(n);
    }
  }
};

// Segmented sends: the kernel's limits on one send's segments and bytes.
constexpr size_t maxSegments = 64;
constexpr size_t maxSegmentedBytes = 65535 - 8 - 40;

// How many datagrams from the front of `bufs` go as one segmented send: a
// run of one size, the last of it possibly shorter.
size_t segmentRun(std::span<const std::span<const uint8_t>> bufs) {
  const size_t size = bufs[0].size();
  size_t n = 1;
  size_t bytes = size;
  while (n < bufs.size() && n < maxSegments && bufs[n].size() <= size && bufs[n].size() > 0 &&
         bytes + bufs[n].size() <= maxSegmentedBytes) {
    bytes += bufs[n].size();
    if (bufs[n++].size() < size) break;
  }
  return n;
}

// recvmmsg and sendmmsg as WaitWhileWouldBlock wants them: no message
// moved counts as "would block".
int mmsgCall(int r) {
  if (r == 0) {
    errno = EAGAIN;
    return -1;
  }
  return r;
}

MessageVector& receiveVector() {
  thread_local MessageVector v;
  return v;
}

MessageVector& sendVector() {
  thread_local MessageVector v;
  return v;
}

}  // namespace

size_t UdpSocket::BatchSize() { return static_cast<size_t>(IdealBatchSize); }

base::Error UdpSocket::sendPlatform(std::span<const uint8_t> buf, const base::AddrPort& to) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!toSockaddr(family_, to, ss, len)) {
    return NetError::Make(opText("write"), ErrAddrFamilyNotSupported, false);
  }
  const int fd = static_cast<int>(fd_);
  const base::WaitedCall r = base::WaitWhileWouldBlock(
      [&] {
        return ::sendto(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&ss), len);
      },
      [&] { return waitReady(waker_, fd, base::Interest::Write, opText("write")); });
  if (r.stopped) {
    return r.stopped;
  }
  if (r.error != 0) {
    return SystemNetError(opText("write"), r.error);
  }
  return {};
}

base::Error UdpSocket::recvJoined(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                  std::span<base::AddrPort> from, size_t& count) {
  base::MutexLock l(joinedMu_);
  DatagramSplitter& joined = *joined_;
  const int fd = static_cast<int>(fd_);
  const size_t n = bufs.size();
  MessageVector& v = receiveVector();
  v.Reserve(joined.Messages());
  count = 0;
  for (;;) {
    count += joined.Take(bufs.subspan(count), sizes.subspan(count), from.subspan(count));
    if (count == n) {
      return {};
    }
    // Never more messages than slots left: each brings one datagram at least.
    const size_t k = std::min(joined.Messages(), n - count);
    for (size_t i = 0; i < k; ++i) {
      const std::span<uint8_t> room = joined.Room(i);
      v.iovs[i] = iovec{room.data(), room.size()};
      v.msgs[i] = mmsghdr{};
      v.msgs[i].msg_hdr.msg_name = &v.addrs[i];
      v.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      v.msgs[i].msg_hdr.msg_iov = &v.iovs[i];
      v.msgs[i].msg_hdr.msg_iovlen = 1;
      v.msgs[i].msg_hdr.msg_control = v.controls[i].bytes;
      v.msgs[i].msg_hdr.msg_controllen = sizeof v.controls[i].bytes;
    }
    const auto receive = [&] {
      return mmsgCall(::recvmmsg(fd, v.msgs.data(), static_cast<unsigned>(k), MSG_DONTWAIT, nullptr));
    };
    ssize_t r = 0;
    if (count > 0) {
      // What was taken is returned rather than waited on; an error will come
      // again on the next call.
      r = base::RetryOnEintr(receive);
      if (r < 0) {
        return {};
      }
    } else {
      const base::WaitedCall w = base::WaitWhileWouldBlock(
          receive, [&] { return waitReady(waker_, fd, base::Interest::Read, opText("read")); });
      if (w.stopped) {
        return w.stopped;
      }
      if (w.error != 0) {
        return SystemNetError(opText("read"), w.error);
      }
      r = w.value;
    }
    for (size_t i = 0; i < static_cast<size_t>(r); ++i) {
      msghdr& h = v.msgs[i].msg_hdr;
      size_t segment = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
#ifdef UDP_GRO
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          segment = size > 0 ? static_cast<size_t>(size) : 0;
        }
#endif
      }
      joined.Received(i, v.msgs[i].msg_len, segment, fromSockaddr(v.addrs[i]));
    }
  }
}

base::Error UdpSocket::recvBatchPlatform(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                         std::span<base::AddrPort> from, size_t& count) {
  if (joined_) {
    return recvJoined(bufs, sizes, from, count);
  }
  const int fd = static_cast<int>(fd_);
  const size_t n = bufs.size();
  MessageVector& v = receiveVector();
  v.Reserve(n);
  for (size_t i = 0; i < n; ++i) {
    v.iovs[i] = iovec{bufs[i].data(), bufs[i].size()};
  }
  const base::WaitedCall r = base::WaitWhileWouldBlock(
      [&] {
        // The kernel rewrites the lengths on every call.
        for (size_t i = 0; i < n; ++i) {
          v.msgs[i] = mmsghdr{};
          v.msgs[i].msg_hdr.msg_name = &v.addrs[i];
          v.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
          v.msgs[i].msg_hdr.msg_iov = &v.iovs[i];
          v.msgs[i].msg_hdr.msg_iovlen = 1;
        }
        return mmsgCall(::recvmmsg(fd, v.msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr));
      },
      [&] { return waitReady(waker_, fd, base::Interest::Read, opText("read")); });
  if (r.stopped) {
    return r.stopped;
  }
  if (r.error != 0) {
    return SystemNetError(opText("read"), r.error);
  }
  for (size_t i = 0; i < static_cast<size_t>(r.value); ++i) {
    sizes[i] = v.msgs[i].msg_len;
    from[i] = fromSockaddr(v.addrs[i]);
  }
  count = static_cast<size_t>(r.value);
  return {};
}

base::Error UdpSocket::sendBatchPlatform(std::span<const std::span<const uint8_t>> bufs, const base::AddrPort& to,
                                         size_t& sent) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!toSockaddr(family_, to, ss, len)) {
    return NetError::Make(opText("write"), ErrAddrFamilyNotSupported, false);
  }
  const int fd = static_cast<int>(fd_);
  MessageVector& v = sendVector();
  v.Reserve(std::min(bufs.size(), BatchSize()));
  // Datagrams before this one go one per message (a segmented send of them
  // was refused).
  size_t plainUntil = 0;
  while (sent < bufs.size()) {
    size_t msgs = 0;
    size_t taken = 0;
    const bool segment = segmentOffload_.load(std::memory_order_relaxed);
    // At most BatchSize datagrams a call, however they are grouped.
    while (taken < BatchSize() && sent + taken < bufs.size()) {
      const size_t first = sent + taken;
      const size_t room = std::min(bufs.size() - first, BatchSize() - taken);
      const size_t run = segment && first >= plainUntil ? segmentRun(bufs.subspan(first, room)) : 1;
      mmsghdr& m = v.msgs[msgs];
      m = mmsghdr{};
      m.msg_hdr.msg_name = &ss;
      m.msg_hdr.msg_namelen = len;
      m.msg_hdr.msg_iov = &v.iovs[taken];
      m.msg_hdr.msg_iovlen = run;
      for (size_t i = 0; i < run; ++i) {
        const std::span<const uint8_t> b = bufs[first + i];
        // sendmmsg only reads through the iovec.
        v.iovs[taken + i] = iovec{const_cast<uint8_t*>(b.data()), b.size()};
      }
#ifdef UDP_SEGMENT
      if (run > 1) {
        m.msg_hdr.msg_control = v.controls[msgs].bytes;
        m.msg_hdr.msg_controllen = sizeof v.controls[msgs].bytes;
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto size = static_cast<uint16_t>(bufs[first].size());
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
#endif
      v.datagrams[msgs] = run;
      taken += run;
      ++msgs;
    }
    const base::WaitedCall r = base::WaitWhileWouldBlock(
        [&] {
          return mmsgCall(::sendmmsg(fd, v.msgs.data(), static_cast<unsigned>(msgs), MSG_DONTWAIT | MSG_NOSIGNAL));
        },
        [&] { return waitReady(waker_, fd, base::Interest::Write, opText("write")); });
    if (r.stopped) {
      return r.stopped;
    }
    if (r.value > 0) {
      // A short count: the rest goes in the next call, which also reports
      // the error that may have cut this one short.
      for (size_t i = 0; i < static_cast<size_t>(r.value); ++i) {
        sent += v.datagrams[i];
      }
      continue;
    }
    const int e = r.error;
    if ((e == EIO || e == EINVAL) && v.datagrams[0] > 1) {
      // EIO: the route's device cannot segment, so it never will here.
      // EINVAL: this run broke a limit (a datagram over the path MTU): its
      // datagrams go one by one and the next run tries again.
      if (e == EIO) {
        segmentOffload_.store(false, std::memory_order_relaxed);
      }
      plainUntil = sent + v.datagrams[0];
      continue;
    }
    return SystemNetError(opText("write"), e);
  }
  return {};
}

base::Error UdpSocket::closePlatform() {
  if (const int e = base::UniqueFd(static_cast<int>(fd_)).Close()) {
    return SystemNetError(opText("close"), e);
  }
  return {};
}

}  // namespace orvane::conn
