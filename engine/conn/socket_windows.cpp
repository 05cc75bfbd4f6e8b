// Winsock: the platform half of UdpSocket, laid out as socket_posix.cpp is.
//
// As on POSIX, every socket call is non-blocking and waits on the socket and
// the waker together (base/waker.h), so Close never closes a socket under a
// blocked caller. What only Windows needs: Winsock started once per process,
// sockets that child processes do not inherit, SIO_UDP_CONNRESET turned off
// (else an ICMP port-unreachable from a restarting peer surfaces as
// WSAECONNRESET on the next receive and ends the receive routine), and a
// datagram longer than the buffer (WSAEMSGSIZE) dropped rather than
// returned cut.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <netioapi.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "engine/base/sockaddr.h"
#include "engine/base/windows/system_error.h"
#include "engine/base/windows/winsock.h"
#include "engine/conn/conn.h"
#include "engine/conn/socket.h"
#include "engine/conn/wildcard_addr.h"

namespace orvane::conn {

const base::Error ErrAddrFamilyNotSupported = base::Error::New(base::SystemErrorText(WSAEAFNOSUPPORT));
const base::Error ErrAddrInUse = base::Error::New(base::SystemErrorText(WSAEADDRINUSE));

namespace {

// Conditions that may clear by themselves: worth another try after a pause.
bool isTemporary(int e) {
  switch (e) {
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    case WSAETIMEDOUT:
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY:
    case WSAECONNREFUSED:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Error SystemNetError(std::string op, int code) {
  base::Error cause;
  if (code == WSAEAFNOSUPPORT) {
    cause = ErrAddrFamilyNotSupported;
  } else if (code == WSAEADDRINUSE) {
    cause = ErrAddrInUse;
  } else {
    cause = base::Error::New(base::SystemErrorText(static_cast<uint32_t>(code)));
  }
  return NetError::Make(std::move(op), std::move(cause), isTemporary(code));
}

namespace {

// Windows writes zones as interface indices ("fe80::1%12"); a name is looked
// up. Peers with a zone are link-local and rare, so nothing is cached.
std::string zoneOf(uint32_t scope) { return scope == 0 ? std::string() : std::to_string(scope); }

uint32_t scopeOf(std::string_view zone) {
  if (zone.empty()) {
    return 0;
  }
  const std::string name(zone);
  char* end = nullptr;
  const unsigned long v = std::strtoul(name.c_str(), &end, 10);
  if (end != nullptr && *end == '\0') {
    return static_cast<uint32_t>(v);
  }
  return if_nametoindex(name.c_str());
}

base::AddrPort fromSockaddr(const sockaddr_storage& ss) { return base::FromSockaddr(ss, zoneOf); }

}  // namespace

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::Listen(Family family, uint16_t port, int bufferSize) {
  const bool v4 = family == Family::IPv4;
  const std::string op = base::Sprintf("listen %s :%d", v4 ? "udp4" : "udp6", port);
  if (const int e = base::StartWinsock()) {
    return SystemNetError(op + ": WSAStartup", e);
  }
  base::UniqueSocket owned(::WSASocketW(v4 ? AF_INET : AF_INET6, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  const SOCKET fd = owned.Get();
  if (!owned.Valid()) {
    return SystemNetError(op + ": socket", WSAGetLastError());
  }
  auto fail = [&op](const char* what) { return SystemNetError(op + ": " + what, WSAGetLastError()); };
  const int one = 1;
  if (!v4 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one) != 0) {
    return fail("setsockopt");
  }
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufferSize), sizeof bufferSize);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bufferSize), sizeof bufferSize);
  BOOL reportConnReset = FALSE;
  DWORD returned = 0;
  if (::WSAIoctl(fd, SIO_UDP_CONNRESET, &reportConnReset, sizeof reportConnReset, nullptr, 0, &returned, nullptr,
                 nullptr) != 0) {
    return fail("WSAIoctl(SIO_UDP_CONNRESET)");
  }
  u_long nonBlocking = 1;
  if (::ioctlsocket(fd, FIONBIO, &nonBlocking) != 0) {
    return fail("ioctlsocket(FIONBIO)");
  }

