// MemoryTun: a `tun::Device` in memory for tests. The test plays the host:
// it injects IP packets that the tunnel device then reads (as if sent into the
// tunnel), takes the packets the device writes (as if delivered to the host),
// posts adapter events, and sets the MTU or an MTU error.
//
// Read blocks until a packet is injected or the adapter is closed; Close makes
// it return ErrTunClosed at once, closes the event queue and is safe to call
// twice. Injected packets queue without bound; written packets are kept until
// a test takes them. Reads are held as tun.h says: an injection while a
// writer holds the read does not wake the reader. An answerer plays the
// host's stack: its answers to a written packet are queued inside the Write.
//
// Thread-safety: every method may be called from any thread; Read, Write,
// Close and the test's own calls may run at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/bounded_queue.h"
#include "engine/base/error.h"
#include "engine/base/mutex.h"
#include "engine/base/thread_annotations.h"
#include "engine/tun/tun.h"
#include "testing/memory_bind.h"

namespace orvane::testing {

// What Read and Write return once the adapter is closed.
inline const base::Error& ErrTunClosed = tun::ErrClosed;

class MemoryTun : public tun::Device {
 public:
  static constexpr size_t EventCapacity = 64;

  using Packet = std::vector<uint8_t>;

  explicit MemoryTun(std::string name = "mem0", int mtu = 1420);
  ~MemoryTun() override;
  MemoryTun(const MemoryTun&) = delete;
  MemoryTun& operator=(const MemoryTun&) = delete;

  int BatchSize() const override { return batchSize_.load(std::memory_order_relaxed); }
  base::Error Close() override ORVANE_EXCLUDES(mu_);
  base::BoundedQueue<tun::Event>& Events() override { return events_; }
  intptr_t File() override { return -1; }
  base::Result<int> MTU() override ORVANE_EXCLUDES(mu_);
  base::Result<std::string> Name() override { return name_; }
  // Fills as many slots as there are injected packets, blocking only for the
  // first; the other sizes are set to 0. A packet that does not fit its slot
  // after `offset` ends the read with an error.
  tun::IOResult Read(tun::Buffers bufs, std::span<int> sizes, int offset) override ORVANE_EXCLUDES(mu_);
  tun::IOResult Write(tun::Buffers bufs, int offset) override ORVANE_EXCLUDES(mu_);
  bool HoldRead() override ORVANE_EXCLUDES(mu_);
  tun::IOResult ReadHeld(tun::Buffers bufs, std::span<int> sizes, int offset) override ORVANE_EXCLUDES(mu_);
  void ReleaseRead() override ORVANE_EXCLUDES(mu_);

  // What the host answers to each written packet (none: nothing), queued
  // inside the Write; it runs under the adapter's lock.
  void SetAnswerer(std::function<std::vector<Packet>(std::span<const uint8_t>)> answer) ORVANE_EXCLUDES(mu_);
  // Waits until a Read waits for packets (parked) and no writer holds the
  // read; false at the deadline.
  [[nodiscard]] bool WaitForParkedReader(std::chrono::milliseconds timeout = DefaultTestWait) ORVANE_EXCLUDES(mu_);
  // Times a waiting Read has been woken, over the adapter's life.
  [[nodiscard]] uint64_t ReaderWakeups() const ORVANE_EXCLUDES(mu_);

  // What BatchSize reports; at least 1.
  void SetBatchSize(int n);
  // With `postEvent`, EventMTUUpdate follows so the device reads it again.
  void SetMTU(int mtu, bool postEvent = false) ORVANE_EXCLUDES(mu_);
  // MTU() fails with `err` until it is set back to success.
  void SetMTUError(base::Error err) ORVANE_EXCLUDES(mu_);
  // False once the event queue is closed.
  bool PostEvent(tun::Event e) { return events_.Send(e); }

  // A packet from the host into the tunnel. False once closed.
  bool InjectPacket(std::span<const uint8_t> packet) ORVANE_EXCLUDES(mu_);

  // Waits until at least `n` written packets are waiting to be taken; false at
  // the deadline.
  [[nodiscard]] bool WaitForWritten(size_t n, std::chrono::milliseconds timeout = DefaultTestWait)
      ORVANE_EXCLUDES(mu_);
  // Every written packet not taken yet, oldest first.
  [[nodiscard]] std::vector<Packet> TakeWritten() ORVANE_EXCLUDES(mu_);
  // Waits for `n` written packets and takes the oldest `n`; at the deadline,
  // takes what there is (fewer than `n`).
  [[nodiscard]] std::vector<Packet> TakeWritten(size_t n, std::chrono::milliseconds timeout = DefaultTestWait)
      ORVANE_EXCLUDES(mu_);
  // Packets written over the adapter's life, taken or not.
  [[nodiscard]] uint64_t WrittenCount() const ORVANE_EXCLUDES(mu_);

 private:
  const std::string name_;
  std::atomic<int> batchSize_{1};
  base::BoundedQueue<tun::Event> events_{EventCapacity};

  mutable base::Mutex mu_;
  base::CondVar inboundCv_;
  base::CondVar writtenCv_;
  base::CondVar parkedCv_;
  std::function<std::vector<Packet>(std::span<const uint8_t>)> answer_ ORVANE_GUARDED_BY(mu_);
  bool parked_ ORVANE_GUARDED_BY(mu_) = false;
  bool held_ ORVANE_GUARDED_BY(mu_) = false;
  uint64_t wakeups_ ORVANE_GUARDED_BY(mu_) = 0;
  int mtu_ ORVANE_GUARDED_BY(mu_);
  base::Error mtuErr_ ORVANE_GUARDED_BY(mu_);
  bool closed_ ORVANE_GUARDED_BY(mu_) = false;
  std::deque<Packet> inbound_ ORVANE_GUARDED_BY(mu_);
  std::deque<Packet> written_ ORVANE_GUARDED_BY(mu_);
  // Takes queued packets into `bufs` from slot 0; the count, or the error.
  tun::IOResult takeInbound(tun::Buffers bufs, std::span<int> sizes, int offset) ORVANE_REQUIRES(mu_);
  uint64_t writtenTotal_ ORVANE_GUARDED_BY(mu_) = 0;
};

}  // namespace orvane::testing
