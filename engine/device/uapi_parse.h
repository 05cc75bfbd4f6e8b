// The set side of the configuration protocol as text, without a device:
// each key=value line becomes one typed operation, checked as far as the
// line alone allows (keys, numbers, literal values, prefixes, tag
// expressions), with the errors a device reports for it. A device applies
// each operation as it arrives, so the lines before a refused one stay
// applied.
//
// Left to the device: the endpoint (its transport parses it), the port and
// the mark (the socket), the peers, and the obfuscation values as a whole,
// which are checked at the end of a pass (tavik::ApplyPostConfig).
//
// CheckSet runs a whole text through the same checks with no device: what
// a controller uses to refuse a configuration before it builds anything.
//
// Thread-safety: a SetParser, SetLineReader or SetLines is used by one
// thread at a time; the free functions keep no state.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <streambuf>
#include <string_view>
#include <variant>

#include "engine/base/clock.h"
#include "engine/base/error.h"
#include "engine/base/line_splitter.h"
#include "engine/base/netip.h"
#include "engine/conn/conn.h"
#include "engine/crypto/secret_text.h"
#include "engine/device/noise_types.h"
#include "engine/device/tavik/protocol.h"

namespace orvane::device::uapi {

// Device keys, until the first public_key line.
struct PrivateKey {
  NoisePrivateKey key;  // all zero clears the device's key
};
struct ListenPort {
  uint16_t port = 0;
};
struct Fwmark {
  uint32_t mark = 0;
};
struct ReplacePeers {};
// jc, jmin, jmax, s1, s2.
struct JunkValue {
  std::string_view name;  // the log name, e.g. "junk_packet_count"
  int64_t tavik::tavikSecCfgType::*field = nullptr;
  int64_t value = 0;
};
// h1 to h4.
struct MagicHeader {
  uint32_t tavik::tavikSecCfgType::*field = nullptr;
  uint32_t value = 0;
};
// i1 to i5 (special) and j1 to j3 (controlled). An empty value is read and
// changes nothing.
struct TagJunk {
  std::string_view key;  // a view into the line
  bool special = false;
  std::optional<tavik::TagJunkPacketGenerator> generator;
};
struct ITime {
  base::Duration timeout{0};
};

// Peer keys: public_key starts a peer's block, the rest act on it.
struct PublicKey {
  NoisePublicKey key;
};
struct UpdateOnly {};
struct Remove {};
struct PresharedKey {
  NoisePresharedKey key;
};
struct Endpoint {
  std::string_view text;  // a view into the line
};
struct PersistentKeepaliveInterval {
  uint16_t seconds = 0;
};
struct ReplaceAllowedIPs {};
struct AllowedIP {
  base::Prefix prefix;
};
struct ProtocolVersion {};

using Operation = std::variant<PrivateKey, ListenPort, Fwmark, ReplacePeers, JunkValue, MagicHeader, TagJunk,
                               ITime, PublicKey, UpdateOnly, Remove, PresharedKey, Endpoint,
                               PersistentKeepaliveInterval, ReplaceAllowedIPs, AllowedIP, ProtocolVersion>;

// The obfuscation number keys, in the order a get reports them.
template <class T>
struct NumberKey {
  std::string_view key;
  std::string_view name;  // the log name
  T tavik::tavikSecCfgType::*field;
};
inline constexpr NumberKey<int64_t> JunkValueKeys[] = {
    {"jc", "junk_packet_count", &tavik::tavikSecCfgType::JunkPacketCount},
    {"jmin", "junk_packet_min_size", &tavik::tavikSecCfgType::JunkPacketMinSize},
    {"jmax", "junk_packet_max_size", &tavik::tavikSecCfgType::JunkPacketMaxSize},
    {"s1", "init_packet_junk_size", &tavik::tavikSecCfgType::InitPacketJunkSize},
    {"s2", "response_packet_junk_size", &tavik::tavikSecCfgType::ResponsePacketJunkSize},
};
inline constexpr NumberKey<uint32_t> MagicHeaderKeys[] = {
    {"h1", "init_packet_magic_header", &tavik::tavikSecCfgType::InitPacketMagicHeader},
    {"h2", "response_packet_magic_header", &tavik::tavikSecCfgType::ResponsePacketMagicHeader},
    {"h3", "underload_packet_magic_header", &tavik::tavikSecCfgType::UnderloadPacketMagicHeader},
    {"h4", "transport_packet_magic_header", &tavik::tavikSecCfgType::TransportPacketMagicHeader},
};

// Which key a line named, known even when its value is refused: a device
// acts on some keys before their value is checked.
enum class Key : uint8_t {
  None,  // no "=", or a key unknown in its block
  PrivateKey,
  ListenPort,
  Fwmark,
  ReplacePeers,
  JunkValue,
  MagicHeader,
  TagJunk,
  ITime,
  PublicKey,
  UpdateOnly,
  Remove,
  PresharedKey,
  Endpoint,
  PersistentKeepaliveInterval,
  ReplaceAllowedIPs,
  AllowedIP,
  ProtocolVersion,
};

struct Line {
  Key key = Key::None;
  // An IPCError when refused. Views in the operation point into the line.
  base::Result<Operation> op;
};

// The lines of one transaction, in order: the block (device or peer) a
// line belongs to depends on the lines before it.
class SetParser {
 public:
  // `line`: one line without its line end, not empty.
  [[nodiscard]] Line Next(std::string_view line);

