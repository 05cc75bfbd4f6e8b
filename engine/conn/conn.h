// The UDP transport contract the device talks to: `Bind`, `Endpoint` and the
// receive functions a bind hands out when it is opened.
//
// Concurrency: one routine per `ReceiveFunc` calls it while peers' senders call
// `Send` and, at teardown, the device calls `Close`; implementations must allow
// all three at once. `Open`, `Close` and `SetMark` are only called by the
// device under its exclusive transport lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/netip.h"

namespace orvane::conn {

// Message slots the portable transport prepares per batch.
inline constexpr int IdealBatchSize = 128;

inline const base::Error ErrBindAlreadyOpen = base::Error::New("bind is already open");
inline const base::Error ErrWrongEndpointType =
    base::Error::New("endpoint type does not correspond with bind type");
// What a receive function returns once its bind is closed; the device's receive
// routine ends silently on it.
inline const base::Error ErrNetClosed = base::Error::New("use of closed network connection");

// A count of datagrams or packets handled, with the error that stopped the call.
// Both matter: a partial result can come with an error.
struct IOResult {
  int n = 0;
  base::Error err;
};

// The remote address as bytes (address then port), the source identity of
// cookie checks.
struct EndpointBytes {
  std::array<uint8_t, 18> data{};
  uint8_t len = 0;
  std::span<const uint8_t> View() const { return {data.data(), len}; }
};

// One remote UDP address as a transport holds it, possibly with a remembered
// local source. Shared by the peer that uses it and by in-flight elements.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual void ClearSrc() = 0;
  virtual base::Addr DstIP() const = 0;
  virtual EndpointBytes DstToBytes() const = 0;
  // Address, ":" and port; an IPv6 address in square brackets.
  virtual std::string DstToString() const = 0;
  virtual base::Addr SrcIP() const = 0;
  virtual std::string SrcToString() const = 0;
};

using Buffers = std::span<const std::span<uint8_t>>;

// Blocks until datagrams arrive; places datagram i at the start of bufs[i]
// (each at least 2016 bytes), its length in sizes[i] and its sender in eps[i].
// All three spans have the same length.
struct ReceiveFunc {
  using Fn = std::function<IOResult(Buffers bufs, std::span<int> sizes, std::span<std::shared_ptr<Endpoint>> eps)>;

  // The function's name, e.g. "StdNetBind::receiveIPv4"; feeds `PrettyName`.
  std::string name;
  Fn fn;

  IOResult operator()(Buffers bufs, std::span<int> sizes, std::span<std::shared_ptr<Endpoint>> eps) const {
    return fn(bufs, sizes, eps);
  }
  // "v4" or "v6" for names ending in "IPv4" or "IPv6", else the last name
  // component, or the function's address when it has no name.
  std::string PrettyName() const;
};

// The UDP transport shared by all peers of a device.
class Bind {
 public:
  struct OpenResult {
    std::vector<ReceiveFunc> recvFns;
    uint16_t selectedPort = 0;
  };

  virtual ~Bind() = default;
  // The most datagrams one receive or send call handles.
  virtual int BatchSize() const = 0;
  // Makes every blocked receive function return `ErrNetClosed`. Closing a
  // transport that is not open succeeds.
  virtual base::Error Close() = 0;
  // Port 0 asks for any free port; the result names the port bound.
  virtual base::Result<OpenResult> Open(uint16_t port) = 0;
  virtual base::Result<std::shared_ptr<Endpoint>> ParseEndpoint(std::string_view s) = 0;
  // Sends each buffer as one datagram, in order. `ErrWrongEndpointType` when the
  // endpoint was made by another transport.
  virtual base::Error Send(std::span<const std::span<const uint8_t>> bufs, Endpoint& endpoint) = 0;
  virtual base::Error SetMark(uint32_t mark) = 0;
};

}  // namespace orvane::conn
