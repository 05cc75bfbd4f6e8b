// The portable half of UdpSocket: admission of calls and the close sequence.
#include "engine/conn/socket.h"

#include <algorithm>
#include <utility>

#include "engine/conn/conn.h"

namespace orvane::conn {

UdpSocket::UdpSocket(Family family, intptr_t fd, base::Waker waker, uint16_t port,
                     std::unique_ptr<DatagramSplitter> joined)
    : family_(family), fd_(fd), waker_(std::move(waker)), port_(port), joined_(std::move(joined)) {}

// The destructor closes, so the handle is released only after callers inside the gate have left.
UdpSocket::~UdpSocket() { (void)Close(); }

std::string UdpSocket::opText(const char* verb) const {
  // For verb "read" on IPv6 port 51820 this gives "read udp6 [::]:51820"; the wildcard address is
  // shown, not a bound one.
  return base::Sprintf("%s %s %s", verb, family_ == Family::IPv4 ? "udp4" : "udp6",
                       family_ == Family::IPv4 ? base::Sprintf("0.0.0.0:%d", port_) : base::Sprintf("[::]:%d", port_));
}

base::Error UdpSocket::RecvFrom(std::span<uint8_t> buf, size_t& n, base::AddrPort& from) {
  n = 0;
  // Enter fails once Close has begun; the error is marked permanent, so receive routines stop
  // instead of retrying.
  if (!gate_.Enter()) {
    return NetError::Make(opText("read"), ErrNetClosed, false);
  }
  base::Error err = recvPlatform(buf, n, from);
  gate_.Leave();
  return err;
}

base::Error UdpSocket::SendTo(std::span<const uint8_t> buf, const base::AddrPort& to) {
  if (!gate_.Enter()) {
    return NetError::Make(opText("write"), ErrNetClosed, false);
  }
  base::Error err = sendPlatform(buf, to);
  gate_.Leave();
  return err;
}

base::Error UdpSocket::RecvBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 std::span<base::AddrPort> from, size_t& count) {
  count = 0;
  if (!gate_.Enter()) {
    return NetError::Make(opText("read"), ErrNetClosed, false);
  }
  // Capped by the shortest span and BatchSize; when that is 0, no system call is made and success
  // comes back with count 0.
  const size_t n = std::min({bufs.size(), sizes.size(), from.size(), BatchSize()});
  base::Error err = n == 0 ? base::Error() : recvBatchPlatform(bufs.first(n), sizes, from, count);
  gate_.Leave();
  return err;
}

base::Error UdpSocket::SendBatch(std::span<const std::span<const uint8_t>> bufs, const base::AddrPort& to,
                                 size_t& sent) {
  sent = 0;
  if (!gate_.Enter()) {
    return NetError::Make(opText("write"), ErrNetClosed, false);
  }
  base::Error err = bufs.empty() ? base::Error() : sendBatchPlatform(bufs, to, sent);
  gate_.Leave();
  return err;
}

base::Error UdpSocket::Close() {
  if (!gate_.BeginClose()) {
    return {};
  }
  // Order matters: wake blocked callers, wait until all have left the gate, then release the
  // handle, so no call uses a reused descriptor; the waker closes last because callers wait on it.
  waker_.Wake();
  gate_.AwaitIdle();
  base::Error err = closePlatform();
  waker_.Close();
  return err;
}

}  // namespace orvane::conn
