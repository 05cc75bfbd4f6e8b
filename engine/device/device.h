// The tunnel device: one per tunnel. It owns the transport (`Bind`), the
// virtual adapter, the static identity, the peers, the allowed-IPs trie, the
// session index table, the cookie checker, the rate limiter, the buffer
// pools, the three work queues, the timer service and every worker routine.
//
// Lifecycle: NewDevice returns a device in state Down with its workers
// running; Up opens the transport and starts the peers, Down closes and
// stops them; Close (idempotent, also run by the destructor) tears
// everything down and joins every thread it started.
//
// Lock order, outer first (keep it so everywhere):
//   state.mu -> ipcMutex -> net.mu -> staticIdentity.mu -> peers.mu
//     -> a peer's handshake.mutex or endpoint.mu
// TavikSecMux is reader-preferring, so the nested shared holds taken by the
// packet paths never wait behind a configuration pass.
//
// Thread-safety: every public operation may be called from any thread. The
// packet paths read `state.state`, `tun.mtu` and `rate.underLoadUntil`
// atomically and never take `ipcMutex`.
//
// Naming (Device and Peer alike): the public operations are UpperCamel;
// internal ones lowerCamel, except the protocol's own names (Routine*,
// SendHandshakeCookie, ...), which keep theirs. Data members are plain
// lowerCamel with no suffix (`pool`, `timerService`), each with one name;
// the protocol's own (`TavikSecMux`) keep their casing. The state lives in
// private groups. A peer reaches its device only through the PeerHost the
// device hands it (peer_host.h); the device still works on its peers'
// internals (handshake, keypairs, endpoint) as a friend of Peer.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/allowed_ips/allowed_ips.h"
#include "engine/base/clock.h"
#include "engine/base/error.h"
#include "engine/base/logger.h"
#include "engine/base/mutex.h"
#include "engine/base/notification.h"
#include "engine/base/thread_annotations.h"
#include "engine/base/timer.h"
#include "engine/base/wait_group.h"
#include "engine/base/work_pool.h"
#include "engine/conn/conn.h"
#include "engine/device/cookie.h"
#include "engine/device/index_table.h"
#include "engine/device/messages.h"
#include "engine/device/noise_types.h"
#include "engine/device/peer.h"
#include "engine/device/pools.h"
#include "engine/device/queues.h"
#include "engine/device/tavik/protocol.h"
#include "engine/device/tavik/wire_state.h"
#include "engine/device/uapi_parse.h"
#include "engine/tun/tun.h"

namespace orvane::crypto {
class SecretText;
}  // namespace orvane::crypto
namespace orvane::ratelimiter {
class Ratelimiter;
}  // namespace orvane::ratelimiter

namespace orvane::device {

template <class Container>
class PeerBatches;
class AdapterBatch;

// The deviceState values are in peer_host.h.
// "Down", "Up", "Closed", else "deviceState(<n>)".
std::string deviceStateString(uint32_t s);

// The obfuscation mode: one type shared with the obfuscation library.
using tavik::Version;
using tavik::VersionDefault;
using tavik::VersionTavik;
using tavik::VersionTavikSpecialHandshake;

inline constexpr base::Duration UnderLoadAfterTime = std::chrono::seconds(1);

struct NoisePublicKeyHash {
  size_t operator()(const NoisePublicKey& k) const noexcept {
    size_t h = 0;
    for (size_t i = 0; i < sizeof(size_t); i++) h = h << 8 | k.bytes[i];
    return h;
  }
};

// The peer a configuration transaction is working on (uapi.cpp).
struct ipcSetPeer;
// The one way tests reach a device's or a peer's internals.
class DeviceTestAccess;

class Device {
 public:
  // Use NewDevice.
  Device(std::shared_ptr<tun::Device> tunDevice, std::shared_ptr<conn::Bind> bind, base::Logger logger,
         base::Clock& clock);
  // Close().
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  [[nodiscard]] base::Error Up() ORVANE_EXCLUDES(state.mu);
  [[nodiscard]] base::Error Down() ORVANE_EXCLUDES(state.mu);
  // Idempotent; joins every routine the device started. `closed` is
  // notified when the first Close has torn the device down.
  void Close() ORVANE_EXCLUDES(state.mu, ipcMutex);

  [[nodiscard]] base::Error BindUpdate() ORVANE_EXCLUDES(net.mu);
  [[nodiscard]] base::Error BindClose() ORVANE_EXCLUDES(net.mu);
  [[nodiscard]] base::Error BindSetMark(uint32_t mark) ORVANE_EXCLUDES(net.mu);
  [[nodiscard]] base::Error SetPrivateKey(const NoisePrivateKey& sk) ORVANE_EXCLUDES(staticIdentity.mu, peers.mu);

