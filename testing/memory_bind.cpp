/*
 * Implements an in-process datagram transport: MemoryNetwork maps each AddrPort to the Inbox of an
 * open MemoryBind, and Send runs each datagram through an optional Hook before the network pushes
 * it into the destination's bounded queue. Open resets the inbox, attaches it at a chosen or given
 * port and returns one receive function tied to that opening's generation; Close detaches and
 * empties it. Send also logs every datagram and keeps counters, and held datagrams wait for
 * ReleaseHeld, so tests can inspect, drop, duplicate or delay traffic.
 */
#include "testing/memory_bind.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>

#include "engine/base/endian.h"
#include "engine/base/fatal.h"

namespace orvane::testing {

namespace memory_internal {

// A bind's receive side. It outlives the bind while a sender or a receive
// function still holds it. Each Open starts a new generation so that a
// receive function handed out before a Close keeps reporting closed.
class Inbox {
 public:
  explicit Inbox(size_t capacity) : capacity_(capacity) {
    if (capacity == 0) {
      base::Fatal("MemoryBind inbox capacity must be positive");
    }
  }

  uint64_t Open() ORVANE_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    open_ = true;
    // Datagrams left from an earlier opening are discarded.
    queue_.clear();
    // Starting from 0 and incremented first, the first Open gives generation 1.
    return ++generation_;
  }

  // What was queued is lost, as on a closed socket.
  void Close() ORVANE_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    open_ = false;
    queue_.clear();
    // Wakes every blocked receiver so it sees open_ false and returns closed.
    cv_.SignalAll();
  }

  Delivery Push(Datagram d) ORVANE_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    if (!open_) {
      return Delivery::NoRoute;
    }
    // A full queue rejects the newcomer instead of evicting older datagrams; the count shows in
    // Stats.
    if (queue_.size() == capacity_) {
      overflowed.fetch_add(1, std::memory_order_relaxed);
      return Delivery::Overflow;
    }
    queue_.push_back(std::move(d));
    cv_.Signal();
    return Delivery::Delivered;
  }

  // Blocks for the first datagram only, then takes whatever else is queued.
  conn::IOResult Receive(uint64_t generation, conn::Buffers bufs, std::span<int> sizes,
                         std::span<std::shared_ptr<conn::Endpoint>> eps) ORVANE_EXCLUDES(mu_) {
    if (bufs.empty()) {
      // With no buffers the call returns at once with an empty result.
      return {};
    }
    base::MutexLock l(mu_);
    // Waits only while this generation is open and empty; a Close or a newer Open ends the wait.
    while (open_ && generation_ == generation && queue_.empty()) {
      cv_.Wait(mu_);
    }
    // A function from an older generation reports closed even after the inbox is opened again.
    if (!open_ || generation_ != generation) {
      return {0, conn::ErrNetClosed};
    }
    // At most one datagram per buffer: with 10 queued and 7 buffers, 7 are taken and 3 stay.
    const size_t n = std::min(queue_.size(), bufs.size());
    for (size_t i = 0; i < n; ++i) {
      Datagram& d = queue_.front();
      // Like recvfrom without MSG_TRUNC: a datagram longer than the buffer is cut.
      const size_t len = std::min(d.bytes.size(), bufs[i].size());
      // An empty datagram (junk of waits only) has no bytes to point at.
      if (len > 0) std::memcpy(bufs[i].data(), d.bytes.data(), len);
      sizes[i] = static_cast<int>(len);
      // The endpoint names the datagram's source, so a reply sent to it reaches the sender.
      eps[i] = std::make_shared<MemoryEndpoint>(d.source);
      queue_.pop_front();
    }
    received.fetch_add(n, std::memory_order_relaxed);
    return {static_cast<int>(n), base::Error()};
  }

  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> overflowed{0};

 private:
  const size_t capacity_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Datagram> queue_ ORVANE_GUARDED_BY(mu_);
  uint64_t generation_ ORVANE_GUARDED_BY(mu_) = 0;
  bool open_ ORVANE_GUARDED_BY(mu_) = false;
};

}  // namespace memory_internal

using memory_internal::Delivery;
using memory_internal::Inbox;

conn::EndpointBytes MemoryEndpoint::DstToBytes() const {
  conn::EndpointBytes out;
  const std::span<const uint8_t> ip = dst_.Addr().AsSlice();
  std::copy(ip.begin(), ip.end(), out.data.begin());
  base::StoreLittleEndian16(out.data.data() + ip.size(), dst_.Port());
  out.len = static_cast<uint8_t>(ip.size() + 2);
  return out;
}

bool MemoryNetwork::IsOpen(const base::AddrPort& at) const {
  base::MutexLock l(mu_);
  return binds_.contains(at);
}