  const WildcardAddr any(v4, port);
  if (::bind(fd, any.Get(), any.length) != 0) {
    return fail("bind");
  }
  sockaddr_storage local{};
  int localLen = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return fail("getsockname");
  }
  int wakeErr = 0;
  base::Waker waker = base::Waker::Create(wakeErr);
  if (!waker.Valid()) {
    return SystemNetError(op + ": waker", wakeErr);
  }
  const uint16_t bound = fromSockaddr(local).Port();
  return std::unique_ptr<UdpSocket>(
      new UdpSocket(family, static_cast<intptr_t>(owned.Release()), std::move(waker), bound));
}

namespace {

// Waits until `fd` is ready for `interest` or the waker is raised.
// ErrNetClosed (wrapped) for the latter; success means "try again".
base::Error waitReady(const base::Waker& waker, SOCKET fd, base::Interest interest, const std::string& op) {
  const base::WaitResult r = waker.Wait(static_cast<base::NativeHandle>(fd), interest);
  switch (r.status) {
    case base::WaitStatus::Woken:
      return NetError::Make(op, ErrNetClosed, false);
    case base::WaitStatus::Failed:
      return SystemNetError(op + ": WSAPoll", r.error);
    case base::WaitStatus::Ready:
    case base::WaitStatus::TimedOut:
      break;
  }
  return {};
}

int clampedLength(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

}  // namespace

base::Error UdpSocket::recvPlatform(std::span<uint8_t> buf, size_t& n, base::AddrPort& from) {
  const auto fd = static_cast<SOCKET>(fd_);
  for (;;) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    const int r = ::recvfrom(fd, reinterpret_cast<char*>(buf.data()), clampedLength(buf.size()), 0,
                             reinterpret_cast<sockaddr*>(&ss), &len);
    if (r >= 0) {
      n = static_cast<size_t>(r);
      from = fromSockaddr(ss);
      return {};
    }
    const int e = WSAGetLastError();
    if (e == WSAEMSGSIZE) {
      continue;
    }
    if (e != WSAEWOULDBLOCK) {
      return SystemNetError(opText("read"), e);
    }
    if (base::Error err = waitReady(waker_, fd, base::Interest::Read, opText("read"))) {
      return err;
    }
  }
}

base::Error UdpSocket::sendPlatform(std::span<const uint8_t> buf, const base::AddrPort& to) {
  sockaddr_storage ss{};
  int len = 0;
  if (!base::ToSockaddr(family_ == Family::IPv4, to, scopeOf, ss, len)) {
    return NetError::Make(opText("write"), ErrAddrFamilyNotSupported, false);
  }
  const auto fd = static_cast<SOCKET>(fd_);
  for (;;) {
    const int r = ::sendto(fd, reinterpret_cast<const char*>(buf.data()), clampedLength(buf.size()), 0,
                           reinterpret_cast<const sockaddr*>(&ss), len);
    if (r >= 0) {
      return {};
    }
    const int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK) {
      return SystemNetError(opText("write"), e);
    }
    if (base::Error err = waitReady(waker_, fd, base::Interest::Write, opText("write"))) {
      return err;
    }
  }
}

// Winsock has no call that moves several datagrams at once: one per call.
size_t UdpSocket::BatchSize() { return 1; }

base::Error UdpSocket::recvBatchPlatform(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                         std::span<base::AddrPort> from, size_t& count) {
  if (base::Error err = recvPlatform(bufs[0], sizes[0], from[0])) {
    return err;
  }
  count = 1;
  return {};
}

base::Error UdpSocket::sendBatchPlatform(std::span<const std::span<const uint8_t>> bufs, const base::AddrPort& to,
                                         size_t& sent) {
  for (const std::span<const uint8_t>& buf : bufs) {
    if (base::Error err = sendPlatform(buf, to)) {
      return err;
    }
    ++sent;
  }
  return {};
}

base::Error UdpSocket::closePlatform() {
  if (const int e = base::UniqueSocket(static_cast<SOCKET>(fd_)).Close()) {
    return SystemNetError(opText("close"), e);
  }
  return {};
}

}  // namespace orvane::conn
