/*
 * Ties one tun adapter and one UDP bind to a set of peers keyed by public key, and runs the worker
 * threads that move packets between them. The constructor starts encryption, decryption and
 * handshake workers, a TUN reader and a TUN event reader. Up and Down go through changeState,
 * which opens or closes the bind and starts or stops every peer, and Close tears everything down
 * once. Lock order matters throughout: peers are snapshotted under peers.mu before net.mu is
 * taken, and peers are stopped outside the map lock, because Stop waits for timer handlers that
 * may need net. Setting the private key holds every peer's handshake mutex while the identity and
 * precomputed products change.
 */
#include "engine/device/device.h"

#include <algorithm>
#include <utility>

#include "engine/base/format.h"
#include "engine/device/adapter_batch.h"
#include "engine/ratelimiter/ratelimiter.h"

namespace orvane::device {

// Values outside the three known states print with their number, so 7 gives "deviceState(7)".
std::string deviceStateString(uint32_t s) {
  switch (s) {
    case deviceStateDown:
      return "Down";
    case deviceStateUp:
      return "Up";
    case deviceStateClosed:
      return "Closed";
    default:
      return base::Sprintf("deviceState(%d)", s);
  }
}

namespace {

// hardware_concurrency may report 0, and the max with 1 keeps at least one worker of each kind.
int workerCount() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

Device::Device(std::shared_ptr<tun::Device> tunDevice, std::shared_ptr<conn::Bind> bind, base::Logger logger,
               base::Clock& clock)
    : clock(clock),
      batchSize(std::max(bind->BatchSize(), tunDevice->BatchSize())),
      pool([this] { return BatchSize(); }),
      senderPool(workerCount()),
      receiverPool(workerCount()),
      cookieChecker(clock),
      log(std::move(logger)),
      timerService(clock),
      host(*this) {
  tun.device = std::move(tunDevice);
  {
    // Until a key is set, peers' static products are taken with the zero
    // key, as with any other.
    base::WriteLock l(staticIdentity.mu);
    staticIdentity.privateKeyObject = crypto::X25519PrivateKey(staticIdentity.privateKey.bytes);
  }
  {
    base::WriteLock l(net.mu);
    net.bind = std::move(bind);
  }
  // A failing MTU query does not fail construction; the default is used instead.
  auto mtu = tun.device->MTU();
  if (!mtu.ok()) {
    log.Errorf("Trouble determining MTU, assuming default: %v", mtu.error());
    tun.mtu.store(tun::DefaultMTU);
  } else {
    tun.mtu.store(*mtu);
  }

  rate.limiter = std::make_unique<ratelimiter::Ratelimiter>(clock);
  rate.limiter->Init();
  indexTable.Init();
  // The parked peers are swapped out under reaperMu, and since `drop` is declared before the lock,
  // the lock is released before the peers are dropped.
  reaper = std::make_unique<base::Timer>(timerService, [this] {
    std::vector<std::shared_ptr<Peer>> drop;
    base::MutexLock l(reaperMu);
    drop.swap(reaped);
  });

  queue.handshake = newHandshakeQueue();
  queue.encryption = newOutboundQueue();
  queue.decryption = newInboundQueue();

  // Handshake workers count as writers of the encryption queue: their
  // keepalives go through it.
  const int n = workerCount();
  queue.encryption->wg.Add(n);
  // Worker ids run from 1 to n.
  for (int i = 1; i <= n; i++) {
    workers.emplace_back([this, i] { RoutineEncryption(i); });
    workers.emplace_back([this, i] { RoutineDecryption(i); });
    workers.emplace_back([this, i] { RoutineHandshake(i); });
  }
  // Close waits on state.stopping, and this count belongs to the TUN reader, which is also one
  // more writer of the encryption queue.
  state.stopping.Add(1);
  queue.encryption->wg.Add(1);
  workers.emplace_back([this] { RoutineReadFromTUN(); });
  // The event reader is a separate thread, joined apart from `workers` in Close.
  eventReader = std::thread([this] { RoutineTUNEventReader(); });
}

// Gives each peer references to the device's shared parts; the forwarding methods below send peer
// calls back to this Device.
Device::peerHost::peerHost(Device& d)
    : PeerHost(PeerHostParts{
          .log = d.log,
          .clock = d.clock,
          .timerService = d.timerService,
          .pool = d.pool,
          .senderPool = d.senderPool,
          .receiverPool = d.receiverPool,
          .indexTable = d.indexTable,
          .allowedips = d.allowedips,
          .encryption = d.queue.encryption,
          .tun = d.tun.device,
          .netMu = d.net.mu,
          .bind = d.net.bind,
          .state = d.state.state,
          .version = d.version,
          .TavikSecMux = d.TavikSecMux,
          .tavik = d.tavik,
          .wire = d.wire,
      }),
      device(d) {}

base::Result<MessageInitiation> Device::peerHost::CreateMessageInitiation(Peer& peer) {
  return device.CreateMessageInitiation(peer);
}

base::Result<MessageResponse> Device::peerHost::CreateMessageResponse(Peer& peer) {
  return device.CreateMessageResponse(peer);
}

void Device::peerHost::sealBatch(QueueOutboundElementsContainer* container) { device.sealBatch(container); }

tun::IOResult Device::peerHost::writeToAdapter(tun::Buffers bufs, int offset) {
  return device.writeToAdapter(bufs, offset);
}

void Device::peerHost::releaseFromTimer(std::shared_ptr<Peer> peer) { device.releaseFromTimer(std::move(peer)); }

std::unique_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tunDevice, std::shared_ptr<conn::Bind> bind,
                                  base::Logger logger, base::Clock& clock) {
  return std::make_unique<Device>(std::move(tunDevice), std::move(bind), std::move(logger), clock);
}

// The closer thread is swapped out under closerMu so the join does not run while holding that
// mutex.
Device::~Device() {
  Close();
  std::thread pending;
  {
    base::MutexLock l(closerMu);
    pending.swap(closer);
  }
  if (pending.joinable()) pending.join();
}

base::Error Device::Up() { return changeState(deviceStateUp); }
base::Error Device::Down() { return changeState(deviceStateDown); }

// Serialized by state.mu. Closed is final: later requests are ignored and report no error. A
// failed Up leaves the state Down, undoes partial work with downLocked and returns the Up error;
// for example, Down to Up with BindUpdate failing ends Down with that error.
base::Error Device::changeState(deviceState want) {
  base::MutexLock l(state.mu);
  const uint32_t old = state.state.load();
  if (old == deviceStateClosed) {
    log.Verbosef("Interface closed, ignored requested state %s", deviceStateString(want));
    return {};
  }
  if (want == old) return {};
  base::Error err;
  if (want == deviceStateUp) {
    // Stored before upLocked because bindUpdateLocked opens the bind only when isUp already holds.
    state.state.store(deviceStateUp);
    err = upLocked();
    if (err) {
      state.state.store(deviceStateDown);
      (void)downLocked();
    }
  } else {
    state.state.store(deviceStateDown);
    err = downLocked();
  }
  log.Verbosef("Interface state was %s, requested %s, now %s", deviceStateString(old), deviceStateString(want),
               deviceStateString(state.state.load()));
  return err;
}

base::Error Device::upLocked() {
  if (auto err = BindUpdate()) {
    log.Errorf("Unable to update bind: %v", err);
    return err;
  }
  base::WriteLock ipc(ipcMutex);
  // Started outside `peers`, like they are stopped (see downLocked).
  for (auto& peer : snapshotPeers()) {
    peer->Start();
    // Peers with a persistent keepalive send one right away rather than waiting for their first
    // interval.
    if (peer->persistentKeepaliveInterval.load() != 0) peer->SendKeepalive();
  }
  return {};
}

base::Error Device::downLocked() {
  base::Error err = BindClose();
  if (err) log.Errorf("Bind close failed: %v", err);
  // Stopped outside the map lock: Stop waits for running timer handlers,
  // which may be waiting for `net` behind a rebind that wants `peers`.
  for (auto& peer : snapshotPeers()) peer->Stop();
  return err;
}

// Copies the shared pointers under a read lock, so callers can walk the peers without peers.mu and
// each peer stays alive even if it is removed meanwhile.
std::vector<std::shared_ptr<Peer>> Device::snapshotPeers() {
  base::ReadLock l(peers.mu);
  std::vector<std::shared_ptr<Peer>> all;
  all.reserve(peers.keyMap.size());
  for (auto& [key, peer] : peers.keyMap) all.push_back(peer);
  return all;
}

// Caller holds net.mu for writing. net.open becomes false even when Close reports an error.
base::Error Device::closeBindLocked() {
  base::Error err = net.bind->Close();
  net.open = false;
  // The receive routines end on the closed transport; join them while `net`
  // is still held so that none outlives the transport it reads.
  net.stopping.Wait();
  for (auto& t : net.routines) t.join();
  net.routines.clear();
  return err;
}

base::Error Device::BindUpdate() {
  // Listed before `net` is taken: holding `net` while waiting for `peers`
  // would close a cycle with Stop, which holds a peer's state while it
  // waits for a timer handler that waits for `net` to send.
  const std::vector<std::shared_ptr<Peer>> all = snapshotPeers();
  base::WriteLock l(net.mu);
  return bindUpdateLocked(all, 0);
}

// For example, with 51820 open and 80 requested but refused, 51820 is reopened and the error for
// 80 is returned; if neither opens, the port becomes 0.
base::Error Device::setListenPort(uint16_t port) {
  const std::vector<std::shared_ptr<Peer>> all = snapshotPeers();
  base::WriteLock l(net.mu);
  // A refused port must not cost the one in use: without it the device
  // would be left with no socket at all.
  const uint16_t inUse = net.open ? net.port : 0;
  net.port = port;
  return bindUpdateLocked(all, inUse);
}

base::Error Device::bindUpdateLocked(const std::vector<std::shared_ptr<Peer>>& all, uint16_t fallback) {
  if (auto err = closeBindLocked()) return err;
  // While down, the bind is only closed; the requested port stays recorded for the next Up.
  if (!isUp()) return {};

  auto opened = net.bind->Open(net.port);
  if (!opened.ok()) {
    const base::Error err = opened.error();
    // Retrying a fallback equal to the refused port would fail the same way, so it is skipped.
    if (fallback == 0 || fallback == net.port) {
      net.port = 0;
      return err;
    }
    opened = net.bind->Open(fallback);
    if (!opened.ok()) {
      net.port = 0;
      return err;
    }
    // Back on the old port; the caller still learns that the new one was
    // refused.
    (void)startReceivingLocked(*opened, all);
    return err;
  }
  return startReceivingLocked(*opened, all);
}

base::Error Device::startReceivingLocked(const conn::Bind::OpenResult& opened,
                                         const std::vector<std::shared_ptr<Peer>>& all) {
  // The port reported by the bind is kept, which matters when port 0 asks it to choose one.
  net.open = true;
  net.port = opened.selectedPort;
  // A mark of 0 means none is set.
  if (net.fwmark != 0) {
    if (auto err = net.bind->SetMark(net.fwmark)) return err;
  }
  // The socket changed, so each peer's cached endpoint source is marked for clearing.
  for (auto& peer : all) peer->markEndpointSrcForClearing();

  const auto& fns = opened.recvFns;
  const int n = static_cast<int>(fns.size());
  // One receive routine per receive function, each counted on net.stopping and as a writer of the
  // decryption and handshake queues.
  net.stopping.Add(n);
  queue.decryption->wg.Add(n);
  queue.handshake->wg.Add(n);
  const int maxBatchSize = net.bind->BatchSize();
  for (const auto& fn : fns) {
    net.routines.emplace_back([this, maxBatchSize, fn] { RoutineReceiveIncoming(maxBatchSize, fn); });
  }
  log.Verbosef("UDP bind has been updated");
  return {};
}

base::Error Device::BindClose() {
  base::WriteLock l(net.mu);
  return closeBindLocked();
}

// Setting the current mark again does nothing. While down or closed the mark is only stored, and
// startReceivingLocked applies it at the next open.
base::Error Device::BindSetMark(uint32_t mark) {
  // See BindUpdate for why the peers are listed first.
  const std::vector<std::shared_ptr<Peer>> all = snapshotPeers();
  base::WriteLock l(net.mu);
  if (mark == net.fwmark) return {};
  net.fwmark = mark;
  if (isUp() && net.open) {
    if (auto err = net.bind->SetMark(mark)) return err;
  }
  for (auto& peer : all) peer->markEndpointSrcForClearing();
  return {};
}

base::Error Device::SetPrivateKey(const NoisePrivateKey& sk) {
  std::vector<std::shared_ptr<Peer>> removed;
  {
    base::WriteLock id(staticIdentity.mu);
    // Setting the same key again is a no-op that leaves peers and sessions untouched.
    if (sk.Equals(staticIdentity.privateKey)) return {};
    removed = setPrivateKeyLocked(sk);
  }
  // Removed peers are stopped after the identity lock is released, as in RemovePeer.
  for (auto& peer : removed) peer->Stop();
  return {};
}

// Caller holds staticIdentity.mu for writing; peers.mu is taken after it, the same order NewPeer
// uses.
std::vector<std::shared_ptr<Peer>> Device::setPrivateKeyLocked(const NoisePrivateKey& sk) {
  std::vector<std::shared_ptr<Peer>> removed;
  base::WriteLock pl(peers.mu);
  // Every handshake is held so that no exchange runs half with the old key
  // and half with the new one.
  std::vector<std::shared_ptr<Peer>> locked;
  for (auto& [key, peer] : peers.keyMap) {
    peer->handshake.mutex.Lock();
    locked.push_back(peer);
  }

  crypto::X25519PrivateKey object(sk.bytes);
  NoisePublicKey publicKey;
  publicKey.bytes = object.PublicKey();
  // A peer whose key equals the device's new public key is removed and returned so the caller can
  // stop it.
  for (auto& peer : locked) {
    if (peer->handshake.remoteStatic.Equals(publicKey)) {
      removePeerLocked(peer, peer->handshake.remoteStatic);
      removed.push_back(peer);
    }
  }

  staticIdentity.privateKey = sk;
  staticIdentity.publicKey = publicKey;
  staticIdentity.privateKeyObject = std::move(object);
  cookieChecker.Init(publicKey);

  // Each remaining peer's static-static product is recomputed with the new key while its handshake
  // is still held.
  std::vector<std::shared_ptr<Peer>> expire;
  for (auto& [key, peer] : peers.keyMap) {
    (void)staticIdentity.privateKeyObject.Agree(peer->handshake.precomputedStaticStatic,
                                                peer->handshake.remoteStaticKey);
    expire.push_back(peer);
  }
  // Every handshake locked above is unlocked, including those of removed peers.
  for (auto& peer : locked) peer->handshake.mutex.Unlock();
  // Keypairs are expired after the handshake locks are released, so sessions made with the old
  // identity are not kept.
  for (auto& peer : expire) peer->ExpireCurrentKeypairs();
  return removed;
}

// Refuses when closed, when MaxPeers is reached, or when the key is already present. The
// static-static product is computed before the peer is put in the map.
base::Result<std::shared_ptr<Peer>> Device::NewPeer(const NoisePublicKey& pk) {
  if (isClosed()) return base::Error::New("device closed");
  base::ReadLock id(staticIdentity.mu);
  base::WriteLock pl(peers.mu);
  if (peers.keyMap.size() >= static_cast<size_t>(MaxPeers)) return base::Error::New("too many peers");
  if (peers.keyMap.contains(pk)) return base::Error::New("adding existing peer");

  auto peer = std::make_shared<Peer>(host, pk);
  {
    base::WriteLock hl(peer->handshake.mutex);
    (void)staticIdentity.privateKeyObject.Agree(peer->handshake.precomputedStaticStatic,
                                                peer->handshake.remoteStaticKey);
  }
  peer->timersInit();
  peers.keyMap.emplace(pk, peer);
  return peer;
}

std::shared_ptr<Peer> Device::LookupPeer(const NoisePublicKey& pk) {
  base::ReadLock l(peers.mu);
  auto it = peers.keyMap.find(pk);
  return it == peers.keyMap.end() ? nullptr : it->second;
}

// Caller holds peers.mu for writing. The peer is not stopped here; callers stop it after releasing
// the lock.
void Device::removePeerLocked(const std::shared_ptr<Peer>& peer, const NoisePublicKey& key) {
  allowedips.RemoveByPeer(peer.get());
  peers.keyMap.erase(key);
}

void Device::RemovePeer(const NoisePublicKey& key) {
  std::shared_ptr<Peer> peer;
  {
    base::WriteLock l(peers.mu);
    auto it = peers.keyMap.find(key);
    if (it == peers.keyMap.end()) return;
    peer = it->second;
    removePeerLocked(peer, key);
  }
  // Out of the map, nothing new finds it; stopping waits for its timer
  // handlers, which must not wait for `peers` held here.
  peer->Stop();
}

// Routes of every peer are removed and the map is emptied in one locked step; stopping follows
// outside the lock.
void Device::RemoveAllPeers() {
  std::vector<std::shared_ptr<Peer>> all;
  {
    base::WriteLock l(peers.mu);
    for (auto& [key, peer] : peers.keyMap) {
      allowedips.RemoveByPeer(peer.get());
      all.push_back(peer);
    }
    peers.keyMap = {};
  }
  for (auto& peer : all) peer->Stop();
}

// A handshake queue at least an eighth full marks the device loaded and pushes the deadline
// UnderLoadAfterTime ahead. With a size of 1024, a length of 128 counts, and once the queue drains
// it still reports loaded until that deadline passes.
bool Device::IsUnderLoad() {
  const int64_t now = clock.Now().count();
  if (queue.handshake->c.Len() >= QueueHandshakeSize / 8) {
    rate.underLoadUntil.store(now + UnderLoadAfterTime.count());
    return true;
  }
  return rate.underLoadUntil.load() > now;
}

NoisePublicKey Device::PublicKey() {
  base::ReadLock l(staticIdentity.mu);
  return staticIdentity.publicKey;
}

uint16_t Device::ListenPort() {
  base::ReadLock l(net.mu);
  return net.port;
}

// The peer is parked in `reaped` and the reaper fires at zero delay on the timer service, so this
// reference is released there and not inside the handler that gave it up.
void Device::releaseFromTimer(std::shared_ptr<Peer> peer) {
  {
    base::MutexLock l(reaperMu);
    reaped.push_back(std::move(peer));
  }
  reaper->Mod(base::Duration::zero());
}

void Device::RoutineTUNEventReader() {
  log.Verbosef("Routine: event worker - started");
  // The loop ends when the event channel yields nothing.
  while (auto event = tun.device->Events().Receive()) {
    const tun::Event e = *event;
    if (e & tun::EventMTUUpdate) {
      auto mtu = tun.device->MTU();
      if (!mtu.ok()) {
        log.Errorf("Failed to load updated MTU of device: %v", mtu.error());
        continue;
      }
      int value = *mtu;
      if (value < 0) {
        log.Errorf("MTU not updated to negative value: %v", value);
        continue;
      }
      std::string tooLarge;
      // A value above MaxContentSize is capped, e.g. MaxContentSize plus 100 is stored as
      // MaxContentSize and the log notes the cap.
      if (value > MaxContentSize) {
        tooLarge = base::Sprintf(" (too large, capped at %v)", MaxContentSize);
        value = MaxContentSize;
      }
      const int old = tun.mtu.exchange(value);
      // Logged only when the stored MTU actually changes.
      if (old != value) log.Verbosef("MTU updated: %v%s", value, tooLarge);
    }
    if (e & tun::EventUp) {
      log.Verbosef("Interface up requested");
      (void)changeState(deviceStateUp);
    }
    if (e & tun::EventDown) {
      log.Verbosef("Interface down requested");
      (void)changeState(deviceStateDown);
    }
  }
  log.Verbosef("Routine: event worker - stopped");
}

// Teardown runs once, under state.mu and ipcMutex: the tun is closed, the bind taken down, peers
// removed, one writer count dropped on each queue, then it waits for state.stopping before closing
// the limiter.
void Device::Close() {
  {
    base::MutexLock sl(state.mu);
    base::WriteLock ipc(ipcMutex);
    if (state.state.load() != deviceStateClosed) {
      state.state.store(deviceStateClosed);
      log.Verbosef("Device closing");
      (void)tun.device->Close();
      (void)downLocked();
      RemoveAllPeers();
      queue.encryption->wg.Done();
      queue.decryption->wg.Done();
      queue.handshake->wg.Done();
      state.stopping.Wait();
      rate.limiter->Close();
      wire.resetProtocol();
      log.Verbosef("Device closed");
      closed.Notify();
    }
  }
  // Joined outside the locks: the event routine may be waiting for
  // `state.mu` to learn that the device is closed.
  if (joined.exchange(true)) return;
  for (auto& t : workers) t.join();
  if (eventReader.joinable()) eventReader.join();
  senderPool.Close();
  receiverPool.Close();
  timerService.Stop();
  // Peers still parked for the reaper are dropped here, after the timer service has stopped.
  std::vector<std::shared_ptr<Peer>> drop;
  base::MutexLock l(reaperMu);
  drop.swap(reaped);
}

}  // namespace orvane::device