base::Result<base::AddrPort> MemoryNetwork::attach(base::AddrPort at, std::shared_ptr<Inbox> inbox) {
  base::MutexLock l(mu_);
  if (at.Port() == 0) {
    // Ports from FirstEphemeralPort through 65535, scanned from nextPort_ with wrap-around: with
    // nextPort_ at 65535, i = 1 gives offset span % span = 0, back at FirstEphemeralPort.
    constexpr int span = 65536 - FirstEphemeralPort;
    bool found = false;
    for (int i = 0; i < span && !found; ++i) {
      const int offset = (nextPort_ - FirstEphemeralPort + i) % span;
      const auto port = static_cast<uint16_t>(FirstEphemeralPort + offset);
      // Only this address is checked; the same port may be in use on another address.
      if (!binds_.contains(base::AddrPort(at.Addr(), port))) {
        at = base::AddrPort(at.Addr(), port);
        // Move on, so that a reopened bind gets a new port as it would from the OS.
        nextPort_ = port == 65535 ? FirstEphemeralPort : static_cast<uint16_t>(port + 1);
        found = true;
      }
    }
    if (!found) {
      // Every port of the range is bound on this address.
      return ErrAddrInUse;
    }
  } else if (binds_.contains(at)) {
    return ErrAddrInUse;
  }
  binds_.emplace(at, std::move(inbox));
  return at;
}

void MemoryNetwork::detach(const base::AddrPort& at, const Inbox* inbox) {
  base::MutexLock l(mu_);
  auto it = binds_.find(at);
  // Erased only while the entry still holds this inbox, so a late detach cannot remove another
  // bind now at that address.
  if (it != binds_.end() && it->second.get() == inbox) {
    binds_.erase(it);
  }
}

Delivery MemoryNetwork::deliver(Datagram d) {
  std::shared_ptr<Inbox> inbox;
  {
    base::MutexLock l(mu_);
    auto it = binds_.find(d.destination);
    if (it == binds_.end()) {
      return Delivery::NoRoute;
    }
    // The inbox is taken out and pushed after unlocking, so the network's lock is never held
    // together with an inbox's lock.
    inbox = it->second;
  }
  return inbox->Push(std::move(d));
}

MemoryBind::MemoryBind(MemoryNetwork& network, const base::Addr& addr, size_t inboxCapacity)
    : network_(network), inbox_(std::make_shared<Inbox>(inboxCapacity)), local_(addr, 0) {}

// Receive functions keep the inbox alive past the bind and then report closed.
MemoryBind::~MemoryBind() { (void)Close(); }

base::Error MemoryBind::Close() {
  base::MutexLock l(mu_);
  if (!open_) {
    return base::Error();
  }
  network_.detach(local_, inbox_.get());
  inbox_->Close();
  open_ = false;
  return base::Error();
}

base::Result<conn::Bind::OpenResult> MemoryBind::Open(uint16_t port) {
  base::MutexLock l(mu_);
  if (open_) {
    return conn::ErrBindAlreadyOpen;
  }
  // Open the inbox before it becomes reachable, so nothing sent in between is lost.
  const uint64_t generation = inbox_->Open();
  base::Result<base::AddrPort> at = network_.attach(base::AddrPort(local_.Addr(), port), inbox_);
  if (!at.ok()) {
    // The port could not be had, so the inbox is closed again.
    inbox_->Close();
    return at.error();
  }
  local_ = *at;
  open_ = true;
  OpenResult result;
  // The function shares the inbox and remembers this generation, which is how it reports closed
  // after any later Close.
  result.recvFns.push_back(conn::ReceiveFunc{
      "MemoryBind::receive",
      [inbox = inbox_, generation](conn::Buffers bufs, std::span<int> sizes,
                                   std::span<std::shared_ptr<conn::Endpoint>> eps) {
        return inbox->Receive(generation, bufs, sizes, eps);
      }});
  result.selectedPort = local_.Port();
  return result;
}

base::Result<std::shared_ptr<conn::Endpoint>> MemoryBind::ParseEndpoint(std::string_view s) {
  base::Result<base::AddrPort> ap = base::AddrPort::Parse(s);
  if (!ap.ok()) {
    return ap.error();
  }
  return std::shared_ptr<conn::Endpoint>(std::make_shared<MemoryEndpoint>(*ap));
}