  [[nodiscard]] base::Result<std::shared_ptr<Peer>> NewPeer(const NoisePublicKey& pk)
      ORVANE_EXCLUDES(staticIdentity.mu, peers.mu);
  [[nodiscard]] std::shared_ptr<Peer> LookupPeer(const NoisePublicKey& pk) ORVANE_EXCLUDES(peers.mu);
  void RemovePeer(const NoisePublicKey& key) ORVANE_EXCLUDES(peers.mu);
  void RemoveAllPeers() ORVANE_EXCLUDES(peers.mu);

  // The configuration protocol (uapi.cpp). A set is one transaction under
  // ipcMutex held exclusively; a get holds it shared. Errors are IPCErrors,
  // or the joined errors of the obfuscation pass.
  [[nodiscard]] base::Error IpcSetOperation(std::istream& r) ORVANE_EXCLUDES(ipcMutex);
  [[nodiscard]] base::Error IpcSet(std::string_view text) ORVANE_EXCLUDES(ipcMutex);
  [[nodiscard]] base::Error IpcGetOperation(std::ostream& w) ORVANE_EXCLUDES(ipcMutex);
  [[nodiscard]] base::Result<std::string> IpcGet() ORVANE_EXCLUDES(ipcMutex);

  // True while handshakes are answered with cookies: the handshake backlog
  // is at least 128, or was within the last second.
  [[nodiscard]] bool IsUnderLoad();
  // The larger of the transport's and the adapter's batch size.
  [[nodiscard]] int BatchSize() const { return batchSize; }

  [[nodiscard]] NoisePublicKey PublicKey() ORVANE_EXCLUDES(staticIdentity.mu);
  [[nodiscard]] uint16_t ListenPort() ORVANE_EXCLUDES(net.mu);
  [[nodiscard]] base::Clock& Clock() const { return clock; }
  // Notified when the first Close has torn the device down (also when the
  // device closed itself after its adapter failed).
  [[nodiscard]] base::Notification& Closed() { return closed; }

  // The handshake messages (noise_protocol.cpp). Consume operations yield
  // null for any message that fails a check.
  [[nodiscard]] base::Result<MessageInitiation> CreateMessageInitiation(Peer& peer)
      ORVANE_EXCLUDES(staticIdentity.mu);
  [[nodiscard]] std::shared_ptr<Peer> ConsumeMessageInitiation(const MessageInitiation& msg)
      ORVANE_EXCLUDES(staticIdentity.mu);
  [[nodiscard]] base::Result<MessageResponse> CreateMessageResponse(Peer& peer);
  [[nodiscard]] std::shared_ptr<Peer> ConsumeMessageResponse(const MessageResponse& msg)
      ORVANE_EXCLUDES(staticIdentity.mu);


 private:
  friend class DeviceTestAccess;
  friend class AdapterBatch;

  // What the device's peers see of it.
  class peerHost final : public PeerHost {
   public:
    explicit peerHost(Device& d);
    base::Result<MessageInitiation> CreateMessageInitiation(Peer& peer) override;
    base::Result<MessageResponse> CreateMessageResponse(Peer& peer) override;
    void sealBatch(QueueOutboundElementsContainer* container) override;
    tun::IOResult writeToAdapter(tun::Buffers bufs, int offset) override;
    void releaseFromTimer(std::shared_ptr<Peer> peer) override;

   private:
    Device& device;
  };

  base::Clock& clock;
  // Fixed at creation: the transport and the adapter never change, and the
  // pools read it from threads that BindClose waits for while it holds
  // `net.mu`, so it must not take that lock.
  const int batchSize;
  // First, so that it is destroyed after everything that may still hold
  // buffers or peers (whose queues drain into it).
  DevicePools pool;
  // Run every peer's sequential senders and receivers (no thread per
  // peer); they outlive the peers. Two pools, because a sender may wait
  // for `net` to send while closing the transport holds it and waits for
  // the receive routines, which may wait for receivers to make room in
  // their inbound queues: receivers never wait for `net` (what a received
  // batch calls for goes to a timer; the host's answers to its write go out
  // only while `net` is free), and must never wait behind a sender. A
  // sender never waits for a receiver.
  base::WorkPool senderPool;
  base::WorkPool receiverPool;

  // Records, in the order of the protocol's device.
  struct stateGroup {
    // Serialises state changes and Close.
    base::Mutex mu;
    std::atomic<uint32_t> state{deviceStateDown};
    // The adapter reader.
    base::WaitGroup stopping;
  } state;

  base::RWMutex ipcMutex ORVANE_ACQUIRED_AFTER(state.mu);

