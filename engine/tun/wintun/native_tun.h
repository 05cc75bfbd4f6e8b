// NativeTun: the adapter contract over a Wintun adapter's packet session.
//
// One packet per Read and per Write, one copy each way between the
// session's rings and the device's buffers. Read spins for up to 12.5 us on
// an empty ring while the measured traffic is heavy (see tun/rate_juggler.h),
// then blocks on the session's read-wait event, but never longer than
// idleRecheckMillis before it asks the session again: the session reports an
// adapter going away, and nothing says that the event fires then. A
// received packet longer than the room after the offset is cut to fit; a
// Write meeting a full send ring drops that packet and goes on.
//
// Errors: tun::ErrClosed once closed or when the adapter goes away; "Send
// ring corrupt"; "Read failed: %w"; "Write failed: %w"; creation "Error
// creating interface: %w" and "Error starting session: %w".
//
// Thread-safety: Read from one routine, Write from several at once (the
// library's session calls are safe for concurrent callers), Close from any;
// Close makes a blocked Read return and waits for calls in progress.
// Windows only.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>
#include <string>

#include "engine/base/bounded_queue.h"
#include "engine/base/wait_group.h"
#include "engine/tun/rate_juggler.h"
#include "engine/tun/tun.h"
#include "engine/tun/wintun/wintun.h"

namespace orvane::tun::wintun {

// The longest an idle reader waits for the read-wait event before it asks
// the session again.
inline constexpr DWORD idleRecheckMillis = 250;
inline constexpr DWORD RingCapacity = 8 * 1024 * 1024;
inline constexpr const char* WintunTunnelType = "WireGuard";
// The GUID asked for when adapters are created; nothing sets it, so Windows
// picks each adapter's GUID.
inline const GUID* WintunStaticRequestedGUID = nullptr;

class NativeTun final : public tun::Device {
 public:
  ~NativeTun() override;

  int BatchSize() const override { return 1; }
  base::Error Close() override;
  base::BoundedQueue<Event>& Events() override { return events; }
  intptr_t File() override { return reinterpret_cast<intptr_t>(handle); }
  base::Result<int> MTU() override { return forcedMTU; }
  base::Result<std::string> Name() override { return name; }
  IOResult Read(Buffers bufs, std::span<int> sizes, int offset) override;
  IOResult Write(Buffers bufs, int offset) override;

 private:
  friend base::Result<std::shared_ptr<tun::Device>> CreateTUNWithRequestedGUID(
      const std::string& name, const GUID* requestedGUID, int mtu, Library& library);
  NativeTun(std::unique_ptr<Adapter> adapter, std::string name, int mtu);

  std::unique_ptr<Adapter> wt;
  // The library's table outlives every adapter; Close releases `wt` while
  // late calls may still come.
  const Api* const api;
  const std::string name;
  // No operation uses it; kept for File.
  const HANDLE handle = INVALID_HANDLE_VALUE;
  rateJuggler rate;
  SessionHandle session = nullptr;
  HANDLE readWait = nullptr;
  base::BoundedQueue<Event> events{10};
  base::WaitGroup running;
  std::once_flag closeOnce;
  std::atomic<bool> close{false};
  const int forcedMTU;
};

// A new adapter called `name` (UTF-8) with a packet session; an MTU of 0 or
// below reports DefaultMTU. `library` is the process's wintun.dll outside tests.
[[nodiscard]] base::Result<std::shared_ptr<tun::Device>> CreateTUNWithRequestedGUID(
    const std::string& name, const GUID* requestedGUID, int mtu, Library& library = System());

}  // namespace orvane::tun::wintun
