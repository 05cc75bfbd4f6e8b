#include "engine/device/uapi_parse.h"

#include <atomic>
#include <limits>
#include <string>
#include <utility>

#include "engine/base/decimal.h"
#include "engine/base/ipc_error.h"
#include "engine/base/logger.h"
#include "engine/device/tavik/special_junk.h"
#include "engine/device/tavik/wire_state.h"

namespace orvane::device::uapi {

using base::IpcErrorInvalid;
using base::IpcErrorProtocol;
using base::ipcErrorf;

namespace {

// strconv's error texts: the protocol reports them byte for byte.
base::Error numError(std::string_view fn, std::string_view s, base::NumFault fault) {
  // %q quotes the input and any fault other than Range reads as a syntax error:
  // numError("ParseUint", "65536", Range) gives strconv.ParseUint: parsing "65536": value out of
  // range.
  return base::Errorf("strconv.%s: parsing %q: %s", fn, s,
                      fault == base::NumFault::Range ? "value out of range" : "invalid syntax");
}

// Decimal text to an unsigned value of at most `max`: digits only, no sign.
base::Result<uint64_t> parseUint(std::string_view s, uint64_t max) {
  // `max` sets the Range bound: with 65535, "65536" is a Range fault, while "-1" is a syntax fault
  // because no sign is allowed.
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

// Seconds to a duration the way a 64-bit nanosecond count wraps.
base::Duration secondsWrapping(int64_t secs) {
  // The product is taken in uint64_t, so an overflow wraps instead of being signed overflow. A
  // negative count still works: -5 becomes 2^64-5, times 10^9 wraps to 2^64-5e9, and that converts
  // back to -5e9 ns.
  const uint64_t ns = static_cast<uint64_t>(secs) * uint64_t{1000000000};
  return base::Duration(static_cast<int64_t>(ns));
}

bool isSpecialJunkKey(std::string_view k) {
  // Only i1 to i5, so "i6" falls through to the unknown-key error.
  return k.size() == 2 && k[0] == 'i' && k[1] >= '1' && k[1] <= '5';
}
bool isControlledJunkKey(std::string_view k) {
  return k.size() == 2 && k[0] == 'j' && k[1] >= '1' && k[1] <= '3';
}

// The key stays with the error so a caller knows which key was named even though its value failed.
Line refused(Key key, base::Error err) { return Line{key, std::move(err)}; }

Line deviceLine(std::string_view key, std::string_view value) {
  // Unlike public_key and preshared_key, which use FromHex, this decodes with FromMaybeZeroHex.
  if (key == "private_key") {
    PrivateKey op;
    if (base::Error err = op.key.FromMaybeZeroHex(value)) {
      return refused(Key::PrivateKey, ipcErrorf(IpcErrorInvalid, "failed to set private_key: %w", err));
    }
    return Line{Key::PrivateKey, Operation(std::move(op))};
  }
  if (key == "listen_port") {
    // The 65535 cap keeps the cast to uint16_t below from truncating. The same holds for fwmark's
    // cap and uint32_t.
    auto port = parseUint(value, 65535);
    if (!port.ok()) {
      return refused(Key::ListenPort, ipcErrorf(IpcErrorInvalid, "failed to parse listen_port: %w", port.error()));
    }
    return Line{Key::ListenPort, Operation(ListenPort{static_cast<uint16_t>(*port)})};
  }
  if (key == "fwmark") {
    auto mark = parseUint(value, std::numeric_limits<uint32_t>::max());
    if (!mark.ok()) return refused(Key::Fwmark, ipcErrorf(IpcErrorInvalid, "invalid fwmark: %w", mark.error()));
    return Line{Key::Fwmark, Operation(Fwmark{static_cast<uint32_t>(*mark)})};
  }
  if (key == "replace_peers") {
    // Only the exact text "true" is taken, so "false" is an error and not a no-op.
    if (value != "true") {
      return refused(Key::ReplacePeers,
                     ipcErrorf(IpcErrorInvalid, "failed to set replace_peers, invalid value: %v", value));
    }
    return Line{Key::ReplacePeers, Operation(ReplacePeers{})};
  }
  // A signed parse, so jc=-3 passes here. Whether the values fit together is judged only in the
  // end-of-pass check.
  for (const auto& k : JunkValueKeys) {
    if (key != k.key) continue;
    auto v = parseInt(value);
    if (!v.ok()) return refused(Key::JunkValue, ipcErrorf(IpcErrorInvalid, "parse %s %w", k.name, v.error()));
    return Line{Key::JunkValue, Operation(JunkValue{k.name, k.field, *v})};
  }
  for (const auto& k : MagicHeaderKeys) {
    if (key != k.key) continue;
    auto v = parseUint(value, std::numeric_limits<uint32_t>::max());
    if (!v.ok()) return refused(Key::MagicHeader, ipcErrorf(IpcErrorInvalid, "parse %s %w", k.name, v.error()));
    return Line{Key::MagicHeader, Operation(MagicHeader{k.field, static_cast<uint32_t>(*v)})};
  }
  // The key kept in the operation is a view into the line. An empty value gives an operation with
  // no generator, which AddToPass then ignores.
  if (isSpecialJunkKey(key) || isControlledJunkKey(key)) {
    TagJunk op{key, isSpecialJunkKey(key), std::nullopt};
    if (!value.empty()) {
      auto gen = tavik::Parse(key, value);
      if (!gen.ok()) return refused(Key::TagJunk, ipcErrorf(IpcErrorInvalid, "invalid %s: %w", key, gen.error()));
      op.generator = std::move(gen).value();
    }
    return Line{Key::TagJunk, Operation(std::move(op))};
  }
  // Whole seconds, signed. The count is converted with secondsWrapping, so "1.5" is a syntax
  // error.
  if (key == "itime") {
    auto v = parseInt(value);
    if (!v.ok()) return refused(Key::ITime, ipcErrorf(IpcErrorInvalid, "parse itime %w", v.error()));
    return Line{Key::ITime, Operation(ITime{secondsWrapping(*v)})};
  }
  // This covers peer keys used before any public_key (endpoint=...) and the empty key of "=1".
  return refused(Key::None, ipcErrorf(IpcErrorInvalid, "invalid UAPI device key: %v", key));
}

// Either value of a key that takes only "true".
Line trueOnly(Key key, std::string_view value, Operation op, std::string_view what) {
  // `what` fills the message, so remove= gives "failed to set remove, invalid value: ".
  if (value != "true") return refused(key, ipcErrorf(IpcErrorInvalid, "failed to %s, invalid value: %v", what, value));
  return Line{key, std::move(op)};
}

Line peerLine(std::string_view key, std::string_view value) {
  if (key == "update_only") return trueOnly(Key::UpdateOnly, value, UpdateOnly{}, "set update only");
  if (key == "remove") return trueOnly(Key::Remove, value, Remove{}, "set remove");
  if (key == "preshared_key") {
    PresharedKey op;
    if (base::Error err = op.key.FromHex(value)) {
      return refused(Key::PresharedKey, ipcErrorf(IpcErrorInvalid, "failed to set preshared key: %w", err));
    }
    return Line{Key::PresharedKey, Operation(std::move(op))};
  }
  // Nothing is checked here. The transport parses the text later, as CheckSet does through its
  // bind.
  if (key == "endpoint") return Line{Key::Endpoint, Operation(Endpoint{value})};
  if (key == "persistent_keepalive_interval") {
    auto secs = parseUint(value, 65535);
    if (!secs.ok()) {
      return refused(Key::PersistentKeepaliveInterval,
                     ipcErrorf(IpcErrorInvalid, "failed to set persistent keepalive interval: %w", secs.error()));
    }
    return Line{Key::PersistentKeepaliveInterval,
                Operation(PersistentKeepaliveInterval{static_cast<uint16_t>(*secs)})};
  }
  if (key == "replace_allowed_ips") {
    return trueOnly(Key::ReplaceAllowedIPs, value, ReplaceAllowedIPs{}, "replace allowedips");
  }
  if (key == "allowed_ip") {
    auto prefix = base::Prefix::Parse(value);
    if (!prefix.ok()) {
      return refused(Key::AllowedIP, ipcErrorf(IpcErrorInvalid, "failed to set allowed ip: %w", prefix.error()));
    }
    return Line{Key::AllowedIP, Operation(AllowedIP{*prefix})};
  }
  if (key == "protocol_version") {
    // Only the literal "1" is accepted.
    if (value != "1") return refused(Key::ProtocolVersion, ipcErrorf(IpcErrorInvalid, "invalid protocol version: %v", value));
    return Line{Key::ProtocolVersion, Operation(ProtocolVersion{})};
  }
  // Device keys inside a peer block land here, e.g. listen_port after a public_key.
  return refused(Key::None, ipcErrorf(IpcErrorInvalid, "invalid UAPI peer key: %v", key));
}

}  // namespace

Line SetParser::Next(std::string_view line) {
  // Only the first '=' splits, so a value may itself contain '='. A line with none is a protocol
  // error, not an invalid value.
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    return refused(Key::None, ipcErrorf(IpcErrorProtocol, "failed to parse line %q", line));
  }
  const std::string_view key = line.substr(0, eq);
  const std::string_view value = line.substr(eq + 1);
  if (key == "public_key") {
    // The flag is set before the key is decoded, so even a refused public_key moves the parser
    // into the peer block. Nothing moves it back.
    inPeer_ = true;
    PublicKey op;
    if (base::Error err = op.key.FromHex(value)) {
      return refused(Key::PublicKey, ipcErrorf(IpcErrorInvalid, "failed to get peer by public key: %w", err));
    }
    return Line{Key::PublicKey, Operation(std::move(op))};
  }
  return inPeer_ ? peerLine(key, value) : deviceLine(key, value);
}

void AddToPass(tavik::Protocol& pass, const JunkValue& op) {
  // Writes through the member pointer chosen by the key table. IsSet marks that the pass touched
  // these values.
  pass.TavikSecCfg.*op.field = op.value;
  pass.TavikSecCfg.IsSet = true;
}

void AddToPass(tavik::Protocol& pass, const MagicHeader& op) {
  pass.TavikSecCfg.*op.field = op.value;
  pass.TavikSecCfg.IsSet = true;
}

void AddToPass(tavik::Protocol& pass, TagJunk& op) {
  // An empty tag value adds nothing and leaves IsSet untouched.
  if (!op.generator) return;
  auto& list = op.special ? pass.HandshakeHandler.SpecialJunk : pass.HandshakeHandler.ControlledJunk;
  list.AppendGenerator(std::move(*op.generator));
  // The generator is moved out and reset, so a second call with the same operation appends
  // nothing.
  op.generator.reset();
  pass.HandshakeHandler.IsSet = true;
}

void AddToPass(tavik::Protocol& pass, const ITime& op) {
  pass.HandshakeHandler.ITimeout = op.timeout;
  pass.HandshakeHandler.IsSet = true;
}

base::Result<bool> SetLineReader::Next(crypto::SecretText& line) {
  // Wiped first so bytes of the previous line never carry over.
  line.Wipe();
  bool gotLine = false;
  bool tooLong = false;
  // One byte per read leaves the stream right after the line feed. A buffered read could take
  // bytes past the transaction's empty line.
  for (int c = r_.get(); c != std::char_traits<char>::eof(); c = r_.get()) {
    const char byte = static_cast<char>(c);
    std::string_view chunk(&byte, 1);
    const base::LineSplitter::Piece p = lines_.Next(chunk);
    line += p.bytes;
    gotLine = p.cut == base::LineSplitter::Cut::End;
    tooLong = p.cut == base::LineSplitter::Cut::TooLong;
    if (gotLine || tooLong) break;
  }
  // At the end of the input without a line feed, Finish says whether a last partial line remains:
  // "d=4" yields true once, then false.
  if (!gotLine && !tooLong) gotLine = lines_.Finish();
  // Checked before the stream state, so an overlong line reports "token too long" even if the
  // stream also failed.
  if (tooLong) return base::Error::New("token too long");
  if (r_.bad()) return base::Error::New("read error");
  // Only one carriage return before the line feed is dropped.
  if (gotLine && !line.empty() && line.back() == '\r') line.pop_back();
  return gotLine;
}

std::optional<Line> SetLines::Next() {
  // line_ is reused, so the views in the previous result end here.
  base::Result<bool> got = reader_.Next(line_);
  if (!got.ok()) {
    readErr_ = ipcErrorf(base::IpcErrorIO, "failed to read input: %w", got.error());
    return std::nullopt;
  }
  // An empty line ends the transaction just as the end of the input does.
  if (!*got || line_.empty()) return std::nullopt;
  return parser_.Next(line_.View());
}

base::Error CheckSet(std::string_view text, conn::Bind& bind) {
  TextStreamBuf view(text);
  std::istream r(&view);
  SetLines lines(r);
  tavik::Protocol pass;
  while (std::optional<Line> parsed = lines.Next()) {
    if (!parsed->op.ok()) return parsed->op.error();
    Operation& op = *parsed->op;
    if (auto* e = std::get_if<Endpoint>(&op)) {
      auto ep = bind.ParseEndpoint(e->text);
      if (!ep.ok()) return ipcErrorf(IpcErrorInvalid, "failed to set endpoint %v: %w", e->text, ep.error());
    } else if (auto* j = std::get_if<JunkValue>(&op)) {
      AddToPass(pass, *j);
    } else if (auto* h = std::get_if<MagicHeader>(&op)) {
      AddToPass(pass, *h);
    } else if (auto* t = std::get_if<TagJunk>(&op)) {
      AddToPass(pass, *t);
    } else if (auto* i = std::get_if<ITime>(&op)) {
      AddToPass(pass, *i);
    }
  }
  // The pass as a fresh device's would run it, on scratch state.
  if (tavik::NeedsPostConfig(pass)) {
    // A throwaway record, version and wire state receive the configuration, so no live device
    // state changes.
    tavik::Protocol inForce;
    std::atomic<tavik::Version> version{tavik::VersionDefault};
    tavik::WireState wire;
    if (base::Error err = tavik::ApplyPostConfig(tavik::ConfigTarget{inForce, version, wire}, pass, base::Logger())) {
      return err;
    }
  }
  // Success unless reading failed. A text cut off by an empty line still counts as read.
  return lines.ReadError();
}

}  // namespace orvane::device::uapi
