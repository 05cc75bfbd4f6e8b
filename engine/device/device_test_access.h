// The one way tests and benchmarks reach the internals of a Device or a
// Peer: both name this class a friend. Production code never includes it.
//
// Each accessor hands out the member itself; the caller takes whatever lock
// guards it, as the device's own code would.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/base/timer_test_access.h"
#include "engine/device/device.h"
#include "engine/device/peer.h"

namespace orvane::device {

class DeviceTestAccess {
 public:
  // Device.
  static auto& net(Device& d) { return d.net; }
  static auto& peers(Device& d) { return d.peers; }
  static auto& rate(Device& d) { return d.rate; }
  static auto& queue(Device& d) { return d.queue; }
  static auto& tun(Device& d) { return d.tun; }
  static allowed_ips::AllowedIPs<Peer>& allowedips(Device& d) { return d.allowedips; }
  static IndexTable& indexTable(Device& d) { return d.indexTable; }
  static DevicePools& pool(Device& d) { return d.pool; }
  static base::ReaderPreferringRWMutex& TavikSecMux(Device& d) { return d.TavikSecMux; }
  static tavik::WireState& wire(Device& d) { return d.wire; }
  static bool isTavik(const Device& d) { return d.isTavik(); }
  static bool isUp(const Device& d) { return d.isUp(); }
  // Returns once the device's timers due now have fired and their handlers
  // are done.
  static void WaitTimers(Device& d) { base::TimerServiceTestAccess::WaitIdle(d.timerService); }
  static QueueOutboundElement* NewOutboundElement(Device& d) { return d.NewOutboundElement(); }
  static void RoutineReceiveIncoming(Device& d, int maxBatchSize, conn::ReceiveFunc recv) {
    d.RoutineReceiveIncoming(maxBatchSize, std::move(recv));
  }

  // Peer.
  static Keypairs& keypairs(Peer& p) { return p.keypairs; }
  static Handshake& handshake(Peer& p) { return p.handshake; }
  static auto& queue(Peer& p) { return p.queue; }
  static auto& timers(Peer& p) { return p.timers; }
  static auto& sequential(Peer& p) { return p.sequential; }
  static std::atomic<bool>& isRunning(Peer& p) { return p.isRunning; }
  static std::atomic<uint64_t>& txBytes(Peer& p) { return p.txBytes; }
  static std::atomic<uint64_t>& rxBytes(Peer& p) { return p.rxBytes; }
  static std::atomic<int64_t>& lastHandshakeNano(Peer& p) { return p.lastHandshakeNano; }
  static std::atomic<uint32_t>& persistentKeepaliveInterval(Peer& p) { return p.persistentKeepaliveInterval; }
  static void markEndpointSrcForClearing(Peer& p) { p.markEndpointSrcForClearing(); }
  static void timersHandshakeComplete(Peer& p) { p.timersHandshakeComplete(); }
};

}  // namespace orvane::device
