// One remote party of the tunnel, identified by its static public key: its
// handshake, its three keypair slots, its cookie state, its endpoint, byte
// counters, timers and per-peer queues.
//
// Ownership: peers are shared-owned (std::shared_ptr, made by
// Device::NewPeer). The device map, the allowed-IPs trie, index-table entries
// and in-flight elements keep a peer alive; its device outlives it. When the
// last reference goes, the per-peer queues drain into the device pools.
//
// Thread-safety: every public operation may be called from any thread. Start
// and Stop are serialised by `state.mu`. Lock order inside a peer: the
// handshake lock and the keypairs lock are never held together except in
// BeginSymmetricSession (handshake, then keypairs, then the index table);
// the endpoint mutex and the junk-train mutex are leaves.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/mutex.h"
#include "engine/base/notification.h"
#include "engine/base/thread_annotations.h"
#include "engine/base/timer.h"
#include "engine/base/work_pool.h"
#include "engine/conn/conn.h"
#include "engine/device/cookie.h"
#include "engine/device/keypair.h"
#include "engine/device/noise_protocol.h"
#include "engine/device/noise_types.h"
#include "engine/device/peer_host.h"
#include "engine/device/queues.h"

namespace orvane::device {

class Device;
class DeviceTestAccess;

inline constexpr base::Duration RekeyTimeout = std::chrono::seconds(5);
inline constexpr base::Duration KeepaliveTimeout = std::chrono::seconds(10);
inline constexpr base::Duration RekeyAttemptTime = std::chrono::seconds(90);
inline constexpr base::Duration RejectAfterTime = std::chrono::seconds(180);
inline constexpr base::Duration RekeyAfterTime = std::chrono::seconds(120);
inline constexpr uint32_t MaxTimerHandshakes = 18;
inline constexpr int RekeyTimeoutJitterMaxMs = 334;

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // Use Device::NewPeer. `device` outlives the peer.
  Peer(PeerHost& device, const NoisePublicKey& pk);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Start();
  void Stop();
  // Drops every keypair, the handshake in progress and the staged packets.
  void ZeroAndFlushAll();
  // Makes the current and next keypairs unusable for sending, so that the
  // next packet starts a handshake at once.
  void ExpireCurrentKeypairs();
  // Sends to the current endpoint under the device's transport read lock.
  // Success without sending when the device is closed.
  [[nodiscard]] base::Error SendBuffers(std::span<const std::span<const uint8_t>> buffers);
  // SendBuffers, then counts the datagrams in the device's PacketCounter.
  // With `netHeld` the caller already holds the transport lock shared.
  [[nodiscard]] base::Error SendAndCountBuffers(std::span<const std::span<const uint8_t>> buffers,
                                                bool netHeld = false);
  // "peer(" + first 4 + "…" + last 4 base64 characters of the key + ")".
  std::string String() const;

  // Roaming: an authenticated packet moves the endpoint to its source.
  void SetEndpointFromPacket(std::shared_ptr<conn::Endpoint> endpoint);
  // The current endpoint, or null.
  std::shared_ptr<conn::Endpoint> CurrentEndpoint();
  // Sets the endpoint as configured (not from a packet).
  void SetEndpoint(std::shared_ptr<conn::Endpoint> endpoint);

