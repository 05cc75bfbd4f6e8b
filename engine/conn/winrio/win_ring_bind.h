// WinRingBind: the UDP transport over Windows Registered I/O. One IPv4 and
// one IPv6 socket on the same port, each with a receive ring and a send ring
// of 1024 slots in memory registered once; completions arrive on completion
// queues tied to I/O completion ports. A receiver checks its queue a few
// times before it pays for a notification and a blocking wait; a sender
// reclaims finished slots in bulk at its next send and blocks only while all
// 1024 are in flight. WinRingEndpoint is its endpoint: the system's socket
// address, the same 32 bytes every slot holds.
//
// NewWinRingBind (default_bind.h) gives this transport when the host offers
// registered I/O (Initialize), else StdNetBind.
//
// Thread-safety: as conn.h asks. Each family's receive ring serves one
// receiver at a time and its send ring one sender at a time; every posting on
// a family's request queue is serialised. Lock order: the bind's `mu`, a
// ring's `mu`, the family's `mu`. Close flips `isOpen` and wakes every
// waiter through its completion port before it takes `mu` exclusively, so it
// never waits for a call that waits for it.
//
// Closing closes each socket first, which ends its request queue and aborts
// what is posted there, and only then the completion queues, ports,
// registrations and memory: a buffer is never deregistered or freed while a
// request still names it (closing a completion queue cancels nothing).
//
// Faults no input can cause stop the process: "cq is corrupt" when a
// completion queue reports damage or hands back a completion that does not
// name the oldest slot in flight (a request queue completes in posting
// order, so a completion is always the oldest one's), "ring is full" when no
// slot is free where one must be.
// Windows only.
#pragma once

#include <winsock2.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/mutex.h"
#include "engine/base/thread_annotations.h"
#include "engine/conn/conn.h"
#include "engine/conn/winrio/rio.h"

namespace orvane::conn {

// A send of a datagram longer than a slot.
inline const base::Error ErrShortBuffer = base::Error::New("short buffer");
// A completion port woke a waiter but the queue behind it held nothing.
inline const base::Error ErrNoProgress = base::Error::New("woken without a completion");

namespace winrio {

// The availability test, run once per process; later calls return its
// answer. When registered I/O does not work and the system's major version
// is 8 or more, "Registered I/O is unavailable: %v" goes to the notice sink.
[[nodiscard]] bool Initialize();

// The system's function table. Precondition: Initialize() returned true.
[[nodiscard]] const RioFunctionTable& SystemTable();

// A socket address as the system lays it out (SOCKADDR_INET): family 2
// (IPv4) or 23 (IPv6) in host order, then the port in network order and the
// rest of the family's record.
struct RawSockaddr {
  uint16_t family = 0;
  std::array<uint8_t, 30> data{};
};
static_assert(sizeof(RawSockaddr) == 32);

}  // namespace winrio

// An immutable remote address. One of another family than 2 or 23 is
// nobody: a send to it sends nothing.
class WinRingEndpoint final : public Endpoint {
 public:
  WinRingEndpoint() = default;
  explicit WinRingEndpoint(const winrio::RawSockaddr& raw) : raw_(raw) {}

  // There is no remembered source to forget.
  void ClearSrc() override {}
  // The address without zone; invalid for any other family.
  base::Addr DstIP() const override;
  // Address bytes (4 or 16), then the port low byte first; empty for any
  // other family.
  EndpointBytes DstToBytes() const override;
  // "192.0.2.1:80", "[2001:db8::1]:80", "[fe80::1%12]:80" (the scope
  // identifier when it is not 0); empty for any other family.
  std::string DstToString() const override;
  base::Addr SrcIP() const override { return base::Addr(); }
  std::string SrcToString() const override { return std::string(); }

  [[nodiscard]] const winrio::RawSockaddr& Raw() const { return raw_; }

 private:
  const winrio::RawSockaddr raw_{};
};

class WinRingBind final : public Bind {
 public:
  static constexpr uint32_t packetsPerRing = 1024;
  static constexpr uint32_t bytesPerPacket = 2016;
  static constexpr int receiveSpins = 15;

  // A closed bind whose rings go through `rio`, which outlives the bind.
  explicit WinRingBind(const winrio::RioFunctionTable& rio);
  ~WinRingBind() override;
  WinRingBind(const WinRingBind&) = delete;
  WinRingBind& operator=(const WinRingBind&) = delete;

