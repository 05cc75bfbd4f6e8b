/*
 * Runs the handshake's four message steps for a Device, and wipes and names a Handshake's state.
 * The initiator creates an initiation (InitiationCreated) and consumes the response
 * (ResponseConsumed); the responder consumes the initiation (InitiationConsumed) and creates the
 * response (ResponseCreated). Each step mixes every public key and ciphertext into the transcript
 * hash and each Diffie-Hellman result into the chaining key. It seals or opens with the current
 * hash as associated data, so both sides must have processed identical bytes. The consume steps
 * compute in self-wiping locals under read locks and commit only after re-checking under the write
 * lock.
 */
#include "engine/device/noise_protocol.h"

#include <array>

#include "engine/base/format.h"
#include "engine/crypto/crypto.h"
#include "engine/device/device.h"
#include "engine/device/peer.h"

namespace orvane::device {
namespace {

// Every seal and open below uses a key that the KDF step just before it produced, so this fixed
// nonce meets each key once.
constexpr std::array<uint8_t, crypto::AeadNonceSize> ZeroNonce{};

void seal(std::span<uint8_t> out, const Bytes32& key, ByteView plaintext, const Bytes32& ad) {
  crypto::ChaCha20Poly1305Seal(out, key, ZeroNonce, plaintext, ad);
}

bool open(std::span<uint8_t> out, const Bytes32& key, ByteView ciphertext, const Bytes32& ad) {
  return crypto::ChaCha20Poly1305Open(out, key, ZeroNonce, ciphertext, ad);
}

}  // namespace

std::string handshakeStateString(handshakeState s) {
  switch (s) {
    case handshakeZeroed:
      return "handshakeZeroed";
    case handshakeInitiationCreated:
      return "handshakeInitiationCreated";
    case handshakeInitiationConsumed:
      return "handshakeInitiationConsumed";
    case handshakeResponseCreated:
      return "handshakeResponseCreated";
    case handshakeResponseConsumed:
      return "handshakeResponseConsumed";
  }
  return base::Sprintf("Handshake(UNKNOWN:%d)", static_cast<int>(s));
}

Handshake::~Handshake() {
  base::WriteLock l(mutex);
  Clear();
}

void Handshake::Clear() {
  // Only the exchange's secrets, index and state are reset; presharedKey, precomputedStaticStatic,
  // remoteIndex, lastTimestamp and the other instants stay as they are.
  localEphemeral = {};
  setZero(remoteEphemeral.bytes);
  setZero(chainKey);
  setZero(hash);
  localIndex = 0;
  state = handshakeZeroed;
}

base::Result<MessageInitiation> Device::CreateMessageInitiation(Peer& peer) {
  base::ReadLock id(staticIdentity.mu);
  Handshake& hs = peer.handshake;
  base::WriteLock hl(hs.mutex);
  // Stop clears `isRunning` before it wipes the handshake under this lock.
  if (!peer.isRunning.load()) return errPeerNotRunning;

  // Any earlier exchange's transcript is dropped here: the hash and chaining key restart from the
  // protocol's initial values.
  hs.hash = InitialHash();
  hs.chainKey = InitialChainKey();
  auto ephemeral = newPrivateKey();
  if (!ephemeral.ok()) return ephemeral.error();
  hs.localEphemeral = crypto::X25519PrivateKey(ephemeral->bytes);
  mixHash(hs.hash, hs.hash, hs.remoteStatic.bytes);

  MessageInitiation msg;
  {
    base::ReadLock t(TavikSecMux);
    msg.Type = wire.MessageInitiationType.load(std::memory_order_relaxed);
  }
  msg.Ephemeral = hs.localEphemeral.PublicKey();
  KDF1(hs.chainKey, hs.chainKey, msg.Ephemeral);
  mixHash(hs.hash, hs.hash, msg.Ephemeral);

  secret32 ss;
  secret32 key;
  // Ephemeral-static agreement; its result yields both the next chaining key and the key that
  // seals this device's static public key.
  if (!hs.localEphemeral.Agree(ss, hs.remoteStaticKey)) return errInvalidPublicKey;
  KDF2(hs.chainKey, key, hs.chainKey, ss);
  seal(msg.Static, key, staticIdentity.publicKey.bytes, hs.hash);
  mixHash(hs.hash, hs.hash, msg.Static);

  // An all-zero precomputed static-static product marks an invalid one, so no initiation is built
  // on it.
  if (isZero(hs.precomputedStaticStatic)) return errInvalidPublicKey;
  KDF2(hs.chainKey, key, hs.chainKey, hs.precomputedStaticStatic);
  const tai64n::Timestamp timestamp = tai64n::Stamp(clock.UnixNanos());
  seal(msg.Timestamp, key, timestamp, hs.hash);

  // The previous exchange's index is released before this exchange registers a fresh one that
  // names this handshake.
  indexTable.Delete(hs.localIndex);
  auto index = indexTable.NewIndexForHandshake(peer.shared_from_this(), &hs);
  if (!index.ok()) return index.error();
  hs.localIndex = *index;
  msg.Sender = *index;

  mixHash(hs.hash, hs.hash, msg.Timestamp);
  // The state advances only after every step above has succeeded; ConsumeMessageResponse accepts a
  // response only in this state.
  hs.state = handshakeInitiationCreated;
  return msg;
}

std::shared_ptr<Peer> Device::ConsumeMessageInitiation(const MessageInitiation& msg) {
  {
    base::ReadLock t(TavikSecMux);
    if (msg.Type != wire.MessageInitiationType.load(std::memory_order_relaxed)) return nullptr;
  }
  base::ReadLock id(staticIdentity.mu);

  // All transcript work happens in these self-wiping locals, so a message that fails any check
  // leaves the peer's handshake untouched.
  secret32 hash;
  secret32 chainKey;
  secret32 ss;
  secret32 key;
  mixHash(hash, InitialHash(), staticIdentity.publicKey.bytes);
  mixHash(hash, hash, msg.Ephemeral);
  KDF1(chainKey, InitialChainKey(), msg.Ephemeral);

  NoisePublicKey remoteEphemeral;
  remoteEphemeral.bytes = msg.Ephemeral;
  if (!staticIdentity.privateKeyObject.Agree(ss, crypto::X25519PublicKey(msg.Ephemeral))) return nullptr;
  KDF2(chainKey, key, chainKey, ss);
  NoisePublicKey peerPK;
  // Opening the static field yields the initiator's public key, which is then used to find the
  // peer; a bad tag ends the step here.
  if (!open(peerPK.bytes, key, msg.Static, hash)) return nullptr;
  mixHash(hash, hash, msg.Static);

  std::shared_ptr<Peer> peer = LookupPeer(peerPK);
  if (!peer || !peer->isRunning.load()) return nullptr;
  Handshake& hs = peer->handshake;

  tai64n::Timestamp timestamp{};
  bool replay = false;
  bool flood = false;
  {
    // A read lock is enough for the checks, so several workers can check copies of one initiation
    // at once.
    base::ReadLock hl(hs.mutex);
    if (isZero(hs.precomputedStaticStatic)) return nullptr;
    KDF2(chainKey, key, chainKey, hs.precomputedStaticStatic);
    if (!open(timestamp, key, msg.Timestamp, hash)) return nullptr;
    mixHash(hash, hash, msg.Timestamp);
    // The timestamp must be strictly newer than the last accepted one; an equal one counts as a
    // replay.
    replay = !timestamp.After(hs.lastTimestamp);
    // E.g. last consumption at 100 ms and now at 110 ms gives a gap of 10 ms, within the 20 ms
    // rate, so a flood.
    flood = clock.Now() - hs.lastInitiationConsumption <= HandshakeInitationRate;
  }
  if (replay) {
    log.Verbosef("%v - ConsumeMessageInitiation: handshake replay @ %v", *peer, timestamp.String());
    return nullptr;
  }
  if (flood) {
    log.Verbosef("%v - ConsumeMessageInitiation: handshake flood", *peer);
    return nullptr;
  }

  base::WriteLock hl(hs.mutex);
  // Checked again: another worker may have consumed a copy of this very
  // initiation since the read lock was let go, and only one may answer it.
  const base::Duration now = clock.Now();
  if (!timestamp.After(hs.lastTimestamp) || now - hs.lastInitiationConsumption <= HandshakeInitationRate) {
    return nullptr;
  }
  // Commit: the response is built from this hash and chaining key, and later replay and flood
  // checks compare against this timestamp and instant.
  hs.hash = hash;
  hs.chainKey = chainKey;
  hs.remoteIndex = msg.Sender;
  hs.remoteEphemeral = remoteEphemeral;
  hs.lastTimestamp = timestamp;
  hs.lastInitiationConsumption = now;
  hs.state = handshakeInitiationConsumed;
  return peer;
}

base::Result<MessageResponse> Device::CreateMessageResponse(Peer& peer) {
  Handshake& hs = peer.handshake;
  base::WriteLock hl(hs.mutex);
  if (!peer.isRunning.load()) return errPeerNotRunning;
  if (hs.state != handshakeInitiationConsumed) {
    return base::Error::New("handshake initiation must be consumed first");
  }

  indexTable.Delete(hs.localIndex);
  // Zeroed first, so that if registering fails the handshake does not keep the index just deleted.
  hs.localIndex = 0;
  auto index = indexTable.NewIndexForHandshake(peer.shared_from_this(), &hs);
  if (!index.ok()) return index.error();
  hs.localIndex = *index;

  MessageResponse msg;
  {
    base::ReadLock t(TavikSecMux);
    msg.Type = wire.MessageResponseType.load(std::memory_order_relaxed);
  }
  msg.Sender = hs.localIndex;
  msg.Receiver = hs.remoteIndex;

  auto ephemeral = newPrivateKey();
  if (!ephemeral.ok()) return ephemeral.error();
  hs.localEphemeral = crypto::X25519PrivateKey(ephemeral->bytes);
  msg.Ephemeral = hs.localEphemeral.PublicKey();
  mixHash(hs.hash, hs.hash, msg.Ephemeral);
  KDF1(hs.chainKey, hs.chainKey, msg.Ephemeral);

  secret32 ss;
  // Ephemeral-ephemeral, then ephemeral with the initiator's static key; both results go into the
  // chaining key only.
  if (!hs.localEphemeral.Agree(ss, crypto::X25519PublicKey(hs.remoteEphemeral.bytes))) return errInvalidPublicKey;
  KDF1(hs.chainKey, hs.chainKey, ss);
  if (!hs.localEphemeral.Agree(ss, hs.remoteStaticKey)) return errInvalidPublicKey;
  KDF1(hs.chainKey, hs.chainKey, ss);

  secret32 tau;
  secret32 key;
  // The preshared key splits into the new chaining key, tau for the hash, and the key that seals
  // the empty payload.
  KDF3(hs.chainKey, tau, key, hs.chainKey, hs.presharedKey.bytes);
  mixHash(hs.hash, hs.hash, tau);
  // An empty plaintext: msg.Empty holds only the tag, which proves to the initiator that this side
  // derived the same key.
  seal(msg.Empty, key, {}, hs.hash);
  mixHash(hs.hash, hs.hash, msg.Empty);

  hs.state = handshakeResponseCreated;
  return msg;
}

std::shared_ptr<Peer> Device::ConsumeMessageResponse(const MessageResponse& msg) {
  {
    base::ReadLock t(TavikSecMux);
    if (msg.Type != wire.MessageResponseType.load(std::memory_order_relaxed)) return nullptr;
  }
  // An index that now names a keypair, or nothing, has no handshake, so a stale or unknown
  // Receiver is refused.
  IndexTableEntry entry = indexTable.Lookup(msg.Receiver);
  if (entry.handshake == nullptr) return nullptr;
  Handshake& hs = *entry.handshake;

  secret32 hash;
  secret32 chainKey;
  {
    // The identity lock before the handshake lock, as everywhere else.
    base::ReadLock id(staticIdentity.mu);
    base::ReadLock hl(hs.mutex);
    if (hs.state != handshakeInitiationCreated) return nullptr;

    const crypto::X25519PublicKey remoteEphemeral(msg.Ephemeral);
    mixHash(hash, hs.hash, msg.Ephemeral);
    KDF1(chainKey, hs.chainKey, msg.Ephemeral);

    secret32 ss;
    // The initiator's side of the same two agreements: its ephemeral, then its static private key,
    // each with the responder's ephemeral.
    if (hs.localEphemeral.Empty() || !hs.localEphemeral.Agree(ss, remoteEphemeral)) return nullptr;
    KDF1(chainKey, chainKey, ss);
    if (!staticIdentity.privateKeyObject.Agree(ss, remoteEphemeral)) return nullptr;
    KDF1(chainKey, chainKey, ss);

    secret32 tau;
    secret32 key;
    KDF3(chainKey, tau, key, chainKey, hs.presharedKey.bytes);
    mixHash(hash, hash, tau);
    // An empty output, so only the tag is checked; a mismatch means the sides derived different
    // keys, including from different preshared keys.
    if (!open({}, key, msg.Empty, hash)) return nullptr;
    mixHash(hash, hash, msg.Empty);
  }

  base::WriteLock hl(hs.mutex);
  // Another initiation may have replaced the exchange while unlocked.
  if (hs.state != handshakeInitiationCreated || hs.localIndex != msg.Receiver) return nullptr;
  hs.hash = hash;
  hs.chainKey = chainKey;
  hs.remoteIndex = msg.Sender;
  hs.state = handshakeResponseConsumed;
  return entry.peer;
}

}  // namespace orvane::device
