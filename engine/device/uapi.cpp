// The configuration protocol: key=value lines that set a device's
// configuration as one transaction, and the text that reports it.
//
// Lock order is the device's: ipcMutex, net, staticIdentity, peers, then a
// peer's handshake lock or endpoint mutex. TavikSecMux is taken exclusively
// only at the end of a set, with nothing of the above but ipcMutex held.

#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/ipc_error.h"
#include "engine/base/mutex.h"
#include "engine/base/netip.h"
#include "engine/crypto/crypto.h"
#include "engine/crypto/secret_text.h"
#include "engine/device/device.h"
#include "engine/device/peer.h"
#include "engine/device/tavik/protocol.h"
#include "engine/device/uapi_parse.h"

namespace orvane::device {

using base::IpcErrorInvalid;
using base::IpcErrorIO;
using base::IpcErrorPortInUse;
using base::ipcErrorf;

// Tracks the peer block being applied across the lines of one set. dummy means the block's lines
// act on a Peer that no table holds. created means this block made the peer, so UpdateOnly can
// take it out again. pkaOn means the keepalive interval went from zero to nonzero in this block.
struct ipcSetPeer {
  std::shared_ptr<Peer> peer;
  bool dummy = false;
  bool created = false;
  bool pkaOn = false;
};

namespace {

// Output buffers are reused across gets: one configuration text per device
// is produced over and over by a polling controller. They hold keys, so they
// are wiped before they are kept.
class bufferFreeList {
 public:
  // Returns a kept buffer if there is one, else a new empty one. Kept buffers were zeroed and
  // cleared by Put, so a reused one holds no text from an earlier get.
  crypto::SecretText Get() ORVANE_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    if (free_.empty()) return crypto::SecretText();
    crypto::SecretText b(std::move(free_.back()));
    free_.pop_back();
    return b;
  }
  // Zeroes every byte of the released text outside the lock. At most eight buffers are kept; past
  // that, the zeroed storage is destroyed when this call returns.
  void Put(crypto::SecretText b) ORVANE_EXCLUDES(mu_) {
    std::string storage = b.Release();
    crypto::SecureZero(storage.data(), storage.size());
    storage.clear();
    base::MutexLock l(mu_);
    if (free_.size() < 8) free_.push_back(std::move(storage));
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> free_ ORVANE_GUARDED_BY(mu_);
};

bufferFreeList& outputBuffers() {
  // Allocated once and never deleted.
  static bufferFreeList* list = new bufferFreeList();
  return *list;
}

// Writes "key=value\n"; the value goes in as given, with no escaping.
void appendLine(crypto::SecretText& buf, std::string_view key, std::string_view value) {
  buf += key;
  buf += '=';
  buf += value;
  buf += '\n';
}

void appendHexLine(crypto::SecretText& buf, std::string_view key, std::span<const uint8_t> bytes) {
  buf += key;
  buf += '=';
  buf.AppendHex(bytes);
  buf += '\n';
}

// Signed and unsigned overloads print negative junk values and uint64 counters above INT64_MAX in
// decimal, each as it is.
void appendNumber(crypto::SecretText& buf, std::string_view key, int64_t v) { appendLine(buf, key, std::to_string(v)); }
void appendUnsigned(crypto::SecretText& buf, std::string_view key, uint64_t v) {
  appendLine(buf, key, std::to_string(v));
}

}  // namespace

// Sends text through the same istream path as IpcSetOperation, so both entry points parse and
// apply alike.
base::Error Device::IpcSet(std::string_view text) {
  uapi::TextStreamBuf view(text);
  std::istream r(&view);
  return IpcSetOperation(r);
}

base::Error Device::IpcSetOperation(std::istream& r) {
  // The exclusive ipcMutex makes sets run one at a time. writeConfig takes this lock shared, so a
  // get never sees a set half applied. Each error is logged here once.
  base::WriteLock l(ipcMutex);
  base::Error err = ipcSetLocked(r);
  if (err) log.Errorf("%v", err);
  return err;
}

// Lines are applied as they are read. On the first error it returns at once: lines before it keep
// their effect, while the gathered tavik pass and the open peer block's post-config are skipped.
base::Error Device::ipcSetLocked(std::istream& r) {
  ipcSetPeer peer;
  tavik::Protocol pass;
  uapi::SetLines lines(r);
  while (std::optional<uapi::Line> parsed = lines.Next()) {
    // These act before the value is looked at: a refused public key still
    // starts the block before it, and a refused value still leaves its log
    // line.
    if (parsed->key == uapi::Key::PublicKey) handlePeerPostConfig(peer);
    if (peer.peer) announcePeerLine(*peer.peer, parsed->key);
    if (!parsed->op.ok()) return parsed->op.error();
    if (base::Error err = applyLine(peer, *parsed->op, pass)) return err;
  }
  // The tavik keys gathered in pass take effect together, after every line, and before the last
  // peer block is finished. A stream read error is reported only after all of that is applied.
  if (base::Error err = handlePostConfig(pass)) return err;
  handlePeerPostConfig(peer);
  return lines.ReadError();
}

base::Error Device::handlePostConfig(tavik::Protocol& temp) {
  // A set with no tavik key never takes TavikSecMux.
  if (!tavik::NeedsPostConfig(temp)) return {};
  base::WriteLock l(TavikSecMux);
  return tavik::ApplyPostConfig(tavik::ConfigTarget{tavik, version, wire}, temp, log);
}

// Logs only the peer keys in this table; others get no line here.
void Device::announcePeerLine(const Peer& p, uapi::Key key) {
  static constexpr std::pair<uapi::Key, std::string_view> announced[] = {
      {uapi::Key::PresharedKey, "Updating preshared key"},
      {uapi::Key::Endpoint, "Updating endpoint"},
      {uapi::Key::PersistentKeepaliveInterval, "Updating persistent keepalive interval"},
      {uapi::Key::ReplaceAllowedIPs, "Removing all allowedips"},
      {uapi::Key::AllowedIP, "Adding allowedip"},
  };
  for (const auto& [k, text] : announced) {
    if (k == key) log.Verbosef("%v - UAPI: %s", p, text);
  }
}

// Device-wide operations come first. A public key opens a peer block, and anything else goes to
// applyPeerLine, which dereferences peer.peer. So a peer line there needs an earlier public key in
// the same set.
base::Error Device::applyLine(ipcSetPeer& peer, uapi::Operation& op, tavik::Protocol& pass) {
  if (auto* o = std::get_if<uapi::PrivateKey>(&op)) {
    log.Verbosef("UAPI: Updating private key");
    base::Error err = SetPrivateKey(o->key);
    // A private key failure maps to IpcErrorInvalid, while listen port and fwmark failures below
    // both map to IpcErrorPortInUse.
    if (err) return ipcErrorf(IpcErrorInvalid, "failed to set private_key: %w", err);
    return {};
  }
  if (auto* o = std::get_if<uapi::ListenPort>(&op)) {
    log.Verbosef("UAPI: Updating listen port");
    if (base::Error err = setListenPort(o->port)) {
      return ipcErrorf(IpcErrorPortInUse, "failed to set listen_port: %w", err);
    }
    return {};
  }
  if (auto* o = std::get_if<uapi::Fwmark>(&op)) {
    log.Verbosef("UAPI: Updating fwmark");
    if (base::Error err = BindSetMark(o->mark)) {
      return ipcErrorf(IpcErrorPortInUse, "failed to update fwmark: %w", err);
    }
    return {};
  }
  if (std::holds_alternative<uapi::ReplacePeers>(op)) {
    log.Verbosef("UAPI: Removing all peers");
    RemoveAllPeers();
    return {};
  }
  // Junk, magic header, tag and itime values are only collected into pass here; handlePostConfig
  // applies them after the last line.
  if (auto* o = std::get_if<uapi::JunkValue>(&op)) {
    log.Verbosef("UAPI: Updating %s", o->name);
    uapi::AddToPass(pass, *o);
    return {};
  }
  if (auto* o = std::get_if<uapi::MagicHeader>(&op)) {
    uapi::AddToPass(pass, *o);
    return {};
  }
  if (auto* o = std::get_if<uapi::TagJunk>(&op)) {
    if (o->generator) {
      log.Verbosef("UAPI: Updating %s", o->key);
    } else {
      log.Verbosef("UAPI: received empty %s", o->key);
    }
    uapi::AddToPass(pass, *o);
    return {};
  }
  if (auto* o = std::get_if<uapi::ITime>(&op)) {
    log.Verbosef("UAPI: Updating itime");
    uapi::AddToPass(pass, *o);
    return {};
  }
  if (auto* o = std::get_if<uapi::PublicKey>(&op)) return startPeer(peer, o->key);
  return applyPeerLine(peer, op);
}

base::Error Device::startPeer(ipcSetPeer& peer, const NoisePublicKey& pk) {
  // Clears the previous block's flags. The key is compared with our own under the staticIdentity
  // read lock.
  peer = ipcSetPeer{};
  {
    base::ReadLock s(staticIdentity.mu);
    peer.dummy = pk.Equals(staticIdentity.publicKey);
  }
  if (peer.dummy) {
    // Our own key: the block is read but must change nothing, so its lines
    // act on an object no table knows.
    peer.peer = std::make_shared<Peer>(host, pk);
    return {};
  }
  // An existing peer is reused. Otherwise one is made and marked created, which a later UpdateOnly
  // in this block reverses.
  peer.peer = LookupPeer(pk);
  peer.created = peer.peer == nullptr;
  if (peer.created) {
    auto created = NewPeer(pk);
    if (!created.ok()) return ipcErrorf(IpcErrorInvalid, "failed to create new peer: %w", created.error());
    peer.peer = *created;
    log.Verbosef("%v - UAPI: Created", *peer.peer);
  }
  return {};
}

base::Error Device::applyPeerLine(ipcSetPeer& peer, uapi::Operation& op) {
  Peer& p = *peer.peer;
  // Swaps in an untracked Peer with the same remote key, so the rest of the block changes nothing
  // live. The key is read through p before peer.peer is replaced; p is not used afterwards.
  const auto becomeDummy = [&] {
    peer.peer = std::make_shared<Peer>(host, p.handshake.remoteStatic);
    peer.dummy = true;
    peer.created = false;
    peer.pkaOn = false;
  };
  // For a peer this block just created, removes it so the block only updates peers that already
  // existed. An existing peer is left as it is.
  if (std::holds_alternative<uapi::UpdateOnly>(op)) {
    if (peer.created && !peer.dummy) {
      RemovePeer(p.handshake.remoteStatic);
      becomeDummy();
    }
    return {};
  }
  // The peer leaves the tables, but the block's remaining lines still run, on a dummy.
  if (std::holds_alternative<uapi::Remove>(op)) {
    if (!peer.dummy) {
      log.Verbosef("%v - UAPI: Removing", p);
      RemovePeer(p.handshake.remoteStatic);
    }
    becomeDummy();
    return {};
  }
  if (auto* o = std::get_if<uapi::PresharedKey>(&op)) {
    base::WriteLock h(p.handshake.mutex);
    p.handshake.presharedKey = o->key;
    return {};
  }
  if (auto* o = std::get_if<uapi::Endpoint>(&op)) {
    base::Result<std::shared_ptr<conn::Endpoint>> ep = [&]() -> base::Result<std::shared_ptr<conn::Endpoint>> {
      // ParseEndpoint runs under the net read lock, so net.bind is not swapped out during the
      // call.
      base::ReadLock n(net.mu);
      return net.bind->ParseEndpoint(o->text);
    }();
    if (!ep.ok()) return ipcErrorf(IpcErrorInvalid, "failed to set endpoint %v: %w", o->text, ep.error());
    p.SetEndpoint(*ep);
    return {};
  }
  if (auto* o = std::get_if<uapi::PersistentKeepaliveInterval>(&op)) {
    // exchange returns the old value, so pkaOn is set only on a zero-to-nonzero change. For
    // example 0 then 25 sets it, 25 then 30 clears it, and 25 then 0 clears it.
    const uint32_t old = p.persistentKeepaliveInterval.exchange(o->seconds);
    peer.pkaOn = old == 0 && o->seconds != 0;
    return {};
  }
  if (std::holds_alternative<uapi::ReplaceAllowedIPs>(op)) {
    // Dummy blocks never touch allowedips, so lines for our own key or a removed peer leave
    // routing as it was.
    if (!peer.dummy) allowedips.RemoveByPeer(&p);
    return {};
  }
  if (auto* o = std::get_if<uapi::AllowedIP>(&op)) {
    if (!peer.dummy) allowedips.Insert(o->prefix, peer.peer);
    return {};
  }
  // protocol_version: checked by the parser, nothing to apply.
  return {};
}

void Device::handlePeerPostConfig(ipcSetPeer& peer) {
  // Without a live peer, or while the device is down, nothing is started now. Otherwise the order
  // is: start, keepalive if just enabled, then flush staged packets.
  if (!peer.peer || peer.dummy) return;
  if (!isUp()) return;
  peer.peer->Start();
  if (peer.pkaOn) peer.peer->SendKeepalive();
  peer.peer->SendStagedPackets();
}

void Device::writeConfig(crypto::SecretText& buf) {
  // All four locks are taken shared, in the device's order, so the text comes from one consistent
  // state.
  base::ReadLock ipc(ipcMutex);
  base::ReadLock n(net.mu);
  base::ReadLock s(staticIdentity.mu);
  base::ReadLock ps(peers.mu);

  // A zero private key, port 0 and fwmark 0 are left out, as are zero junk and header values
  // below.
  if (!staticIdentity.privateKey.IsZero()) appendHexLine(buf, "private_key", staticIdentity.privateKey.bytes);
  if (net.port != 0) appendUnsigned(buf, "listen_port", net.port);
  if (net.fwmark != 0) appendUnsigned(buf, "fwmark", net.fwmark);

  const Version mode = version.load();
  if (mode != VersionDefault) {
    base::ReadLock t(TavikSecMux);
    const auto& cfg = tavik.TavikSecCfg;
    for (const auto& k : uapi::JunkValueKeys) {
      if (cfg.*k.field != 0) appendNumber(buf, k.key, cfg.*k.field);
    }
    for (const auto& k : uapi::MagicHeaderKeys) {
      if (cfg.*k.field != 0) appendUnsigned(buf, k.key, cfg.*k.field);
    }
    // A later pass without tag keys leaves the handler installed but out of
    // force; only what is in force is reported.
    if (mode == VersionTavikSpecialHandshake) {
      const auto& handler = tavik.HandshakeHandler;
      for (const auto& f : handler.SpecialJunk.IpcGetFields()) appendLine(buf, f.Key, f.Value);
      for (const auto& f : handler.ControlledJunk.IpcGetFields()) appendLine(buf, f.Key, f.Value);
      // Truncated to whole seconds: an ITimeout under one second gives 0 and no itime line.
      const int64_t itime = std::chrono::duration_cast<std::chrono::seconds>(handler.ITimeout).count();
      if (itime != 0) appendNumber(buf, "itime", itime);
    }
  }

  for (const auto& [key, peer] : peers.keyMap) {
    {
      base::ReadLock h(peer->handshake.mutex);
      appendHexLine(buf, "public_key", peer->handshake.remoteStatic.bytes);
      // The preshared key is always printed, even when it is zero.
      appendHexLine(buf, "preshared_key", peer->handshake.presharedKey.bytes);
    }
    appendLine(buf, "protocol_version", "1");
    if (auto ep = peer->CurrentEndpoint()) appendLine(buf, "endpoint", ep->DstToString());

    const int64_t nano = peer->lastHandshakeNano.load();
    // Splits nanoseconds, e.g. 5000000007 gives sec 5 and nsec 7.
    appendNumber(buf, "last_handshake_time_sec", nano / 1000000000);
    appendNumber(buf, "last_handshake_time_nsec", nano % 1000000000);
    appendUnsigned(buf, "tx_bytes", peer->txBytes.load());
    appendUnsigned(buf, "rx_bytes", peer->rxBytes.load());
    appendUnsigned(buf, "persistent_keepalive_interval", peer->persistentKeepaliveInterval.load());

    allowedips.EntriesForPeer(peer.get(), [&](const base::Prefix& prefix) {
      appendLine(buf, "allowed_ip", prefix.String());
      return true;
    });
  }
}

base::Error Device::IpcGetOperation(std::ostream& w) {
  // The pooled buffer is wiped and returned through Put even when the write fails; the failure is
  // checked only after flush.
  crypto::SecretText buf = outputBuffers().Get();
  writeConfig(buf);
  const std::string_view text = buf.View();
  w.write(text.data(), static_cast<std::streamsize>(text.size()));
  w.flush();
  const bool failed = w.fail();
  outputBuffers().Put(std::move(buf));
  if (failed) {
    return ipcErrorf(IpcErrorIO, "failed to write output: %w", base::Error::New("write failed"));
  }
  return {};
}

base::Result<std::string> Device::IpcGet() {
  // Built in place rather than through a stream, whose storage would keep
  // copies of the keys.
  crypto::SecretText buf;
  writeConfig(buf);
  return buf.Release();
}

}  // namespace orvane::device