  // Derives the transport keypair of a completed exchange and rotates it
  // into the slots (initiator: current; responder: next).
  [[nodiscard]] base::Error BeginSymmetricSession();
  // True when `kp` was this peer's `next` and has just become `current`.
  bool ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp);

  // Handshake transmission.
  [[nodiscard]] base::Error SendHandshakeInitiation(bool isRetry);
  [[nodiscard]] base::Error SendHandshakeResponse();
  // Stages an empty packet when nothing is staged, then SendStagedPackets.
  void SendKeepalive();
  // Drops the packets waiting for a keypair.
  void FlushStagedPackets();
  // Queues a container on `staged`, dropping the oldest when full. Takes
  // ownership of the container and its elements.
  void StagePackets(QueueOutboundElementsContainer* elems);
  // Moves staged packets to the work queues under the current keypair, or
  // asks for a handshake when there is no usable one.
  void SendStagedPackets();
  // The same for a receive path, which must never wait for `net` (see
  // receiveBatch): sealed and sent right here while the peer can send at
  // once (a usable keypair, its sending pipeline idle, `net` free);
  // otherwise left to the `calledFor` timer.
  void SendStagedPacketsFromReceive();

 private:
  // The device drives its peers' handshakes, keypairs and endpoints; a peer
  // sees its device only through `device`.
  friend class Device;
  friend class DeviceTestAccess;

  void markEndpointSrcForClearing();
  // The sequential sender and receiver: strand bodies that hand the
  // peer's batches on in queue order, each as soon as its worker is done
  // with it, and return when the batch at the head is not done yet (its
  // worker notifies then), or true after `SequentialBatchesPerRun` batches
  // to let other peers' strands run. While the peer is stopped they free
  // what is queued instead.
  bool RoutineSequentialSender();
  bool RoutineSequentialReceiver();
  // One batch, sealed or opened, handed on: to the transport with the
  // sending timers, or checked and written to the adapter with the
  // receiving ones.
  // With `netHeld` (a receive path, which took `net` without waiting), a
  // key-freshness handshake goes to the `calledFor` timer.
  void sendBatch(QueueOutboundElementsContainer* container, bool netHeld = false);
  // Gives each element of `container` the next nonce of `keypair`; those
  // past the keypair's limit are staged again. How many kept theirs.
  size_t takeNonces(QueueOutboundElementsContainer* container, Keypair& keypair, bool& overflowed);
  // SendStagedPacketsFromReceive's send; false when it could not.
  bool sendStagedHere();
  // Has the `calledFor` timer make `sends` while the peer runs.
  void callFor(uint32_t sends);
  // The sends the batch calls for (staged packets under a new key, a
  // last-minute handshake) are left to the `calledFor` timer: closing the
  // transport holds `net` while it waits for the receive routines, which
  // may wait for the sequential receiver to make room in the inbound queue,
  // so neither may wait for `net` to send. The host's answers to the write
  // go out through SendStagedPacketsFromReceive.
  void receiveBatch(QueueInboundElementsContainer* container);
  // While the peer's sending pipeline is idle (no batch queued, no run of
  // the strand scheduled), seals a new batch and hands it to the transport
  // right here, on the thread that has it: an idle tunnel then pays no
  // thread wake-ups per packet sent. False, with the batch untouched, when
  // batches are ahead of it; then it goes through the queues.
  bool sendHere(QueueOutboundElementsContainer* container);
  // The same for an opened batch on the receive routine that has it, while
  // the receiving pipeline is idle: checked and written to the adapter
  // here, the sends it calls for left to the `calledFor` timer.
  bool receiveHere(QueueInboundElementsContainer* container);
  // Called by the crypto workers once they let go of one of the peer's
  // batches.
  void notifySequentialSender();
  void notifySequentialReceiver();
  // Runs both strands with the peer stopped (so that they free what is
  // queued) and waits for them.
  void drainSequential() ORVANE_REQUIRES(state.mu);
  // Frees every batch queued or held at the head; only where no strand run
  // can be in progress.
  void freeSequentialLocked();
  // Whether the current keypair is old enough (by messages, or by time for
  // its initiator) to start the next handshake.
  bool needsFreshKeySending();
  void keepKeyFreshSending();
  // The initiator's handshake before its key's last minute, once.
  bool needsLastMinuteHandshake();
  void keepKeyFreshReceiving();

  // Timer hooks.
  void timersInit();
  void timersStart();
  void timersStop();
  void timersDataSent();
  void timersDataReceived();
  void timersAnyAuthenticatedPacketSent();
  void timersAnyAuthenticatedPacketReceived();
  void timersAnyAuthenticatedPacketTraversal();
  void timersHandshakeInitiated();
  void timersHandshakeComplete();
  void timersSessionDerived();

  // Records, in the order of the protocol's peer.
  std::atomic<bool> isRunning{false};
  Keypairs keypairs;
  Handshake handshake;
  // What the peer uses of its device.
  PeerHost& device;
  std::atomic<uint64_t> txBytes{0};
  std::atomic<uint64_t> rxBytes{0};
  // Wall time of the last completed handshake, 0 if none.
  std::atomic<int64_t> lastHandshakeNano{0};

  struct endpointGroup {
    base::Mutex mu;
    std::shared_ptr<conn::Endpoint> val ORVANE_GUARDED_BY(mu);
    bool clearSrcOnTx ORVANE_GUARDED_BY(mu) = false;
    bool disableRoaming ORVANE_GUARDED_BY(mu) = false;
  } endpoint;

  struct timersGroup {
    std::unique_ptr<base::Timer> retransmitHandshake;
    std::unique_ptr<base::Timer> sendKeepalive;
    std::unique_ptr<base::Timer> newHandshake;
    std::unique_ptr<base::Timer> zeroKeyMaterial;
    std::unique_ptr<base::Timer> persistentKeepalive;
    // An initiation whose junk train waits, handed over by a thread that
    // must not wait (the adapter reader, a sequential routine).
    std::unique_ptr<base::Timer> initiation;
    // The sends received batches called for, made by `calledFor`.
    std::unique_ptr<base::Timer> calledFor;
    enum : uint32_t { sendStaged = 1, lastMinuteHandshake = 2, freshKeySending = 4 };
    std::atomic<uint32_t> calledForSends{0};
    std::atomic<uint32_t> handshakeAttempts{0};
    std::atomic<bool> needAnotherKeepalive{false};
    std::atomic<bool> sentLastMinuteHandshake{false};
  } timers;

  struct stateGroup {
    base::Mutex mu;
    // Held shared while a path that saw the peer running hands a batch to
    // its queues; Stop takes it exclusively once `isRunning` is clear, so no
    // batch (and no keypair it holds) lands in a queue after Stop's final
    // flush. Reader-preferring: a sequential routine draining a full queue
    // for a blocked holder may itself hand a batch over.
    base::ReaderPreferringRWMutex handoff;
  } state;

  struct queueGroup {
    explicit queueGroup(DevicePools& pools);
    // Packets waiting for a keypair.
    base::BoundedQueue<QueueOutboundElementsContainer*> staged;
    std::unique_ptr<autodrainingOutboundQueue> outbound;
    std::unique_ptr<autodrainingInboundQueue> inbound;
  } queue;

  // Notified when the peer's run stops: the junk trains of its initiations
  // then wait no more, and the initiation is dropped. A fresh one per run;
  // a train keeps the one it started with.
  struct junkGroup {
    base::Mutex mu;
    std::shared_ptr<base::Notification> cancel ORVANE_GUARDED_BY(mu) = std::make_shared<base::Notification>();
  } junk;

  CookieGenerator cookieGenerator;
  // Seconds; 0 = off.
  std::atomic<uint32_t> persistentKeepaliveInterval{0};

  // The sequential sender and receiver, serial work on the device's pool
  // (no thread per peer). A head is a batch taken from its queue whose
  // worker was not done yet; only the strand's own runs touch it.
  struct sequentialGroup {
    sequentialGroup(base::WorkPool& senders, base::WorkPool& receivers, Peer& peer);
    base::Strand sender;
    base::Strand receiver;
    QueueOutboundElementsContainer* senderHead = nullptr;
    QueueInboundElementsContainer* receiverHead = nullptr;
    // Kept between runs: no allocation per batch once grown.
    std::vector<std::span<const uint8_t>> sendBufs;
    std::vector<std::span<uint8_t>> receiveBufs;
  } sequential;

  // Active: running, and the device is up.
  bool timersActive() const;
  void expiredRetransmitHandshake();
  void expiredSendKeepalive();
  void expiredNewHandshake();
  void expiredZeroKeyMaterial();
  void expiredPersistentKeepalive();
  void expiredInitiation();
  void expiredCalledFor();
  std::unique_ptr<base::Timer> newTimer(void (Peer::*expired)());
  // SendBuffers; `sent` tells whether the transport took the datagrams.
  [[nodiscard]] base::Error sendBuffers(std::span<const std::span<const uint8_t>> buffers, bool& sent,
                                        bool netHeld = false);
  [[nodiscard]] base::Error sendBuffersLocked(std::span<const std::span<const uint8_t>> buffers, bool& sent)
      ORVANE_REQUIRES_SHARED(device.netMu);
  // Removes and clears the exchange in progress; `lastSentHandshake` is
  // left alone.
  void clearHandshakeLocked() ORVANE_REQUIRES(handshake.mutex);
  // SendHandshakeInitiation(false) for a thread that must not wait: an
  // initiation whose junk train may wait goes to the `initiation` timer.
  void requestHandshakeInitiation();
  // Whether the next initiation's junk train may wait ("wt" tags).
  [[nodiscard]] bool junkTrainWaits();
  // The special or controlled junk and the junk train that go out before an
  // initiation in the obfuscated modes, in one batch. The train is taken
  // under TavikSecMux and generated with no lock held; `stopped` is set,
  // with nothing sent, when the peer's run stopped meanwhile.
  [[nodiscard]] base::Error sendJunkBeforeInitiation(bool& stopped);
  // `message` behind a random prefix of `prefixSize` bytes, as one datagram.
  [[nodiscard]] base::Result<std::vector<uint8_t>> prefixed(int64_t prefixSize, std::span<const uint8_t> message);
};

}  // namespace orvane::device
