// NativeTun on Linux: the virtual adapter as a layer-3 TUN interface from
// /dev/net/tun (IFF_TUN | IFF_NO_PI). A Read waits for one packet and then
// takes whatever else is already queued, up to `batchSize` packets, so that
// the device handles a burst as one batch without waiting for more.
//
// Offload (where the kernel has it): the interface takes checksums and TCP
// and UDP segmentation from the host (IFF_VNET_HDR, TUNSETOFFLOAD), so one
// read brings up to 64 KiB that Read cuts into wire-size packets, and Write
// hands runs of segments of one TCP connection to the host as one packet.
// A super-packet whose segments do not all fit in one Read's slots is
// carried over to the next Read. Without it, one packet per read and write.
// The MTU is read and set by ioctl; a routine listening on rtnetlink turns
// link changes of this interface into adapter events.
//
// Events: EventUp when the interface becomes administratively up with its
// link running (IFF_UP and IFF_RUNNING), EventDown when either goes away or
// the interface is deleted, EventMTUUpdate when its MTU changes; flags that
// change together come in one value. An interface that is already up when
// the adapter is created announces itself with one EventUp, as if it had just
// come up. The queue holds `eventQueueSize` values; the listener waits for
// room rather than lose one.
//
// Held reads: the reader waits on an epoll set holding the descriptor, so a
// writer that holds the read takes the descriptor out of the set's interest
// (which does not wake the waiting reader) and puts it back at release (which
// wakes the reader if packets are still queued). A hold is granted only while
// the reader is parked, with no segment carried over; segments the holder
// leaves are handed back with a kick.
//
// Thread-safety: Read (one caller), Write (any number), the queries and Close
// may run at once. Close wakes a blocked Read, which returns ErrClosed, ends
// and joins the listener, closes the event queue, and closes the descriptors
// only once no call is inside; it is safe to call more than once. After it,
// Read, Write, MTU and Name return ErrClosed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/base/bounded_queue.h"
#include "engine/base/call_gate.h"
#include "engine/base/error.h"
#include "engine/base/waker.h"
#include "engine/tun/offload.h"
#include "engine/tun/tun.h"

struct iovec;
struct nlmsghdr;

namespace orvane::tun {

enum class Offload { On, Off };

class NativeTun final : public Device {
 public:
  static constexpr size_t eventQueueSize = 10;
  static constexpr int batchSize = 128;

  ~NativeTun() override;
  NativeTun(const NativeTun&) = delete;
  NativeTun& operator=(const NativeTun&) = delete;

  int BatchSize() const override { return batchSize; }
  base::Error Close() override;
  base::BoundedQueue<Event>& Events() override { return events; }
  // The /dev/net/tun descriptor; meaningless after Close.
  intptr_t File() override { return tunFd; }
  base::Result<int> MTU() override;
  // The interface's current name (it may have been renamed since creation).
  base::Result<std::string> Name() override;
  // Fills slots from the first: one packet once it arrives, then those
  // already queued, never waiting for a second. A packet longer than the
  // room after `offset` is cut to fit.
  IOResult Read(Buffers bufs, std::span<int> sizes, int offset) override;
  IOResult Write(Buffers bufs, int offset) override;
  bool HoldRead() override;
  IOResult ReadHeld(Buffers bufs, std::span<int> sizes, int offset) override;
  void ReleaseRead() override;

 private:
  friend base::Result<std::unique_ptr<Device>> CreateTUN(std::string_view name, int mtu, Offload offload);

  NativeTun(int tunFd, int ctlFd, int netlinkFd, int epollFd, int kickFd, base::Waker waker, int index,
            bool vnetHdr);

  // Who may read the descriptor: the reader while busy, nobody while it is
  // parked (waiting, free to be held), a writer while it holds.
  enum ReaderState : int { readerBusy, readerParked, readerHeld };

  // Read and ReadHeld: waits for the first packet only with `wait`.
  IOResult readInto(Buffers bufs, std::span<int> sizes, int offset, bool wait);
  // The reader's wait for the descriptor, parked; ErrClosed once closing.
  base::Error park();
  // Sets the descriptor's interest in the reader's epoll set.
  void arm(uint32_t events) const;

  // One read of the descriptor; the packet (or its first segment) goes into
  // `room`. Its size; 0 when what was read was dropped; -1 with errno as read(2).
  ssize_t readPacket(std::span<uint8_t> room);
  // Writes the packets from `packets` on, coalescing where it can; returns
  // how many went.
  size_t writeSome(std::span<const std::span<const uint8_t>> packets, base::Error& err);
  base::Error writeFull(const iovec* iov, int count);

  // Waits until the TUN descriptor is ready; ErrClosed once closing, or
  // "<op> failed: poll: ..." when the wait fails.
  base::Error waitReady(std::string_view op, base::Interest interest) const;
  // Name and MTU through the control socket, by interface index.
  base::Result<std::string> nameByIndex() const;
  // Flags and MTU as the kernel reports them now.
  base::Error linkState(bool& up, int& mtu) const;
  // Posts whatever differs from what was last announced; false once the
  // event queue is closed.
  bool announce(bool up, int mtu);
  void routineNetlinkListener();
  // False once the event queue is closed.
  bool handleLinkMessage(const nlmsghdr& h);

  const int tunFd;
  // An AF_INET datagram socket, only for interface ioctls.
  const int ctlFd;
  const int netlinkFd;
  // The reader's wait: the descriptor, and an eventfd written when a holder
  // leaves segments behind.
  const int epollFd;
  const int kickFd;
  std::atomic<int> readerState{readerBusy};
  // Set after the kick is written, cleared by the reader that drains it.
  std::atomic<bool> kicked{false};
  // Raised from the start of Close on.
  base::Waker waker;
  const int index;
  // Every packet on the descriptor carries a virtio-net header.
  const bool vnetHdr;
  // The reader's, or the holder's during a hold: one super-packet and the
  // segments still to hand out.
  std::vector<uint8_t> readBuf;
  offload::Segmenter pending;

  base::BoundedQueue<Event> events{eventQueueSize};
  // Only the listener touches these once it runs.
  bool announcedUp = false;
  int announcedMTU = 0;
  std::thread listener;

  base::CallGate gate;
};

// Why the kernel would refuse `name` for an interface: empty, longer than 15
// bytes, "." or "..", or holding "/", ":", a NUL byte or white space.
// Success when it would take it.
[[nodiscard]] base::Error CheckInterfaceName(std::string_view name);

// Creates the TUN interface `name` (or attaches to a persistent one of that
// name) and sets its MTU to `mtu`, or to DefaultMTU when `mtu` is 0 or less.
// A name with "%d" lets the kernel number it; Name() tells the result.
// Offload::On uses segmentation offload where the kernel offers it; Off
// keeps one packet per system call.
// Errors: "Error creating interface: %w" around what went wrong. Where the
// cause is knowable it is said first, the system's error wrapped after it:
// an invalid name, a name taken by an interface that is not a TUN (or is a
// TAP), a TUN another process holds, a missing privilege (root or
// CAP_NET_ADMIN), a missing /dev/net/tun.
[[nodiscard]] base::Result<std::unique_ptr<Device>> CreateTUN(std::string_view name, int mtu,
                                                               Offload offload = Offload::On);

}  // namespace orvane::tun
