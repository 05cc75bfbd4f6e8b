/*
 * Implements an in-memory tunnel adapter for tests. One mutex guards two packet queues: injected
 * packets wait in an inbound deque until Read or ReadHeld copies them out, and each Write appends
 * to a written deque that tests drain with TakeWritten. Read parks on inboundCv_ when nothing is
 * queued. HoldRead succeeds only against such a parked reader and keeps it asleep until
 * ReleaseRead, so a writer can take packets through ReadHeld instead. Close sets closed_ and wakes
 * all three condition variables, after which Read, ReadHeld and Write return ErrTunClosed.
 */
#include "testing/memory_tun.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/base/fatal.h"

namespace orvane::testing {

MemoryTun::MemoryTun(std::string name, int mtu) : name_(std::move(name)), mtu_(mtu) {}

// Closing here wakes any thread still waiting on one of the condition variables.
MemoryTun::~MemoryTun() { (void)Close(); }

base::Error MemoryTun::Close() {
  {
    base::MutexLock l(mu_);
    closed_ = true;
    inboundCv_.SignalAll();
    parkedCv_.SignalAll();
    writtenCv_.SignalAll();
  }
  // Closing the event queue ends a pending Events().Receive() with no value, as the event test
  // checks.
  events_.Close();
  return base::Error();
}

base::Result<int> MemoryTun::MTU() {
  base::MutexLock l(mu_);
  // A set error takes precedence over mtu_. Setting back a default base::Error, which tests as
  // false, returns mtu_ again.
  if (mtuErr_) {
    return mtuErr_;
  }
  return mtu_;
}

tun::IOResult MemoryTun::Read(tun::Buffers bufs, std::span<int> sizes, int offset) {
  // An empty batch returns a zero result without locking or blocking, even on a closed adapter.
  if (bufs.empty()) {
    return {};
  }
  base::MutexLock l(mu_);
  // Only an empty queue parks the reader: with packets already queued, Read takes them at once
  // even while held_ is set.
  if (!closed_ && inbound_.empty()) {
    // Publishing parked_ and signalling parkedCv_ is what lets HoldRead and WaitForParkedReader
    // see a waiting reader.
    parked_ = true;
    parkedCv_.SignalAll();
    // The reader stays asleep while held, even as packets arrive; wakeups_ counts every return
    // from Wait, spurious ones included.
    while (!closed_ && (inbound_.empty() || held_)) {
      inboundCv_.Wait(mu_);
      wakeups_++;
    }
    parked_ = false;
  }
  // Close wins over queued data: a closed adapter reports ErrTunClosed even if inbound_ still
  // holds packets.
  if (closed_) {
    return {0, ErrTunClosed};
  }
  return takeInbound(bufs, sizes, offset);
}

tun::IOResult MemoryTun::takeInbound(tun::Buffers bufs, std::span<int> sizes, int offset) {
  // Every size is zeroed first so unfilled slots read 0; sizes must have an entry for each slot
  // filled.
  std::fill(sizes.begin(), sizes.end(), 0);
  int n = 0;
  while (static_cast<size_t>(n) < bufs.size() && !inbound_.empty()) {
    const Packet& p = inbound_.front();
    const std::span<uint8_t> buf = bufs[n];
    // With a 2016-byte slot and offset 16, 2000 bytes fit, so a 2001-byte packet fails. The
    // returned n counts the packets already copied, and the packet that did not fit stays at the
    // front of inbound_.
    if (offset < 0 || static_cast<size_t>(offset) > buf.size() || p.size() > buf.size() - offset) {
      return {n, base::Errorf("MemoryTun: packet of %d bytes does not fit a %d-byte buffer at offset %d",
                              p.size(), buf.size(), offset)};
    }
    std::memcpy(buf.data() + offset, p.data(), p.size());
    sizes[n] = static_cast<int>(p.size());
    inbound_.pop_front();
    ++n;
  }
  return {n, base::Error()};
}

bool MemoryTun::HoldRead() {
  base::MutexLock l(mu_);
  // Holding is granted only while a reader is parked, not already held, and the adapter is open;
  // each success must be paired with ReleaseRead.
  if (closed_ || !parked_ || held_) {
    return false;
  }
  held_ = true;
  return true;
}

tun::IOResult MemoryTun::ReadHeld(tun::Buffers bufs, std::span<int> sizes, int offset) {
  base::MutexLock l(mu_);
  // Unlike Read, this never blocks: it takes whatever is queued, possibly nothing.
  if (closed_) {
    return {0, ErrTunClosed};
  }
  return takeInbound(bufs, sizes, offset);
}

void MemoryTun::ReleaseRead() {
  base::MutexLock l(mu_);
  // Clearing the hold wakes one reader only if packets arrived meanwhile; the parkedCv_ broadcast
  // lets WaitForParkedReader see the reader parked again.
  held_ = false;
  if (!inbound_.empty()) {
    inboundCv_.Signal();
  }
  parkedCv_.SignalAll();
}

void MemoryTun::SetAnswerer(std::function<std::vector<Packet>(std::span<const uint8_t>)> answer) {
  base::MutexLock l(mu_);
  answer_ = std::move(answer);
}

bool MemoryTun::WaitForParkedReader(std::chrono::milliseconds timeout) {
  // The deadline is fixed before locking. When WaitUntil reports it passed, the condition is
  // checked once more, so a reader parking right at the deadline still counts.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock l(mu_);
  while (!parked_ || held_) {
    if (!parkedCv_.WaitUntil(mu_, deadline)) {
      return parked_ && !held_;
    }
  }
  return true;
}

uint64_t MemoryTun::ReaderWakeups() const {
  base::MutexLock l(mu_);
  return wakeups_;
}

tun::IOResult MemoryTun::Write(tun::Buffers bufs, int offset) {
  base::MutexLock l(mu_);
  if (closed_) {
    return {0, ErrTunClosed};
  }
  int n = 0;
  base::Error err;
  // An offset equal to the buffer size records an empty packet. An offset beyond it stops the
  // batch, keeps the packets already recorded and returns their count with the error.
  for (const std::span<uint8_t> buf : bufs) {
    if (offset < 0 || static_cast<size_t>(offset) > buf.size()) {
      err = base::Errorf("MemoryTun: offset %d beyond a %d-byte buffer", offset, buf.size());
      break;
    }
    written_.emplace_back(buf.begin() + offset, buf.end());
    // The answerer runs while mu_ is held, and its answers join inbound_ in the same critical
    // section, so the reader woken below sees them.
    if (answer_) {
      for (Packet& a : answer_(written_.back())) {
        inbound_.push_back(std::move(a));
      }
    }
    ++n;
  }
  // writtenTotal_ is a lifetime count; TakeWritten never lowers it.
  writtenTotal_ += static_cast<uint64_t>(n);
  writtenCv_.SignalAll();
  // Mirrors InjectPacket: a held reader is not woken, even by answers.
  if (!held_ && !inbound_.empty()) {
    inboundCv_.Signal();
  }
  return {n, err};
}

void MemoryTun::SetBatchSize(int n) {
  if (n < 1) {
    base::Fatal("MemoryTun batch size must be at least 1");
  }
  // A relaxed atomic is used without mu_, since BatchSize reads it on its own.
  batchSize_.store(n, std::memory_order_relaxed);
}

void MemoryTun::SetMTU(int mtu, bool postEvent) {
  {
    base::MutexLock l(mu_);
    mtu_ = mtu;
  }
  // The event is posted after mu_ is released. Its result is ignored, so after Close the update is
  // lost without notice.
  if (postEvent) {
    (void)PostEvent(tun::EventMTUUpdate);
  }
}

void MemoryTun::SetMTUError(base::Error err) {
  base::MutexLock l(mu_);
  mtuErr_ = std::move(err);
}

bool MemoryTun::InjectPacket(std::span<const uint8_t> packet) {
  base::MutexLock l(mu_);
  if (closed_) {
    return false;
  }
  // The bytes are copied into the queue, so the caller's span need not outlive the call.
  inbound_.emplace_back(packet.begin(), packet.end());
  if (!held_) {
    inboundCv_.Signal();
  }
  return true;
}

bool MemoryTun::WaitForWritten(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock l(mu_);
  // This counts only packets not yet taken, unlike WrittenCount; packets taken earlier do not help
  // reach `n`.
  while (written_.size() < n) {
    if (!writtenCv_.WaitUntil(mu_, deadline)) {
      return written_.size() >= n;
    }
  }
  return true;
}

std::vector<MemoryTun::Packet> MemoryTun::TakeWritten() {
  base::MutexLock l(mu_);
  // Moves every packet out, oldest first, leaving the queue empty.
  std::vector<Packet> out(std::make_move_iterator(written_.begin()), std::make_move_iterator(written_.end()));
  written_.clear();
  return out;
}

std::vector<MemoryTun::Packet> MemoryTun::TakeWritten(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock l(mu_);
  while (written_.size() < n) {
    if (!writtenCv_.WaitUntil(mu_, deadline)) {
      break;
    }
  }
  // For example, n = 2 with three packets waiting returns the two oldest and leaves the third; at
  // the deadline with one waiting, it returns that one.
  const size_t take = std::min(n, written_.size());
  std::vector<Packet> out(std::make_move_iterator(written_.begin()),
                          std::make_move_iterator(written_.begin() + static_cast<std::ptrdiff_t>(take)));
  written_.erase(written_.begin(), written_.begin() + static_cast<std::ptrdiff_t>(take));
  return out;
}

uint64_t MemoryTun::WrittenCount() const {
  base::MutexLock l(mu_);
  return writtenTotal_;
}

}  // namespace orvane::testing