  int BatchSize() const override { return 1; }
  // Always succeeds; a bind that is not open is left as it is.
  base::Error Close() override ORVANE_EXCLUDES(mu);
  // Receive functions "WinRingBind::receiveIPv4" and "...receiveIPv6" and the
  // port both sockets share (with port 0, a clash of the IPv6 socket on the
  // port the IPv4 one got starts over, at most 100 times). Both families or
  // neither: any failure releases everything and is returned.
  base::Result<OpenResult> Open(uint16_t port) override ORVANE_EXCLUDES(mu);
  // Numeric "address:port" only, IPv6 in square brackets; an IPv4-mapped
  // address becomes IPv4, since the IPv6 socket serves IPv6 only.
  base::Result<std::shared_ptr<Endpoint>> ParseEndpoint(std::string_view s) override;
  // ErrShortBuffer for a datagram longer than a slot; the datagrams before
  // it have gone.
  base::Error Send(std::span<const std::span<const uint8_t>> bufs, Endpoint& endpoint) override
      ORVANE_EXCLUDES(mu);
  // Routing marks are not supported by this transport; success, no effect.
  base::Error SetMark(uint32_t mark) override;
  // Pins both sockets while open, and those of every later Open
  // (underlay.h); the first refusal is returned.
  base::Error SetUnderlay(uint32_t ifIndex) override ORVANE_EXCLUDES(mu);

 private:
  struct ringPacket {
    winrio::RawSockaddr addr;
    std::array<uint8_t, bytesPerPacket> data;
  };
  static_assert(sizeof(ringPacket) == 2048);
  static constexpr DWORD ringBytes = packetsPerRing * sizeof(ringPacket);

  // Made and released only under the bind's exclusive `mu`; the counters
  // move under the ring's own `mu` in between.
  struct ringBuffer {
    ringPacket* packets = nullptr;
    uint32_t head ORVANE_GUARDED_BY(mu) = 0;
    uint32_t tail ORVANE_GUARDED_BY(mu) = 0;
    winrio::RioBufferId id = winrio::invalidBufferId;
    HANDLE iocp = nullptr;
    bool isFull ORVANE_GUARDED_BY(mu) = false;
    winrio::RioCq cq = winrio::invalidCq;
    base::Mutex mu;
    OVERLAPPED overlapped{};

    [[nodiscard]] uint32_t inFlight() const ORVANE_REQUIRES(mu);
    [[nodiscard]] ringPacket& handOut() ORVANE_REQUIRES(mu);
    // Undoes the last handOut, whose request never reached the queue.
    void takeBack() ORVANE_REQUIRES(mu);
    // The slot the next completion must name: the oldest in flight.
    [[nodiscard]] ringPacket& oldest() ORVANE_REQUIRES(mu);
    // Stops the process unless the `k` completions name the `k` oldest slots
    // in flight, in order.
    void checkCompleted(const winrio::RioResult* results, uint32_t k) ORVANE_REQUIRES(mu);
    void retire(uint32_t k) ORVANE_REQUIRES(mu);
  };

  struct afWinRingBind {
    SOCKET sock = INVALID_SOCKET;
    ringBuffer rx;
    ringBuffer tx;
    winrio::RioRq rq = winrio::invalidRq;
    base::Mutex mu;
    // Nothing sets it; kept for the shape of the record.
    bool blackhole = false;
    // Where a send dequeues its ring's completions; guarded by tx.mu.
    std::array<winrio::RioResult, packetsPerRing> sendResults{};
  };

  base::Error openRing(ringBuffer& ring, const std::string& op) ORVANE_REQUIRES(mu);
  base::Error openFamily(afWinRingBind& af, bool v4, uint16_t port, uint16_t& bound) ORVANE_REQUIRES(mu);
  base::Error insertReceiveRequest(afWinRingBind& af) ORVANE_REQUIRES_SHARED(mu) ORVANE_REQUIRES(af.rx.mu);
  void closeRing(ringBuffer& ring) ORVANE_REQUIRES(mu);
  void closeSequence() ORVANE_REQUIRES(mu);

  IOResult receive(afWinRingBind& af, uint64_t opening, const char* op, Buffers bufs, std::span<int> sizes,
                   std::span<std::shared_ptr<Endpoint>> eps) ORVANE_EXCLUDES(mu);
  base::Error sendOne(afWinRingBind& af, const winrio::RawSockaddr& to, std::span<const uint8_t> datagram,
                      const char* op) ORVANE_REQUIRES_SHARED(mu);
  // A dequeue that stops the process on a damaged queue.
  ULONG dequeue(ringBuffer& ring, winrio::RioResult* results, ULONG n) ORVANE_REQUIRES(ring.mu);
  // Arms a notification and waits on the ring's port; the closed error once
  // Close has begun.
  base::Error awaitCompletion(ringBuffer& ring, const char* op) ORVANE_REQUIRES(ring.mu);

  const winrio::RioFunctionTable& rio_;
  afWinRingBind v4;
  afWinRingBind v6;
  base::RWMutex mu;
  // 0 closed, 1 open, 2 closing.
  std::atomic<uint32_t> isOpen{0};
  // Counts openings, so that the receive functions of an earlier one stay
  // closed once the bind is open again.
  uint64_t opening ORVANE_GUARDED_BY(mu) = 0;
  // Set under a shared hold of `mu` (receivers wait holding it shared), read
  // by Open under the exclusive one.
  std::atomic<uint32_t> underlay{0};

  base::Error pinSockets() ORVANE_REQUIRES_SHARED(mu);
};

}  // namespace orvane::conn