base::Error MemoryBind::Send(std::span<const std::span<const uint8_t>> bufs, conn::Endpoint& endpoint) {
  // The type is checked before the open state, so a foreign endpoint is refused even on a closed
  // bind.
  const auto* ep = dynamic_cast<const MemoryEndpoint*>(&endpoint);
  if (ep == nullptr) {
    return conn::ErrWrongEndpointType;
  }
  base::AddrPort source;
  std::shared_ptr<const Hook> hook;
  {
    base::MutexLock l(mu_);
    if (!open_) {
      return conn::ErrNetClosed;
    }
    source = local_;
    // The hook is taken as a shared pointer under the lock and run outside it, so a concurrent
    // SetHook does not change this call.
    hook = hook_;
    sendCalls_++;
    for (const auto& buf : bufs) {
      // The log keeps every datagram whatever the hook decides, each tagged with this call's
      // count; the copy sent on carries 0.
      sentLog_.push_back(Datagram{{buf.begin(), buf.end()}, source, ep->Dst(), sendCalls_});
    }
    sentCv_.SignalAll();
  }
  counters_.sent.fetch_add(bufs.size(), std::memory_order_relaxed);
  for (const auto& buf : bufs) {
    Datagram d{{buf.begin(), buf.end()}, source, ep->Dst(), 0};
    const Verdict verdict = hook ? (*hook)(d) : Verdict::Deliver;
    switch (verdict) {
      case Verdict::Deliver:
        // A failed delivery only counts as lost; Send still returns no error.
        deliver(std::move(d));
        break;
      case Verdict::Drop:
        counters_.dropped.fetch_add(1, std::memory_order_relaxed);
        break;
      case Verdict::Duplicate:
        counters_.duplicated.fetch_add(1, std::memory_order_relaxed);
        // Copied first and moved second, so both copies arrive.
        deliver(d);
        deliver(std::move(d));
        break;
      case Verdict::Hold: {
        counters_.held.fetch_add(1, std::memory_order_relaxed);
        base::MutexLock l(mu_);
        // Kept until ReleaseHeld; the signal wakes WaitForHeld.
        heldBack_.push_back(std::move(d));
        sentCv_.SignalAll();
        break;
      }
    }
  }
  return base::Error();
}

void MemoryBind::deliver(Datagram d) {
  if (network_.deliver(std::move(d)) == Delivery::Delivered) {
    counters_.delivered.fetch_add(1, std::memory_order_relaxed);
  } else {
    counters_.lost.fetch_add(1, std::memory_order_relaxed);
  }
}

base::Error MemoryBind::SetMark(uint32_t mark) {
  mark_.store(mark, std::memory_order_relaxed);
  return base::Error();
}

void MemoryBind::SetBatchSize(int n) {
  if (n < 1) {
    base::Fatal("MemoryBind batch size must be at least 1");
  }
  batchSize_.store(n, std::memory_order_relaxed);
}

base::Error MemoryBind::SetLocalAddr(const base::AddrPort& at) {
  base::MutexLock l(mu_);
  if (!open_) {
    // While closed only the stored address changes; Open uses that address but the port passed to
    // it.
    local_ = at;
    return base::Error();
  }
  if (at == local_) {
    return base::Error();
  }
  // Attach at the new place before leaving the old one, so the bind is never
  // unreachable in between.
  base::Result<base::AddrPort> moved = network_.attach(at, inbox_);
  if (!moved.ok()) {
    return moved.error();
  }
  network_.detach(local_, inbox_.get());
  local_ = *moved;
  return base::Error();
}

base::AddrPort MemoryBind::LocalAddr() const {
  base::MutexLock l(mu_);
  return local_;
}

bool MemoryBind::IsOpen() const {
  base::MutexLock l(mu_);
  return open_;
}

void MemoryBind::SetHook(Hook hook) {
  // An empty hook is stored as nullptr, which Send treats as Deliver.
  std::shared_ptr<const Hook> shared = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
  base::MutexLock l(mu_);
  hook_ = std::move(shared);
}

size_t MemoryBind::ReleaseHeld() {
  std::vector<Datagram> held;
  {
    base::MutexLock l(mu_);
    // Swapped out under the lock and delivered without it, in the order held, without running the
    // hook again.
    held.swap(heldBack_);
  }
  for (Datagram& d : held) {
    deliver(std::move(d));
  }
  return held.size();
}

size_t MemoryBind::HeldCount() const {
  base::MutexLock l(mu_);
  return heldBack_.size();
}

std::vector<Datagram> MemoryBind::Sent() const {
  base::MutexLock l(mu_);
  return sentLog_;
}

void MemoryBind::ClearSent() {
  base::MutexLock l(mu_);
  sentLog_.clear();
}

bool MemoryBind::WaitForHeld(size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock l(mu_);
  while (heldBack_.size() < n) {
    // false from WaitUntil means the deadline passed; the count is checked once more.
    if (!sentCv_.WaitUntil(mu_, deadline)) {
      return heldBack_.size() >= n;
    }
  }
  return true;
}

bool MemoryBind::WaitForSent(size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock l(mu_);
  while (sentLog_.size() < n) {
    if (!sentCv_.WaitUntil(mu_, deadline)) {
      return sentLog_.size() >= n;
    }
  }
  return true;
}

MemoryBind::Counters MemoryBind::Stats() const {
  Counters c;
  c.sent = counters_.sent.load(std::memory_order_relaxed);
  c.delivered = counters_.delivered.load(std::memory_order_relaxed);
  c.dropped = counters_.dropped.load(std::memory_order_relaxed);
  c.duplicated = counters_.duplicated.load(std::memory_order_relaxed);
  c.held = counters_.held.load(std::memory_order_relaxed);
  c.lost = counters_.lost.load(std::memory_order_relaxed);
  // These two come from the inbox, so they span every opening of this bind.
  c.received = inbox_->received.load(std::memory_order_relaxed);
  c.overflowed = inbox_->overflowed.load(std::memory_order_relaxed);
  return c;
}

}  // namespace orvane::testing
