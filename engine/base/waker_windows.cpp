// Windows only: the signal is a UDP socket on the loopback address,
// connected to itself, that is sent one datagram on Wake and never drained,
// so it stays readable and every WSAPoll that watches it returns.
//
// WSAPoll, not an event and WaitForMultipleObjects: it is level-triggered and
// lets several threads wait on one socket at once with different interests,
// as poll(2) does for the POSIX half, whereas WSAEventSelect ties one
// edge-triggered event to a socket. SO_EXCLUSIVEADDRUSE and the connection to
// itself keep other programs from raising the signal: a connected socket
// takes datagrams only from its peer, and nobody else can bind that address.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>

#include "engine/base/fatal.h"
#include "engine/base/waker.h"
#include "engine/base/windows/winsock.h"

namespace orvane::base {

struct Waker::Impl {
  UniqueSocket sock;
  // Wake sends once, so the buffer never fills.
  mutable std::atomic<bool> raised{false};
};

Waker::Waker() = default;
Waker::~Waker() = default;
Waker::Waker(Waker&&) noexcept = default;
Waker& Waker::operator=(Waker&&) noexcept = default;

Waker Waker::Create(int& error) {
  if (const int e = StartWinsock()) {
    error = e;
    return Waker();
  }
  UniqueSocket sock(::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!sock.Valid()) {
    error = WSAGetLastError();
    return Waker();
  }
  const int one = 1;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof self;
  u_long nonBlocking = 1;
  if (::setsockopt(sock.Get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) != 0 ||
      ::bind(sock.Get(), reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      ::getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
      ::connect(sock.Get(), reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      ::ioctlsocket(sock.Get(), FIONBIO, &nonBlocking) != 0) {
    error = WSAGetLastError();
    return Waker();
  }
  error = 0;
  Waker w;
  w.impl_ = std::make_unique<Impl>();
  w.impl_->sock = std::move(sock);
  return w;
}

const Waker::Impl& Waker::impl() const {
  if (impl_ == nullptr) Fatal("waker used while empty or closed");
  return *impl_;
}

void Waker::Wake() const {
  const Impl& i = impl();
  if (i.raised.exchange(true)) return;
  const char b = 1;
  // The socket's buffer is empty, so only a broken system refuses this; a
  // lost wake would leave closers waiting for ever.
  if (::send(i.sock.Get(), &b, 1, 0) != 1) Fatal("waker: cannot raise the signal");
}

WaitResult Waker::Wait(NativeHandle handle, Interest interest) const {
  Watch w{handle, interest};
  return WaitAny(std::span<Watch>(&w, 1));
}

WaitResult Waker::WaitAny(std::span<Watch> watches, std::optional<std::chrono::milliseconds> timeout) const {
  if (watches.size() > MaxWatches) Fatal("waker: too many watches");
  std::array<WSAPOLLFD, MaxWatches + 1> fds{};
  fds[0].fd = impl().sock.Get();
  fds[0].events = POLLRDNORM;
  for (size_t i = 0; i < watches.size(); i++) {
    fds[i + 1].fd = static_cast<SOCKET>(watches[i].handle);
    fds[i + 1].events = watches[i].interest == Interest::Read ? POLLRDNORM : POLLWRNORM;
    watches[i].ready = false;
  }
  int ms = -1;
  if (timeout) {
    ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout->count(), 0, INT_MAX));
  }
  // Winsock has no signals to interrupt a wait, so there is nothing to retry.
  const int n = ::WSAPoll(fds.data(), static_cast<ULONG>(watches.size() + 1), ms);
  if (n == SOCKET_ERROR) return {WaitStatus::Failed, WSAGetLastError()};
  for (size_t i = 0; i < watches.size(); i++) {
    watches[i].ready = fds[i + 1].revents != 0;
  }
  if (fds[0].revents != 0) return {WaitStatus::Woken};
  if (n == 0) return {WaitStatus::TimedOut};
  return {WaitStatus::Ready};
}

void Waker::Close() { impl_.reset(); }

}  // namespace orvane::base
