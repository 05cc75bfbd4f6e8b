/*
 * Drives a Wintun packet session as a tun device. Creation makes the adapter and starts its
 * session. Read and Write each move packets between the session's rings and the caller's buffers,
 * with one copy per packet. Both register in `running` through a Running guard before they check
 * `close`, and Close sets `close`, wakes the reader, waits on `running` and only then ends the
 * session, so a call that passed its check finishes first. Read and Write both feed byte counts
 * into `rate`, which decides whether Read spins on an empty ring.
 */
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "engine/base/windows/system_error.h"
#include "engine/tun/wintun/native_tun.h"

namespace orvane::tun::wintun {
namespace {

// Nanoseconds on the steady clock, the one timebase for the spin window and for the rate updates.
int64_t monotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The %w cause inside the Read, Write and session-start errors: the system's text for a Win32
// code.
base::Error systemError(DWORD code) { return base::Error::New(base::SystemErrorText(code)); }

// Holds a Read or Write in `running` for its whole duration.
class Running {
 public:
  // Add comes before the caller looks at `close`, so Close's Wait either counts this call or the
  // call sees `close` already set.
  explicit Running(base::WaitGroup& wg) : wg_(wg) { wg_.Add(1); }
  ~Running() { wg_.Done(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  base::WaitGroup& wg_;
};

}  // namespace

// `api` is read through `wt`, which is declared before it and so is initialised first; the copied
// pointer stays usable after Close resets `wt`. Example: mtu 0 or -5 gives forcedMTU = DefaultMTU.
NativeTun::NativeTun(std::unique_ptr<Adapter> adapter, std::string name, int mtu)
    : wt(std::move(adapter)), api(&wt->api()), name(std::move(name)), forcedMTU(mtu > 0 ? mtu : DefaultMTU) {}

// Close runs at most once, so this does nothing for a device that was already closed.
NativeTun::~NativeTun() { (void)Close(); }

base::Result<std::shared_ptr<tun::Device>> CreateTUNWithRequestedGUID(const std::string& name,
                                                                      const GUID* requestedGUID, int mtu,
                                                                      Library& library) {
  // A load or creation failure arrives already wrapped as "Error creating interface: ..." and is
  // passed on unchanged.
  base::Result<std::unique_ptr<Adapter>> adapter = CreateAdapter(library, name, WintunTunnelType, requestedGUID);
  if (!adapter.ok()) return adapter.error();
  std::shared_ptr<NativeTun> tun(new NativeTun(std::move(*adapter), name, mtu));
  const Api& api = *tun->api;
  tun->session = api.WintunStartSession(tun->wt->handle(), RingCapacity);
  // On a failed start the adapter is released at once and `close` is set, so the destructor's
  // Close returns early and never touches the null session or event.
  if (tun->session == nullptr) {
    const base::Error err = systemError(GetLastError());
    tun->wt.reset();
    tun->events.Close();
    tun->close.store(true);
    return base::Errorf("Error starting session: %w", err);
  }
  // Fetched only after a session exists; Read waits on it and Close signals it.
  tun->readWait = api.WintunGetReadWaitEvent(tun->session);
  return std::shared_ptr<tun::Device>(std::move(tun));
}

// Fills only bufs[0] and sizes[0], in line with BatchSize 1.
IOResult NativeTun::Read(Buffers bufs, std::span<int> sizes, int offset) {
  Running hold(running);
  while (!close.load()) {
    const int64_t start = monotonicNanos();
    // Decided once per pass, from traffic measured up to `start`.
    const bool spin = rate.spinAllowed(start);
    for (;;) {
      // Checked on every spin step so that Close ends a spinning reader without waiting for the
      // window to run out.
      if (close.load()) return {0, ErrClosed};
      DWORD size = 0;
      BYTE* packet = api->WintunReceivePacket(session, &size);
      if (packet != nullptr) {
        // Example: a 2016-byte buffer at offset 16 leaves 2000 bytes of room, so a 3000-byte
        // packet comes through as its first 2000 bytes and sizes[0] is 2000.
        const std::span<uint8_t> room = bufs[0].subspan(static_cast<size_t>(offset));
        const size_t n = std::min<size_t>(size, room.size());
        std::memcpy(room.data(), packet, n);
        sizes[0] = static_cast<int>(n);
        // Released only after the copy, because the bytes live in the ring until this call.
        api->WintunReleaseReceivePacket(session, packet);
        // Counts the bytes delivered, not the packet's full length.
        rate.update(n, monotonicNanos());
        return {1, {}};
      }
      const DWORD err = GetLastError();
      if (err == ERROR_NO_MORE_ITEMS) {
        // An empty ring is polled again with a CPU pause while spinning is allowed and the window
        // has not run out; otherwise the loop falls through to the bounded wait.
        if (!spin || monotonicNanos() - start >= spinloopDuration) break;
        YieldProcessor();
        continue;
      }
      // End of file is how the session reports that the adapter has gone.
      if (err == ERROR_HANDLE_EOF) return {0, ErrClosed};
      if (err == ERROR_INVALID_DATA) return {0, base::Error::New("Send ring corrupt")};
      return {0, base::Errorf("Read failed: %w", systemError(err))};
    }
    // Bounded: a removed adapter is reported by the next receive, whether or
    // not the event fired for it.
    WaitForSingleObject(readWait, idleRecheckMillis);
  }
  // Reached when Close set `close` while this Read waited; Close's SetEvent cuts that wait short.
  return {0, ErrClosed};
}

// Each buffer holds one packet, from `offset` to its end. The returned n counts packets handled,
// dropped ones included.
IOResult NativeTun::Write(Buffers bufs, int offset) {
  Running hold(running);
  if (close.load()) return {0, ErrClosed};
  for (size_t i = 0; i < bufs.size(); i++) {
    const std::span<const uint8_t> packet = bufs[i].subspan(static_cast<size_t>(offset));
    // Counted before allocation, so packets dropped on a full ring still count as traffic.
    rate.update(packet.size(), monotonicNanos());
    BYTE* slot = api->WintunAllocateSendPacket(session, static_cast<DWORD>(packet.size()));
    if (slot == nullptr) {
      const DWORD err = GetLastError();
      // n is the number of packets already handed over before the failing one.
      if (err == ERROR_HANDLE_EOF) return {static_cast<int>(i), ErrClosed};
      if (err == ERROR_BUFFER_OVERFLOW) continue;  // ring full: dropped
      return {static_cast<int>(i), base::Errorf("Write failed: %w", systemError(err))};
    }
    std::memcpy(slot, packet.data(), packet.size());
    // The slot has exactly packet.size() bytes, all of them filled by the copy above.
    api->WintunSendPacket(session, slot);
  }
  return {static_cast<int>(bufs.size()), {}};
}

base::Error NativeTun::Close() {
  std::call_once(closeOnce, [this] {
    // A tun whose session never started was closed by its creation.
    if (close.exchange(true)) return;
    SetEvent(readWait);
    // Ends only after every registered Read and Write has returned, so none of them still uses the
    // session.
    running.Wait();
    // The session ends before the adapter it belongs to is released.
    api->WintunEndSession(session);
    wt.reset();
    // Closing the queue tells Events receivers that no more events will come.
    events.Close();
  });
  // Always succeeds; later calls return at once.
  return {};
}

}  // namespace orvane::tun::wintun
