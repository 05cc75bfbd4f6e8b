// In-memory UDP for tests: a MemoryNetwork is a tiny switch, a MemoryBind a
// `conn::Bind` plugged into it, a MemoryEndpoint a `conn::Endpoint` naming an
// address on it. Two tunnel devices over two binds of one network talk to each
// other in-process, with no sockets, so tests can lose, duplicate, reorder,
// hold back and inspect every datagram and move a client to a new address.
//
// Semantics follow UDP: a datagram sent to an address nobody has opened, or to
// a bind whose inbox is full, is dropped silently (and counted). Each buffer
// given to `Send` is one datagram; datagrams of one `Send` arrive in order.
// Fault injection and capture happen on the sending side.
//
// Thread-safety: every method may be called from any thread; a receive call,
// many `Send` calls and `Close` may run at once. Hooks run on the sending
// thread without any lock of ours held, possibly on several threads at once,
// so they must be thread-safe themselves; they may call back into the bind.
// Lifetime: the network must outlive its binds; endpoints are plain values.
// Lock order: bind, then network, then a bind's inbox.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/mutex.h"
#include "engine/base/netip.h"
#include "engine/base/thread_annotations.h"
#include "engine/conn/conn.h"

namespace orvane::testing {

// Opening an address and port that another bind of the network holds.
inline const base::Error ErrAddrInUse = base::Error::New("address already in use");

// How long the blocking test helpers wait before giving up, so that a broken
// test fails instead of hanging.
inline constexpr std::chrono::milliseconds DefaultTestWait{30000};

class MemoryEndpoint : public conn::Endpoint {
 public:
  explicit MemoryEndpoint(const base::AddrPort& dst) : dst_(dst) {}

  void ClearSrc() override { clearSrcCalls_.fetch_add(1, std::memory_order_relaxed); }
  base::Addr DstIP() const override { return dst_.Addr(); }
  // Address bytes, then the port little-endian.
  conn::EndpointBytes DstToBytes() const override;
  std::string DstToString() const override { return dst_.String(); }
  // No local source is ever remembered.
  base::Addr SrcIP() const override { return base::Addr(); }
  std::string SrcToString() const override { return std::string(); }

  const base::AddrPort& Dst() const { return dst_; }
  int ClearSrcCalls() const { return clearSrcCalls_.load(std::memory_order_relaxed); }

 private:
  const base::AddrPort dst_;
  std::atomic<int> clearSrcCalls_{0};
};

// One datagram in flight: the bytes, who sent it and where it goes.
struct Datagram {
  std::vector<uint8_t> bytes;
  base::AddrPort source;
  base::AddrPort destination;
  // In the capture log: which Send call of the bind carried it (from 1), so
  // that datagrams sent as one batch can be told apart.
  uint64_t call = 0;
};

namespace memory_internal {
class Inbox;
enum class Delivery { Delivered, NoRoute, Overflow };
}  // namespace memory_internal

class MemoryNetwork {
 public:
  // Ports handed out for Open(0) start here.
  static constexpr uint16_t FirstEphemeralPort = 40000;

  MemoryNetwork() = default;
  MemoryNetwork(const MemoryNetwork&) = delete;
  MemoryNetwork& operator=(const MemoryNetwork&) = delete;

  // Whether some bind is open at `at`.
  [[nodiscard]] bool IsOpen(const base::AddrPort& at) const ORVANE_EXCLUDES(mu_);

 private:
  friend class MemoryBind;

  // Port 0 picks a free one. ErrAddrInUse when `at` is taken.
  base::Result<base::AddrPort> attach(base::AddrPort at, std::shared_ptr<memory_internal::Inbox> inbox)
      ORVANE_EXCLUDES(mu_);
  // Removes `at` only if it still belongs to `inbox`.
  void detach(const base::AddrPort& at, const memory_internal::Inbox* inbox) ORVANE_EXCLUDES(mu_);
  memory_internal::Delivery deliver(Datagram d) ORVANE_EXCLUDES(mu_);

  mutable base::Mutex mu_;
  std::map<base::AddrPort, std::shared_ptr<memory_internal::Inbox>> binds_ ORVANE_GUARDED_BY(mu_);
  uint16_t nextPort_ ORVANE_GUARDED_BY(mu_) = FirstEphemeralPort;
};

class MemoryBind : public conn::Bind {
 public:
  static constexpr size_t DefaultInboxCapacity = 4096;

  // What becomes of one sent datagram.
  enum class Verdict {
    Deliver,
    Drop,
    Duplicate,  // delivered twice, back to back
    Hold,       // kept back until ReleaseHeld(), to reorder
  };
  // Sees (and may change) every datagram this bind sends, after capture.
  using Hook = std::function<Verdict(Datagram&)>;