  struct netGroup {
    // The receive routines.
    base::WaitGroup stopping;
    mutable base::RWMutex mu;
    std::shared_ptr<conn::Bind> bind ORVANE_GUARDED_BY(mu);
    uint16_t port ORVANE_GUARDED_BY(mu) = 0;
    uint32_t fwmark ORVANE_GUARDED_BY(mu) = 0;
    // Whether `bind` is open (its receive routines may be running).
    bool open ORVANE_GUARDED_BY(mu) = false;
    std::vector<std::thread> routines ORVANE_GUARDED_BY(mu);
  } net;

  struct staticIdentityGroup {
    base::RWMutex mu;
    NoisePrivateKey privateKey ORVANE_GUARDED_BY(mu);
    NoisePublicKey publicKey ORVANE_GUARDED_BY(mu);
    // `privateKey` made into a key object once, so that each agreement is
    // one scalar multiplication.
    crypto::X25519PrivateKey privateKeyObject ORVANE_GUARDED_BY(mu);
  } staticIdentity;

  struct peersGroup {
    base::RWMutex mu;
    std::unordered_map<NoisePublicKey, std::shared_ptr<Peer>, NoisePublicKeyHash> keyMap ORVANE_GUARDED_BY(mu);
  } peers;

  struct rateGroup {
    // Monotonic nanoseconds.
    std::atomic<int64_t> underLoadUntil{0};
    std::unique_ptr<ratelimiter::Ratelimiter> limiter;
  } rate;

  allowed_ips::AllowedIPs<Peer> allowedips;
  IndexTable indexTable;
  CookieChecker cookieChecker;

  struct queueGroup {
    std::unique_ptr<outboundQueue> encryption;
    std::unique_ptr<inboundQueue> decryption;
    std::unique_ptr<handshakeQueue> handshake;
  } queue;

  struct tunGroup {
    std::shared_ptr<tun::Device> device;
    std::atomic<int32_t> mtu{0};
    // The room of a writer that holds the adapter's read: made by the
    // first holder, then used by one holder at a time (tun.h).
    std::unique_ptr<AdapterBatch> answers;
  } tun;

  base::Notification closed;
  const base::Logger log;
  std::atomic<Version> version{VersionDefault};
  // The obfuscation settings lock: exclusive only in a configuration pass.
  base::ReaderPreferringRWMutex TavikSecMux;
  tavik::Protocol tavik ORVANE_GUARDED_BY(TavikSecMux);
  // What the settings put on the wire: type values, size tables, counter.
  tavik::WireState wire;

  [[nodiscard]] bool isClosed() const { return state.state.load() == deviceStateClosed; }
  [[nodiscard]] bool isUp() const { return state.state.load() == deviceStateUp; }
  [[nodiscard]] bool isTavik() const { return version.load() != VersionDefault; }

  // Routines.
  void RoutineHandshake(int id);
  void RoutineReceiveIncoming(int maxBatchSize, conn::ReceiveFunc recv);
  void RoutineTUNEventReader();
  void RoutineReadFromTUN();
  void RoutineEncryption(int id);
  void RoutineDecryption(int id);
  // Seals or opens every element of one batch in place.
  void sealBatch(QueueOutboundElementsContainer* container);
  void openBatch(QueueInboundElementsContainer* container);
  // Writes a batch to the adapter for a receive path; while the adapter's
  // reader waits, takes the host's answers in its place and sends them
  // without waiting for `net` (a receive never does, see receiveBatch).
  tun::IOResult writeToAdapter(tun::Buffers bufs, int offset);
  // Stages each peer's packets of `batch` and has the peer `send` them;
  // a stopped peer's are freed.
  void handOut(AdapterBatch& batch, void (Peer::*send)());

  // Applies the obfuscation keys a transaction collected in `temp`.
  [[nodiscard]] base::Error handlePostConfig(tavik::Protocol& temp) ORVANE_EXCLUDES(TavikSecMux);
  // Answers a handshake message refused under load with a cookie reply.
  [[nodiscard]] base::Error SendHandshakeCookie(const QueueHandshakeElement& elem) ORVANE_EXCLUDES(net.mu);
  // An element from the pool with a fresh buffer, nonce 0 and no packet.
  [[nodiscard]] QueueOutboundElement* NewOutboundElement();
  // Keeps a peer reference dropped by a timer handler until the reaper
  // timer drops it, so that a peer is never destroyed on one of its own
  // timers' threads.
  void releaseFromTimer(std::shared_ptr<Peer> peer);

