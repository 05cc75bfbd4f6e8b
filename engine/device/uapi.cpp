// The configuration protocol: key=value lines that set a device's
// configuration as one transaction, and the text that reports it.
//
// Lock order is the device's: ipcMutex, net, staticIdentity, peers, then a
// peer's handshake lock or endpoint mutex. TavikSecMux is taken exclusively
// only at the end of a set, with nothing of the above but ipcMutex held.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/decimal.h"
#include "engine/base/ipc_error.h"
#include "engine/base/line_splitter.h"
#include "engine/base/mutex.h"
#include "engine/base/netip.h"
#include "engine/crypto/crypto.h"
#include "engine/crypto/secret_text.h"
#include "engine/device/device.h"
#include "engine/device/peer.h"
#include "engine/device/tavik/protocol.h"
#include "engine/device/tavik/special_junk.h"

namespace orvane::device {

using base::IpcErrorInvalid;
using base::IpcErrorIO;
using base::IpcErrorPortInUse;
using base::IpcErrorProtocol;
using base::ipcErrorf;

struct ipcSetPeer {
  std::shared_ptr<Peer> peer;
  bool dummy = false;
  bool created = false;
  bool pkaOn = false;
};

namespace {

// A line longer than this (its line feed not counted) ends the reading.
constexpr size_t maxLineLength = 65535;

const base::Error errLineTooLong = base::Error::New("token too long");

// strconv's error texts: the protocol reports them byte for byte.
base::Error numError(std::string_view fn, std::string_view s, base::NumFault fault) {
  return base::Errorf("strconv.%s: parsing %q: %s", fn, s,
                      fault == base::NumFault::Range ? "value out of range" : "invalid syntax");
}

// Decimal text to an unsigned value of at most `max`: digits only, no sign.
base::Result<uint64_t> parseUint(std::string_view s, uint64_t max) {
  const base::ParsedUint r = base::ParseUint64(s, max);
  if (r.fault != base::NumFault::None) return numError("ParseUint", s, r.fault);
  return r.value;
}

// Decimal text with an optional sign to a signed 64-bit value.
base::Result<int64_t> parseInt(std::string_view s) {
  const base::ParsedInt r = base::ParseInt64(s);
  if (r.fault != base::NumFault::None) return numError("ParseInt", s, r.fault);
  return r.value;
}

// Output buffers are reused across gets: one configuration text per device
// is produced over and over by a polling controller. They hold keys, so they
// are wiped before they are kept.
class bufferFreeList {
 public:
  crypto::SecretText Get() ORVANE_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    if (free_.empty()) return crypto::SecretText();
    crypto::SecretText b(std::move(free_.back()));
    free_.pop_back();
    return b;
  }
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
  static bufferFreeList* list = new bufferFreeList();
  return *list;
}

// An istream straight over the caller's text, so that text carrying keys is
// never copied into stream storage nobody wipes.
class viewBuf : public std::streambuf {
 public:
  explicit viewBuf(std::string_view s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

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

void appendNumber(crypto::SecretText& buf, std::string_view key, int64_t v) { appendLine(buf, key, std::to_string(v)); }
void appendUnsigned(crypto::SecretText& buf, std::string_view key, uint64_t v) {
  appendLine(buf, key, std::to_string(v));
}

// Seconds to a duration the way a 64-bit nanosecond count wraps.
base::Duration secondsWrapping(int64_t secs) {
  const uint64_t ns = static_cast<uint64_t>(secs) * uint64_t{1000000000};
  return base::Duration(static_cast<int64_t>(ns));
}

// The obfuscation numeric keys: key, log name, field setter.
struct intKey {
  std::string_view key;
  std::string_view name;
  int64_t tavik::tavikSecCfgType::*field;
};
constexpr intKey intKeys[] = {
    {"jc", "junk_packet_count", &tavik::tavikSecCfgType::JunkPacketCount},
    {"jmin", "junk_packet_min_size", &tavik::tavikSecCfgType::JunkPacketMinSize},
    {"jmax", "junk_packet_max_size", &tavik::tavikSecCfgType::JunkPacketMaxSize},
    {"s1", "init_packet_junk_size", &tavik::tavikSecCfgType::InitPacketJunkSize},
    {"s2", "response_packet_junk_size", &tavik::tavikSecCfgType::ResponsePacketJunkSize},
};

struct headerKey {
  std::string_view key;
  std::string_view name;
  uint32_t tavik::tavikSecCfgType::*field;
};
constexpr headerKey headerKeys[] = {
    {"h1", "init_packet_magic_header", &tavik::tavikSecCfgType::InitPacketMagicHeader},
    {"h2", "response_packet_magic_header", &tavik::tavikSecCfgType::ResponsePacketMagicHeader},
    {"h3", "underload_packet_magic_header", &tavik::tavikSecCfgType::UnderloadPacketMagicHeader},
    {"h4", "transport_packet_magic_header", &tavik::tavikSecCfgType::TransportPacketMagicHeader},
};

bool isSpecialJunkKey(std::string_view k) {
  return k.size() == 2 && k[0] == 'i' && k[1] >= '1' && k[1] <= '5';
}
bool isControlledJunkKey(std::string_view k) {
  return k.size() == 2 && k[0] == 'j' && k[1] >= '1' && k[1] <= '3';
}

}  // namespace

base::Error Device::IpcSet(std::string_view text) {
  viewBuf view(text);
  std::istream r(&view);
  return IpcSetOperation(r);
}

base::Error Device::IpcSetOperation(std::istream& r) {
  base::WriteLock l(ipcMutex);
  base::Error err = ipcSetLocked(r);
  if (err) log.Errorf("%v", err);
  return err;
}

base::Error Device::ipcSetLocked(std::istream& r) {
  ipcSetPeer peer;
  tavik::Protocol temp;
  bool deviceConfig = true;
  base::Error readErr;

  // Lines may carry keys; the line wipes itself as it grows and at the end.
  crypto::SecretText line;
  base::LineSplitter lines(maxLineLength);
  while (true) {
    line.Wipe();
    bool gotLine = false;
    bool tooLong = false;
    // One byte at a time: the stream must be left just after the
    // transaction's empty line, for whoever reads it next.
    for (int c = r.get(); c != std::char_traits<char>::eof(); c = r.get()) {
      const char byte = static_cast<char>(c);
      std::string_view chunk(&byte, 1);
      const base::LineSplitter::Piece p = lines.Next(chunk);
      line += p.bytes;
      gotLine = p.cut == base::LineSplitter::Cut::End;
      tooLong = p.cut == base::LineSplitter::Cut::TooLong;
      if (gotLine || tooLong) break;
    }
    if (!gotLine && !tooLong) gotLine = lines.Finish();
    if (tooLong) {
      readErr = errLineTooLong;
      break;
    }
    if (r.bad()) {
      readErr = base::Error::New("read error");
      break;
    }
    if (!gotLine) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();

    if (line.empty()) {
      if (base::Error err = handlePostConfig(temp)) return err;
      handlePeerPostConfig(peer);
      return {};
    }
    const std::string_view text = line.View();
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
      return ipcErrorf(IpcErrorProtocol, "failed to parse line %q", text);
    }
    const std::string_view key = text.substr(0, eq);
    const std::string_view value = text.substr(eq + 1);

    if (key == "public_key") {
      handlePeerPostConfig(peer);
      if (base::Error err = handlePublicKeyLine(peer, value)) return err;
      deviceConfig = false;
      continue;
    }
    base::Error err = deviceConfig ? handleDeviceLine(key, value, temp) : handlePeerLine(peer, key, value);
    if (err) return err;
  }