  struct Counters {
    // Sending side.
    uint64_t sent = 0;        // datagrams handed to Send
    uint64_t delivered = 0;   // copies that reached an inbox, duplicates and releases included
    uint64_t dropped = 0;     // by the hook
    uint64_t duplicated = 0;  // extra copies made by the hook
    uint64_t held = 0;        // held back by the hook
    uint64_t lost = 0;        // nobody open at the destination, or its inbox full
    // Receiving side.
    uint64_t received = 0;    // datagrams returned by the receive function
    uint64_t overflowed = 0;  // datagrams for this bind dropped because its inbox was full
  };

  // A closed bind at `addr`; Open picks the port.
  MemoryBind(MemoryNetwork& network, const base::Addr& addr, size_t inboxCapacity = DefaultInboxCapacity);
  ~MemoryBind() override;
  MemoryBind(const MemoryBind&) = delete;
  MemoryBind& operator=(const MemoryBind&) = delete;

  int BatchSize() const override { return batchSize_.load(std::memory_order_relaxed); }
  base::Error Close() override ORVANE_EXCLUDES(mu_);
  // One receive function, "MemoryBind::receive". ErrBindAlreadyOpen when open,
  // ErrAddrInUse when the address and port are taken.
  base::Result<OpenResult> Open(uint16_t port) override ORVANE_EXCLUDES(mu_);
  base::Result<std::shared_ptr<conn::Endpoint>> ParseEndpoint(std::string_view s) override;
  // ErrWrongEndpointType for a foreign endpoint, conn::ErrNetClosed when not
  // open; undeliverable datagrams are not errors.
  base::Error Send(std::span<const std::span<const uint8_t>> bufs, conn::Endpoint& endpoint) override
      ORVANE_EXCLUDES(mu_);
  base::Error SetMark(uint32_t mark) override;

  // What BatchSize reports; at least 1. Whatever it says, the receive function
  // fills as many of the buffers it is given as there are queued datagrams.
  void SetBatchSize(int n);
  // The address datagrams are sent from and received at. While open, moving
  // re-attaches the bind at once (port 0 picks a free port) and later sends
  // carry the new source: roaming. While closed only the address part counts;
  // Open chooses the port.
  base::Error SetLocalAddr(const base::AddrPort& at) ORVANE_EXCLUDES(mu_);
  [[nodiscard]] base::AddrPort LocalAddr() const ORVANE_EXCLUDES(mu_);
  [[nodiscard]] bool IsOpen() const ORVANE_EXCLUDES(mu_);
  [[nodiscard]] uint32_t Mark() const { return mark_.load(std::memory_order_relaxed); }

  // Null restores plain delivery.
  void SetHook(Hook hook) ORVANE_EXCLUDES(mu_);
  // Delivers every held datagram in the order it was held, to whoever is open
  // at its destination now. Returns how many were released.
  size_t ReleaseHeld() ORVANE_EXCLUDES(mu_);
  [[nodiscard]] size_t HeldCount() const ORVANE_EXCLUDES(mu_);
  // Waits until at least `n` datagrams are held back; false at the deadline.
  [[nodiscard]] bool WaitForHeld(size_t n, std::chrono::milliseconds timeout = DefaultTestWait) const
      ORVANE_EXCLUDES(mu_);

  // Every datagram handed to Send since the last ClearSent, in order, as
  // given (before the hook).
  [[nodiscard]] std::vector<Datagram> Sent() const ORVANE_EXCLUDES(mu_);
  void ClearSent() ORVANE_EXCLUDES(mu_);
  // Waits until at least `n` datagrams are in the capture log; false at the
  // deadline. A datagram is logged before its hook's verdict is carried out.
  [[nodiscard]] bool WaitForSent(size_t n, std::chrono::milliseconds timeout = DefaultTestWait) const
      ORVANE_EXCLUDES(mu_);

  [[nodiscard]] Counters Stats() const;

 private:
  struct AtomicCounters {
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> duplicated{0};
    std::atomic<uint64_t> held{0};
    std::atomic<uint64_t> lost{0};
  };

  void deliver(Datagram d);

  MemoryNetwork& network_;
  const std::shared_ptr<memory_internal::Inbox> inbox_;
  std::atomic<int> batchSize_{1};
  std::atomic<uint32_t> mark_{0};
  AtomicCounters counters_;

  mutable base::Mutex mu_;
  // Signalled as the sent log or the held datagrams grow.
  mutable base::CondVar sentCv_;
  base::AddrPort local_ ORVANE_GUARDED_BY(mu_);
  bool open_ ORVANE_GUARDED_BY(mu_) = false;
  std::shared_ptr<const Hook> hook_ ORVANE_GUARDED_BY(mu_);
  std::vector<Datagram> heldBack_ ORVANE_GUARDED_BY(mu_);
  std::vector<Datagram> sentLog_ ORVANE_GUARDED_BY(mu_);
  uint64_t sendCalls_ ORVANE_GUARDED_BY(mu_) = 0;
};

}  // namespace orvane::testing
