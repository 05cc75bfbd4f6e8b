// What a peer uses of its device, and all it uses: the device implements
// PeerHost once and hands it to each peer it creates, so that Peer never
// names Device.
//
// The parts are plain references to what the device owns, so the packet
// paths reach them with no call in between; the few calls back into the
// device are virtual and made once per handshake message, batch or timer
// expiry, never per packet.
//
// Lifetime: the device outlives its peers, and the references with it.
// Locks: the guarded parts carry their device's annotations (`bind` under
// `netMu`, `tavik` under `TavikSecMux`), and the lock order is the device's
// (device.h): `netMu` before a peer's handshake lock or endpoint mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/base/clock.h"
#include "engine/base/error.h"
#include "engine/base/logger.h"
#include "engine/base/mutex.h"
#include "engine/base/thread_annotations.h"
#include "engine/base/timer.h"
#include "engine/base/work_pool.h"
#include "engine/conn/conn.h"
#include "engine/device/index_table.h"
#include "engine/device/messages.h"
#include "engine/device/pools.h"
#include "engine/device/queues.h"
#include "engine/device/tavik/protocol.h"
#include "engine/device/tavik/wire_state.h"
#include "engine/tun/tun.h"

namespace orvane::allowed_ips {
template <class Owner>
class AllowedIPs;
}  // namespace orvane::allowed_ips

namespace orvane::device {

class Peer;

enum deviceState : uint32_t {
  deviceStateDown = 0,
  deviceStateUp = 1,
  deviceStateClosed = 2,
};

// The parts, each a reference to what the device owns.
struct PeerHostParts {
  const base::Logger& log;
  base::Clock& clock;
  base::TimerService& timerService;
  DevicePools& pool;
  // The pools the peers' sequential senders and receivers run on.
  base::WorkPool& senderPool;
  base::WorkPool& receiverPool;
  IndexTable& indexTable;
  allowed_ips::AllowedIPs<Peer>& allowedips;
  // The device's encryption queue; a running peer counts as one of its
  // writers.
  std::unique_ptr<outboundQueue>& encryption;
  std::shared_ptr<tun::Device>& tun;
  // The transport; a send holds `netMu` shared.
  base::RWMutex& netMu;
  std::shared_ptr<conn::Bind>& bind ORVANE_GUARDED_BY(netMu);
  // A deviceState, read atomically.
  const std::atomic<uint32_t>& state;
  // The obfuscation settings and what they put on the wire.
  std::atomic<tavik::Version>& version;
  base::ReaderPreferringRWMutex& TavikSecMux;
  tavik::Protocol& tavik ORVANE_GUARDED_BY(TavikSecMux);
  tavik::WireState& wire;
};

class PeerHost : public PeerHostParts {
 public:
  PeerHost(const PeerHost&) = delete;
  PeerHost& operator=(const PeerHost&) = delete;

  [[nodiscard]] bool isClosed() const { return state.load() == deviceStateClosed; }
  [[nodiscard]] bool isUp() const { return state.load() == deviceStateUp; }
  [[nodiscard]] bool isTavik() const { return version.load() != tavik::VersionDefault; }

  // The handshake messages, made under the device's static identity.
  [[nodiscard]] virtual base::Result<MessageInitiation> CreateMessageInitiation(Peer& peer) = 0;
  [[nodiscard]] virtual base::Result<MessageResponse> CreateMessageResponse(Peer& peer) = 0;
  // Seals every element of one batch in place, as the encryption workers do.
  virtual void sealBatch(QueueOutboundElementsContainer* container) = 0;
  // Writes an opened batch to the adapter; the host's answers to it may be
  // taken and sent right there (never waiting for `netMu`).
  virtual tun::IOResult writeToAdapter(tun::Buffers bufs, int offset) = 0;
  // Takes the reference a timer handler held, so that the peer is never
  // destroyed on one of its own timers' threads.
  virtual void releaseFromTimer(std::shared_ptr<Peer> peer) = 0;

 protected:
  explicit PeerHost(const PeerHostParts& parts) : PeerHostParts(parts) {}
  ~PeerHost() = default;
};

}  // namespace orvane::device