  if (base::Error err = handlePostConfig(temp)) return err;
  handlePeerPostConfig(peer);
  if (readErr) return ipcErrorf(IpcErrorIO, "failed to read input: %w", readErr);
  return {};
}

base::Error Device::handlePostConfig(tavik::Protocol& temp) {
  if (!tavik::NeedsPostConfig(temp)) return {};
  base::WriteLock l(TavikSecMux);
  return tavik::ApplyPostConfig(tavik::ConfigTarget{tavik, version, wire}, temp, log);
}

base::Error Device::handleDeviceLine(std::string_view key, std::string_view value, tavik::Protocol& temp) {
  if (key == "private_key") {
    NoisePrivateKey sk;
    if (base::Error err = sk.FromMaybeZeroHex(value)) {
      return ipcErrorf(IpcErrorInvalid, "failed to set private_key: %w", err);
    }
    log.Verbosef("UAPI: Updating private key");
    base::Error err = SetPrivateKey(sk);
    if (err) return ipcErrorf(IpcErrorInvalid, "failed to set private_key: %w", err);
    return {};
  }
  if (key == "listen_port") {
    auto port = parseUint(value, 65535);
    if (!port.ok()) return ipcErrorf(IpcErrorInvalid, "failed to parse listen_port: %w", port.error());
    log.Verbosef("UAPI: Updating listen port");
    if (base::Error err = setListenPort(static_cast<uint16_t>(*port))) {
      return ipcErrorf(IpcErrorPortInUse, "failed to set listen_port: %w", err);
    }
    return {};
  }
  if (key == "fwmark") {
    auto mark = parseUint(value, std::numeric_limits<uint32_t>::max());
    if (!mark.ok()) return ipcErrorf(IpcErrorInvalid, "invalid fwmark: %w", mark.error());
    log.Verbosef("UAPI: Updating fwmark");
    if (base::Error err = BindSetMark(static_cast<uint32_t>(*mark))) {
      return ipcErrorf(IpcErrorPortInUse, "failed to update fwmark: %w", err);
    }
    return {};
  }
  if (key == "replace_peers") {
    if (value != "true") {
      return ipcErrorf(IpcErrorInvalid, "failed to set replace_peers, invalid value: %v", value);
    }
    log.Verbosef("UAPI: Removing all peers");
    RemoveAllPeers();
    return {};
  }
  for (const auto& k : intKeys) {
    if (key != k.key) continue;
    auto v = parseInt(value);
    if (!v.ok()) return ipcErrorf(IpcErrorInvalid, "parse %s %w", k.name, v.error());
    log.Verbosef("UAPI: Updating %s", k.name);
    temp.TavikSecCfg.*k.field = *v;
    temp.TavikSecCfg.IsSet = true;
    return {};
  }
  for (const auto& k : headerKeys) {
    if (key != k.key) continue;
    auto v = parseUint(value, std::numeric_limits<uint32_t>::max());
    if (!v.ok()) return ipcErrorf(IpcErrorInvalid, "parse %s %w", k.name, v.error());
    temp.TavikSecCfg.*k.field = static_cast<uint32_t>(*v);
    temp.TavikSecCfg.IsSet = true;
    return {};
  }
  if (isSpecialJunkKey(key) || isControlledJunkKey(key)) {
    if (value.empty()) {
      log.Verbosef("UAPI: received empty %s", key);
      return {};
    }
    auto gen = tavik::Parse(key, value);
    if (!gen.ok()) return ipcErrorf(IpcErrorInvalid, "invalid %s: %w", key, gen.error());
    log.Verbosef("UAPI: Updating %s", key);
    auto& list = isSpecialJunkKey(key) ? temp.HandshakeHandler.SpecialJunk : temp.HandshakeHandler.ControlledJunk;
    list.AppendGenerator(std::move(gen).value());
    temp.HandshakeHandler.IsSet = true;
    return {};
  }
  if (key == "itime") {
    auto v = parseInt(value);
    if (!v.ok()) return ipcErrorf(IpcErrorInvalid, "parse itime %w", v.error());
    log.Verbosef("UAPI: Updating itime");
    temp.HandshakeHandler.ITimeout = secondsWrapping(*v);
    temp.HandshakeHandler.IsSet = true;
    return {};
  }
  return ipcErrorf(IpcErrorInvalid, "invalid UAPI device key: %v", key);
}

base::Error Device::handlePublicKeyLine(ipcSetPeer& peer, std::string_view value) {
  peer = ipcSetPeer{};
  NoisePublicKey pk;
  if (base::Error err = pk.FromHex(value)) {
    return ipcErrorf(IpcErrorInvalid, "failed to get peer by public key: %w", err);
  }
  {
    base::ReadLock s(staticIdentity.mu);
    peer.dummy = pk.Equals(staticIdentity.publicKey);
  }
  if (peer.dummy) {
    // Our own key: the block is read but must change nothing, so its lines
    // act on an object no table knows.
    peer.peer = std::make_shared<Peer>(*this, pk);
    return {};
  }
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

base::Error Device::handlePeerLine(ipcSetPeer& peer, std::string_view key, std::string_view value) {
  Peer& p = *peer.peer;
  const auto becomeDummy = [&] {
    peer.peer = std::make_shared<Peer>(*this, p.handshake.remoteStatic);
    peer.dummy = true;
    peer.created = false;
    peer.pkaOn = false;
  };
  if (key == "update_only") {
    if (value != "true") {
      return ipcErrorf(IpcErrorInvalid, "failed to set update only, invalid value: %v", value);
    }
    if (peer.created && !peer.dummy) {
      RemovePeer(p.handshake.remoteStatic);
      becomeDummy();
    }
    return {};
  }
  if (key == "remove") {
    if (value != "true") {
      return ipcErrorf(IpcErrorInvalid, "failed to set remove, invalid value: %v", value);
    }
    if (!peer.dummy) {
      log.Verbosef("%v - UAPI: Removing", p);
      RemovePeer(p.handshake.remoteStatic);
    }
    becomeDummy();
    return {};
  }
  if (key == "preshared_key") {
    log.Verbosef("%v - UAPI: Updating preshared key", p);
    base::WriteLock h(p.handshake.mutex);
    if (base::Error err = p.handshake.presharedKey.FromHex(value)) {
      return ipcErrorf(IpcErrorInvalid, "failed to set preshared key: %w", err);
    }
    return {};
  }
  if (key == "endpoint") {
    log.Verbosef("%v - UAPI: Updating endpoint", p);
    base::Result<std::shared_ptr<conn::Endpoint>> ep = [&]() -> base::Result<std::shared_ptr<conn::Endpoint>> {
      base::ReadLock n(net.mu);
      return net.bind->ParseEndpoint(value);
    }();
    if (!ep.ok()) return ipcErrorf(IpcErrorInvalid, "failed to set endpoint %v: %w", value, ep.error());
    p.SetEndpoint(*ep);
    return {};
  }
  if (key == "persistent_keepalive_interval") {
    log.Verbosef("%v - UAPI: Updating persistent keepalive interval", p);
    auto secs = parseUint(value, 65535);
    if (!secs.ok()) {
      return ipcErrorf(IpcErrorInvalid, "failed to set persistent keepalive interval: %w", secs.error());
    }
    const uint32_t old = p.persistentKeepaliveInterval.exchange(static_cast<uint32_t>(*secs));
    peer.pkaOn = old == 0 && *secs != 0;
    return {};
  }
  if (key == "replace_allowed_ips") {
    log.Verbosef("%v - UAPI: Removing all allowedips", p);
    if (value != "true") {
      return ipcErrorf(IpcErrorInvalid, "failed to replace allowedips, invalid value: %v", value);
    }
    if (!peer.dummy) allowedips.RemoveByPeer(&p);
    return {};
  }
  if (key == "allowed_ip") {
    log.Verbosef("%v - UAPI: Adding allowedip", p);
    auto prefix = base::Prefix::Parse(value);
    if (!prefix.ok()) return ipcErrorf(IpcErrorInvalid, "failed to set allowed ip: %w", prefix.error());
    if (!peer.dummy) allowedips.Insert(*prefix, peer.peer);
    return {};
  }
  if (key == "protocol_version") {
    if (value != "1") return ipcErrorf(IpcErrorInvalid, "invalid protocol version: %v", value);
    return {};
  }
  return ipcErrorf(IpcErrorInvalid, "invalid UAPI peer key: %v", key);
}

void Device::handlePeerPostConfig(ipcSetPeer& peer) {
  if (!peer.peer || peer.dummy) return;
  if (!isUp()) return;
  peer.peer->Start();
  if (peer.pkaOn) peer.peer->SendKeepalive();
  peer.peer->SendStagedPackets();
}

void Device::writeConfig(crypto::SecretText& buf) {
  base::ReadLock ipc(ipcMutex);
  base::ReadLock n(net.mu);
  base::ReadLock s(staticIdentity.mu);
  base::ReadLock ps(peers.mu);

  if (!staticIdentity.privateKey.IsZero()) appendHexLine(buf, "private_key", staticIdentity.privateKey.bytes);
  if (net.port != 0) appendUnsigned(buf, "listen_port", net.port);
  if (net.fwmark != 0) appendUnsigned(buf, "fwmark", net.fwmark);

  const Version mode = version.load();
  if (mode != VersionDefault) {
    base::ReadLock t(TavikSecMux);
    const auto& cfg = tavik.TavikSecCfg;
    for (const auto& k : intKeys) {
      if (cfg.*k.field != 0) appendNumber(buf, k.key, cfg.*k.field);
    }
    for (const auto& k : headerKeys) {
      if (cfg.*k.field != 0) appendUnsigned(buf, k.key, cfg.*k.field);
    }
    // A later pass without tag keys leaves the handler installed but out of
    // force; only what is in force is reported.
    if (mode == VersionTavikSpecialHandshake) {
      const auto& handler = tavik.HandshakeHandler;
      for (const auto& f : handler.SpecialJunk.IpcGetFields()) appendLine(buf, f.Key, f.Value);
      for (const auto& f : handler.ControlledJunk.IpcGetFields()) appendLine(buf, f.Key, f.Value);
      const int64_t itime = std::chrono::duration_cast<std::chrono::seconds>(handler.ITimeout).count();
      if (itime != 0) appendNumber(buf, "itime", itime);
    }
  }

  for (const auto& [key, peer] : peers.keyMap) {
    {
      base::ReadLock h(peer->handshake.mutex);
      appendHexLine(buf, "public_key", peer->handshake.remoteStatic.bytes);
      appendHexLine(buf, "preshared_key", peer->handshake.presharedKey.bytes);
    }
    appendLine(buf, "protocol_version", "1");
    if (auto ep = peer->CurrentEndpoint()) appendLine(buf, "endpoint", ep->DstToString());

    const int64_t nano = peer->lastHandshakeNano.load();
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