 private:
  bool inPeer_ = false;
};

// A pass's obfuscation keys are collected into a fresh record that the
// device checks and applies at the end of the transaction.
void AddToPass(tavik::Protocol& pass, const JunkValue& op);
void AddToPass(tavik::Protocol& pass, const MagicHeader& op);
void AddToPass(tavik::Protocol& pass, TagJunk& op);  // takes the generator
void AddToPass(tavik::Protocol& pass, const ITime& op);

// Reads a set's lines from a stream, one byte at a time, so that the
// stream is left just after a transaction's empty line for whoever reads it
// next. Lines longer than 65,535 bytes end the reading.
class SetLineReader {
 public:
  explicit SetLineReader(std::istream& r) : r_(r), lines_(maxLineLength) {}
  // The next line, without its line feed and one carriage return before
  // it, into `line` (wiped first): true, or false at the end of the input.
  // Errors: "token too long", "read error".
  [[nodiscard]] base::Result<bool> Next(crypto::SecretText& line);

 private:
  // Without its line feed.
  static constexpr size_t maxLineLength = 65535;
  std::istream& r_;
  base::LineSplitter lines_;
};

// One transaction's lines, read and parsed: what a device applies.
class SetLines {
 public:
  explicit SetLines(std::istream& r) : reader_(r) {}
  // The next line parsed (its views valid until the next call), or none at
  // the end of the transaction: an empty line, the end of the input, or a
  // read error.
  [[nodiscard]] std::optional<Line> Next();
  // After the end: the read error as an IPCError ("failed to read input:
  // %w"), or success.
  [[nodiscard]] const base::Error& ReadError() const { return readErr_; }

 private:
  SetLineReader reader_;
  SetParser parser_;
  // Lines may carry keys; it wipes itself as it grows and at the end.
  crypto::SecretText line_;
  base::Error readErr_;
};

// A stream straight over the caller's text, so that text carrying keys is
// never copied into stream storage nobody wipes.
class TextStreamBuf : public std::streambuf {
 public:
  explicit TextStreamBuf(std::string_view s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

// What a set of `text` on a fresh device with transport `bind` would
// refuse that the text alone shows, with the same error: every line's
// check, each endpoint through `bind.ParseEndpoint`, and the obfuscation
// pass. What only a running device refuses (a port in use, a mark, the peer
// table) passes. `bind` is only asked to parse.
[[nodiscard]] base::Error CheckSet(std::string_view text, conn::Bind& bind);

}  // namespace orvane::device::uapi
