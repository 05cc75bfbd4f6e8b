// UdpSocket: one bound UDP socket of one address family, safe to receive on,
// send on and close from different threads at once. It is the thin layer over
// the calls that differ between POSIX sockets and Winsock; everything above it
// (StdNetBind) is portable.
//
// Close wakes every caller blocked in RecvFrom or SendTo, which then return an
// error that `Is(ErrNetClosed)`, waits until they have left, and only then
// releases the system handle. So no call can ever touch a handle number that
// the system has already reused for something else. Calls made after Close
// fail the same way at once.
//
// Errors are `NetError`s (conn.h) whose cause is ErrNetClosed,
// ErrAddrFamilyNotSupported, ErrAddrInUse or the system's error text.
//
// The platform halves: socket_posix.cpp and socket_windows.cpp (Winsock,
// started once per process; sockets are not inherited by child processes).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "engine/base/call_gate.h"
#include "engine/base/error.h"
#include "engine/base/mutex.h"
#include "engine/base/netip.h"
#include "engine/base/waker.h"
#include "engine/conn/datagram_splitter.h"

namespace orvane::conn {

// The platform's errors for these conditions; their texts are the platform's,
// only their identity matters.
extern const base::Error ErrAddrFamilyNotSupported;
extern const base::Error ErrAddrInUse;

// The NetError for the system's error `code` (errno, or a Winsock error)
// during `op`: the sentinel above as the cause where one applies, else the
// system's text; temporary when the condition may clear by itself (no
// buffers, unreachable, reset, timed out, interrupted).
[[nodiscard]] base::Error SystemNetError(std::string op, int code);

enum class Family { IPv4, IPv6 };

class UdpSocket {
 public:
  // A socket of `family` bound to every local address and `port` (0 = any
  // free port). An IPv6 socket serves IPv6 only. The receive and then the
  // send buffer sizes are set to `bufferSize` before binding; a refusal is
  // ignored.
  [[nodiscard]] static base::Result<std::unique_ptr<UdpSocket>> Listen(Family family, uint16_t port,
                                                                      int bufferSize);

  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  [[nodiscard]] Family GetFamily() const { return family_; }
  [[nodiscard]] uint16_t LocalPort() const { return port_; }
  // The descriptor (a SOCKET on Windows), to inspect its options; meaningless
  // after Close.
  [[nodiscard]] intptr_t NativeHandle() const { return fd_; }

  // Blocks until one datagram arrives and puts it at the start of `buf`. `n`
  // gets its length and `from` its sender. A datagram longer than `buf` is
  // cut to fit on POSIX; Winsock refuses it (WSAEMSGSIZE), so there it is
  // dropped and the wait goes on.
  [[nodiscard]] base::Error RecvFrom(std::span<uint8_t> buf, size_t& n, base::AddrPort& from);
  // Sends `buf` as one datagram, waiting for buffer room if need be. An
  // address of the other family is ErrAddrFamilyNotSupported.
  [[nodiscard]] base::Error SendTo(std::span<const uint8_t> buf, const base::AddrPort& to);

  // The most datagrams one RecvBatch call returns and one system call sends:
  // more than one where the system moves several per call (recvmmsg and
  // sendmmsg), else 1.
  [[nodiscard]] static size_t BatchSize();
  // Blocks until a datagram arrives, then also takes those already queued,
  // up to min(bufs.size(), BatchSize()); `count` gets how many. Datagram i is
  // handled as RecvFrom handles one, into bufs[i], sizes[i] and from[i];
  // `sizes` and `from` are at least as long as `bufs`.
  [[nodiscard]] base::Error RecvBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                      std::span<base::AddrPort> from, size_t& count);
  // Sends each buffer as one datagram to `to`, in order, however many there
  // are, waiting for buffer room if need be. Stops at the first datagram that
  // fails and returns its error; `sent` gets how many went before it.
  [[nodiscard]] base::Error SendBatch(std::span<const std::span<const uint8_t>> bufs, const base::AddrPort& to,
                                      size_t& sent);

  // Idempotent; the second and later calls return success at once. Returns
  // the system's error from releasing the handle, if any.
  base::Error Close();

 private:
  UdpSocket(Family family, intptr_t fd, base::Waker waker, uint16_t port,
            std::unique_ptr<DatagramSplitter> joined = nullptr);

  // "read udp4 0.0.0.0:51820" and the like, for error texts.
  [[nodiscard]] std::string opText(const char* verb) const;

  // The platform part (socket_posix.cpp / socket_windows.cpp). The recv and
  // send calls run while admitted, so the handles are valid; they return
  // ErrNetClosed as soon as the waker is raised.
  base::Error recvPlatform(std::span<uint8_t> buf, size_t& n, base::AddrPort& from);
  base::Error sendPlatform(std::span<const uint8_t> buf, const base::AddrPort& to);
  base::Error recvBatchPlatform(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                std::span<base::AddrPort> from, size_t& count);
  // recvBatchPlatform where datagrams arrive joined (POSIX only).
  base::Error recvJoined(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         std::span<base::AddrPort> from, size_t& count);
  base::Error sendBatchPlatform(std::span<const std::span<const uint8_t>> bufs, const base::AddrPort& to,
                                size_t& sent);
  // Releases the socket handle.
  base::Error closePlatform();

  const Family family_;
  // A descriptor, or a SOCKET on Windows.
  const intptr_t fd_;
  // Raised once Close has begun; closed with the socket.
  base::Waker waker_;
  const uint16_t port_;
  // Runs of datagrams of one size go out as one segmented send (Linux's
  // UDP_SEGMENT); cleared once the system refuses it for this socket.
  std::atomic<bool> segmentOffload_{true};
  // Where the system hands runs of datagrams over joined (Linux's UDP_GRO):
  // what a receive brought and has not handed out yet; null elsewhere.
  base::Mutex joinedMu_;
  const std::unique_ptr<DatagramSplitter> joined_ ORVANE_PT_GUARDED_BY(joinedMu_);
  base::CallGate gate_;
};

}  // namespace orvane::conn
