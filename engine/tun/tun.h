// The virtual adapter contract the device talks to (the "tun Device"), and the
// adapter's event flags.
//
// Concurrency: `Read` is called by exactly one routine; `Write` by the peers'
// sequential receivers, possibly at the same time as `Read`. `Close` is called
// once, by the tunnel device's teardown, and must make a blocked `Read` return.
//
// Held reads: the host often answers a packet inside the write that hands it
// over (an echo reply, a TCP acknowledgement). A writer may take that answer
// itself instead of waking the reader for it: `HoldRead` before the write,
// `ReadHeld` after it, `ReleaseRead` at the end. An adapter that cannot do
// this refuses every hold (the default).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/base/bounded_queue.h"
#include "engine/base/error.h"
#include "engine/base/io_result.h"

namespace orvane::tun {

// The MTU an adapter is given when its creator asks for none; the tunnel
// adapter's MTU, which leaves a sealed packet room in a 1500-byte link.
inline constexpr int DefaultMTU = 1420;

// Bit flags; several may be set in one value.
using Event = int;
inline constexpr Event EventUp = 1;
inline constexpr Event EventDown = 2;
inline constexpr Event EventMTUUpdate = 4;

// Returned by `Read` when some packets of a multi-packet read were dropped; the
// packets it did return are still valid.
inline const base::Error ErrTooManySegments = base::Error::New("too many segments");

// Returned by `Read` and `Write` once the adapter is closed; the device's
// reader ends on it without logging a failure.
inline const base::Error ErrClosed = base::Error::New("file already closed");

// Packets handled and the error that came with them.
using IOResult = base::IOResult;

using Buffers = std::span<const std::span<uint8_t>>;

class Device {
 public:
  virtual ~Device() = default;
  // The most packets one `Read` or `Write` handles.
  virtual int BatchSize() const = 0;
  virtual base::Error Close() = 0;
  // Events for the adapter's whole life; the adapter closes the queue when it
  // is closed.
  virtual base::BoundedQueue<Event>& Events() = 0;
  // The adapter's native handle (a file descriptor or a Windows handle).
  virtual intptr_t File() = 0;
  virtual base::Result<int> MTU() = 0;
  virtual base::Result<std::string> Name() = 0;
  // Blocks until packets arrive; writes packet i at byte `offset` of bufs[i]
  // (each at least 2016 bytes) and its length into sizes[i]. A size of 0 means
  // no packet in that slot.
  virtual IOResult Read(Buffers bufs, std::span<int> sizes, int offset) = 0;
  // Writes bytes from `offset` to the end of each buffer as one IP packet.
  virtual IOResult Write(Buffers bufs, int offset) = 0;

  // True when the caller now holds the read: only while the reader waits in
  // `Read` with nothing to hand out and nobody else holds it. Until the
  // caller's `ReleaseRead`, what the host queues does not wake the reader;
  // the caller may `Write` and `ReadHeld` meanwhile. Never waits.
  virtual bool HoldRead() { return false; }
  // `Read` for the holder, which never waits: 0 packets when none is queued.
  virtual IOResult ReadHeld(Buffers /*bufs*/, std::span<int> /*sizes*/, int /*offset*/) { return {0, ErrClosed}; }
  // Ends a hold; whatever the holder left (queued packets, the rest of a
  // packet it cut) goes to the reader, which wakes for it. A holder releases
  // promptly: `Close` may wait for it.
  virtual void ReleaseRead() {}
};

}  // namespace orvane::tun
