// The UDP transport contract the device talks to: `Bind`, `Endpoint` and the
// receive functions a bind hands out when it is opened.
//
// Concurrency: one routine per `ReceiveFunc` calls it while peers' senders call
// `Send` and, at teardown, the device calls `Close`; implementations must allow
// all three at once. `Open`, `Close` and `SetMark` are only called by the
// device under its exclusive transport lock.
//
// Errors: a receive function returns an error that `Is(ErrNetClosed)` once
// its bind is closed, and keeps doing so even after the bind is opened
// again; so does `Send` on a bind that is not open (before `Open`, after
// `Close`). Other failures come as `NetError`, which says whether they are
// temporary.
//
// testing/bind_contract.h holds the cases every transport passes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/io_result.h"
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

// A socket-layer failure: what was being done, and the cause (a sentinel
// such as ErrNetClosed or the platform's address-in-use error where one
// applies, so `Is` finds it). Receive routines ask `Temporary()` whether
// trying again later may help; a permanent error ends them. Immutable.
class NetError final : public base::ErrorBase {
 public:
  NetError(std::string op, base::Error cause, bool temporary)
      : op_(std::move(op)), cause_(std::move(cause)), temporary_(temporary) {}

  // `op` reads like "read udp4 0.0.0.0:51820"; the text is "op: cause".
  [[nodiscard]] static base::Error Make(std::string op, base::Error cause, bool temporary);

  [[nodiscard]] std::string Text() const override;
  [[nodiscard]] base::Error Unwrap() const override { return cause_; }
  [[nodiscard]] bool Temporary() const { return temporary_; }
  [[nodiscard]] const std::string& Op() const { return op_; }

 private:
  const std::string op_;
  const base::Error cause_;
  const bool temporary_;
};

// Datagrams handled and the error that stopped the call.
using IOResult = base::IOResult;

// The remote address as bytes (address, any zone text, then the port
// little-endian), the source identity of cookie checks. A zone longer than
// MaxZoneBytes is cut: interface names are shorter on every platform we run.
struct EndpointBytes {
  static constexpr size_t MaxZoneBytes = 16;
  std::array<uint8_t, 16 + MaxZoneBytes + 2> data{};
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
  // endpoint was made by another transport; an error that `Is(ErrNetClosed)`
  // when the bind is not open.
  virtual base::Error Send(std::span<const std::span<const uint8_t>> bufs, Endpoint& endpoint) = 0;
  virtual base::Error SetMark(uint32_t mark) = 0;
  // Pins the transport's sockets, those open now and those a later Open
  // makes, to the interface `ifIndex` (0 lifts the pin), so that its own
  // datagrams leave by the network underneath and never by a route into a
  // tunnel the host sends through this transport. A transport that cannot
  // pin ignores it.
  virtual base::Error SetUnderlay(uint32_t ifIndex) {
    (void)ifIndex;
    return {};
  }
};

}  // namespace orvane::conn
