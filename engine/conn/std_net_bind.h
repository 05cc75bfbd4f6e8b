// StdNetBind: the portable UDP transport. One IPv4 and one IPv6 socket bound
// to the same port. A receive call returns the datagrams already queued, up to
// BatchSize (UdpSocket::BatchSize: 128 on POSIX, 1 on Winsock); a batch is
// sent in order, every one of its datagrams however long it is, as many per
// system call as the system takes.
// StdNetEndpoint is its endpoint: a plain remote address and port.
//
// Thread-safety: the two receive functions, any number of Send calls and
// Close may run at once; Close makes blocked receive calls return an error
// that `Is(ErrNetClosed)`. Open, Close and SetMark are serialised by `mu`.
// Receive functions handed out by one Open keep reporting closed after a
// Close, even once the bind is opened again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/mutex.h"
#include "engine/base/netip.h"
#include "engine/base/thread_annotations.h"
#include "engine/conn/conn.h"
#include "engine/conn/socket.h"

namespace orvane::conn {

class StdNetEndpoint final : public Endpoint {
 public:
  explicit StdNetEndpoint(const base::AddrPort& dst) : dst_(dst) {}

  // There is no remembered source to forget.
  void ClearSrc() override {}
  base::Addr DstIP() const override { return dst_.Addr(); }
  // Address bytes (4 or 16), any zone text, then the port little-endian.
  EndpointBytes DstToBytes() const override;
  // "192.0.2.1:80", "[2001:db8::1]:80", "[fe80::1%eth0]:80".
  std::string DstToString() const override { return dst_.String(); }
  base::Addr SrcIP() const override { return base::Addr(); }
  std::string SrcToString() const override { return std::string(); }

  [[nodiscard]] const base::AddrPort& Dst() const { return dst_; }

 private:
  const base::AddrPort dst_;
};

class StdNetBind final : public Bind {
 public:
  static constexpr int socketBufferSize = 7 << 20;

  // Opens one socket; the seam lets tests stand in for the system.
  using ListenFunc = std::function<base::Result<std::unique_ptr<UdpSocket>>(Family family, uint16_t port)>;

  StdNetBind();
  explicit StdNetBind(ListenFunc listenNet);
  ~StdNetBind() override;
  StdNetBind(const StdNetBind&) = delete;
  StdNetBind& operator=(const StdNetBind&) = delete;

  int BatchSize() const override { return static_cast<int>(UdpSocket::BatchSize()); }
  // Returns the IPv4 socket's close error if any, else the IPv6 socket's.
  base::Error Close() override ORVANE_EXCLUDES(mu);
  // Receive functions "StdNetBind::receiveIPv4" then "StdNetBind::receiveIPv6",
  // each only if its socket opened; the port is the IPv6 socket's (0 without
  // one). ErrBindAlreadyOpen when open; ErrAddrFamilyNotSupported when
  // neither family is available. With port 0, an IPv6 clash on the port the
  // IPv4 socket got starts over, at most 100 times.
  base::Result<OpenResult> Open(uint16_t port) override ORVANE_EXCLUDES(mu);
  // "address:port", IPv6 in square brackets; the parse error unchanged.
  base::Result<std::shared_ptr<Endpoint>> ParseEndpoint(std::string_view s) override;
  // IPv6 addresses (IPv4-mapped ones too) go out of the IPv6 socket, the rest
  // out of the IPv4 one. ErrNetClosed when the bind is not open;
  // ErrAddrFamilyNotSupported when it is but that family's socket did not
  // open. Stops at the first failed datagram and returns its error.
  base::Error Send(std::span<const std::span<const uint8_t>> bufs, Endpoint& endpoint) override
      ORVANE_EXCLUDES(mu);
  // Routing marks are not supported by this transport; success, no effect.
  base::Error SetMark(uint32_t mark) override;
  // Pins both sockets (underlay.h); a socket that refuses keeps its old pin
  // and the first refusal is returned. A later Open pins its sockets too.
  base::Error SetUnderlay(uint32_t ifIndex) override;

 private:
  const ListenFunc listenNet;
  base::Mutex mu;
  std::shared_ptr<UdpSocket> ipv4 ORVANE_GUARDED_BY(mu);
  std::shared_ptr<UdpSocket> ipv6 ORVANE_GUARDED_BY(mu);
  uint32_t underlay ORVANE_GUARDED_BY(mu) = 0;

  base::Error pinLocked() ORVANE_REQUIRES(mu);
};

}  // namespace orvane::conn