  base::Error changeState(deviceState want) ORVANE_EXCLUDES(state.mu);
  base::Error upLocked() ORVANE_REQUIRES(state.mu);
  base::Error downLocked() ORVANE_REQUIRES(state.mu);
  base::Error closeBindLocked() ORVANE_REQUIRES(net.mu);
  // Closes the transport and, when the device is up, opens it at `net.port`.
  // When that port is refused and `fallback` (the port open before) is not
  // 0, the transport is opened at `fallback` again; the refusal is still
  // returned.
  base::Error bindUpdateLocked(const std::vector<std::shared_ptr<Peer>>& all, uint16_t fallback)
      ORVANE_REQUIRES(net.mu);
  // The rest of an open: records the port and starts the receive routines.
  base::Error startReceivingLocked(const conn::Bind::OpenResult& opened,
                                   const std::vector<std::shared_ptr<Peer>>& all) ORVANE_REQUIRES(net.mu);
  // The configuration's listen_port: stores `port` and rebinds. A refused
  // port leaves the port that was open in use and reports the refusal.
  [[nodiscard]] base::Error setListenPort(uint16_t port) ORVANE_EXCLUDES(net.mu);
  // The configuration protocol's set, one parsed line at a time (uapi.cpp).
  // The verbose line some peer keys log before their value is checked.
  void announcePeerLine(const Peer& p, uapi::Key key);
  [[nodiscard]] base::Error applyLine(ipcSetPeer& peer, uapi::Operation& op, tavik::Protocol& pass)
      ORVANE_REQUIRES(ipcMutex);
  [[nodiscard]] base::Error startPeer(ipcSetPeer& peer, const NoisePublicKey& pk) ORVANE_REQUIRES(ipcMutex);
  [[nodiscard]] base::Error applyPeerLine(ipcSetPeer& peer, uapi::Operation& op) ORVANE_REQUIRES(ipcMutex);
  void handlePeerPostConfig(ipcSetPeer& peer) ORVANE_REQUIRES(ipcMutex);
  [[nodiscard]] base::Error ipcSetLocked(std::istream& r) ORVANE_REQUIRES(ipcMutex);
  // The configuration text, appended to `buf`.
  void writeConfig(crypto::SecretText& buf) ORVANE_EXCLUDES(ipcMutex);
  // Takes the peer out of the map and the trie; the caller stops it once it
  // has released `peers`, since stopping waits for the peer's timer handlers.
  void removePeerLocked(const std::shared_ptr<Peer>& peer, const NoisePublicKey& key) ORVANE_REQUIRES(peers.mu);
  // Returns the peers removed because their key is the new public key.
  // Holds every peer's handshake lock at once, a set the analysis cannot
  // follow.
  std::vector<std::shared_ptr<Peer>> setPrivateKeyLocked(const NoisePrivateKey& sk)
      ORVANE_REQUIRES(staticIdentity.mu) ORVANE_NO_THREAD_SAFETY_ANALYSIS;
  std::vector<std::shared_ptr<Peer>> snapshotPeers() ORVANE_EXCLUDES(peers.mu);
  // Whether a receive routine calls again after `err`: a closed transport
  // and a permanent error end it; others are retried after a pause, at most
  // ten times in a row.
  bool retryReceive(const base::Error& err, std::string_view name, int& retries);
  // Queues a received transport message on its peer's container for this
  // batch; false (the buffer stays with the caller) when no fresh keypair
  // has its receiver index.
  bool queueTransport(std::span<uint8_t> message, MessageBuffer* buffer,
                      const std::shared_ptr<conn::Endpoint>& endpoint, base::Duration now,
                      PeerBatches<QueueInboundElementsContainer>& batches);
  // One queued handshake-class message; the element's buffer stays with
  // the caller.
  void handleHandshakeElement(const QueueHandshakeElement& elem);

  base::TimerService timerService;
  // After everything it refers to, before the reaped peers that use it.
  peerHost host;
  base::Mutex reaperMu;
  std::vector<std::shared_ptr<Peer>> reaped ORVANE_GUARDED_BY(reaperMu);
  std::unique_ptr<base::Timer> reaper;

  // Workers and the event routine, joined at the end of Close.
  std::vector<std::thread> workers;
  std::thread eventReader;
  std::atomic<bool> joined{false};
  // The routine that closes the device after a fatal adapter read error;
  // joined by the destructor.
  base::Mutex closerMu;
  std::thread closer ORVANE_GUARDED_BY(closerMu);
};

// Zero bytes to append to a packet of `packetSize` so that its last
// MTU-sized unit is a multiple of 16 without exceeding `mtu` (0: no MTU).
[[nodiscard]] size_t calculatePaddingSize(size_t packetSize, int mtu);

// `tunDevice` and `bind` must not be null; the device owns them until Close.
[[nodiscard]] std::unique_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tunDevice,
                                                std::shared_ptr<conn::Bind> bind, base::Logger logger,
                                                base::Clock& clock = base::DefaultClock());

}  // namespace orvane::device
