/*
 * Converts a device's configuration between the INI text people write and the line-based
 * "key=value" protocol text, in both directions. One table, fields, maps each INI key to its
 * protocol key, the kind of value it holds and the section it belongs to, and both directions look
 * keys up there while walking the text with forEachLine. IniToUapi checks each value with
 * appendUapi and collects interface text and one buffer pair per peer, then emits the interface
 * first and each peer with its public key leading. UapiToIni checks each value with iniValue,
 * gathers peer values into uapiPeer records while skipping per-peer state, and prints the peers
 * sorted under section headers. Keys travel in SecretText, and stack copies of decoded keys are
 * wiped after use.
 */
#include "apps/engine/ini_config.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/base64.h"
#include "engine/base/decimal.h"
#include "engine/base/format.h"
#include "engine/base/hex.h"
#include "engine/base/netip.h"
#include "engine/crypto/crypto.h"
#include "engine/device/tavik/special_junk.h"

namespace orvane::engine {
namespace {

// Bytes in every key; the base-64 length derived from it sizes the encode buffer in iniValue.
constexpr size_t keySize = 32;
constexpr size_t keyB64Size = base::Base64Length(keySize);
// Upper bound for FwMark and H1..H4, and the overflow guard while reading FwMark in hex.
constexpr uint64_t maxU32 = std::numeric_limits<uint32_t>::max();

// Picks how appendUapi and iniValue check and rewrite a value; port and keepalive share a case,
// but only keepalive also takes "off".
enum class kind : uint8_t { key, port, mark, int64, uint32, tag, endpoint, prefixes, keepalive };

// ini is matched in any letter case, uapi exactly; peer tells which section may hold the key.
struct field {
  std::string_view ini;
  std::string_view uapi;
  kind type;
  bool peer;
};

// In the order a device reports them.
constexpr std::array fields = {
    field{"PrivateKey", "private_key", kind::key, false},
    field{"ListenPort", "listen_port", kind::port, false},
    field{"FwMark", "fwmark", kind::mark, false},
    field{"Jc", "jc", kind::int64, false},
    field{"Jmin", "jmin", kind::int64, false},
    field{"Jmax", "jmax", kind::int64, false},
    field{"S1", "s1", kind::int64, false},
    field{"S2", "s2", kind::int64, false},
    field{"H1", "h1", kind::uint32, false},
    field{"H2", "h2", kind::uint32, false},
    field{"H3", "h3", kind::uint32, false},
    field{"H4", "h4", kind::uint32, false},
    field{"I1", "i1", kind::tag, false},
    field{"I2", "i2", kind::tag, false},
    field{"I3", "i3", kind::tag, false},
    field{"I4", "i4", kind::tag, false},
    field{"I5", "i5", kind::tag, false},
    field{"J1", "j1", kind::tag, false},
    field{"J2", "j2", kind::tag, false},
    field{"J3", "j3", kind::tag, false},
    field{"Itime", "itime", kind::int64, false},
    field{"PublicKey", "public_key", kind::key, true},
    field{"PresharedKey", "preshared_key", kind::key, true},
    field{"AllowedIPs", "allowed_ip", kind::prefixes, true},
    field{"Endpoint", "endpoint", kind::endpoint, true},
    field{"PersistentKeepalive", "persistent_keepalive_interval", kind::keepalive, true},
};

// What a device reports of a peer that is state, not configuration.
constexpr std::array<std::string_view, 5> stateKeys = {"protocol_version", "last_handshake_time_sec",
                                                       "last_handshake_time_nsec", "tx_bytes", "rx_bytes"};

// ASCII-only folding: bytes other than A..Z compare as they are, and a size mismatch fails before
// any byte is looked at.
bool equalsFold(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

// Line feeds are not in the set because lines are already split on them; "  a b \t" gives "a b",
// and an all-blank string gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\v\f";
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Searching only one section's keys is what makes ListenPort under [Peer] come back as unknown
// rather than misplaced.
const field* findIni(std::string_view name, bool peer) {
  for (const field& f : fields) {
    if (f.peer == peer && equalsFold(f.ini, name)) return &f;
  }
  return nullptr;
}

// No section filter here; UapiToIni decides afterwards whether the key is in place.
const field* findUapi(std::string_view name) {
  for (const field& f : fields) {
    if (f.uapi == name) return &f;
  }
  return nullptr;
}

// Calls `fn(number, line)` for each line, one "\r" before its line feed
// dropped; stops at the first error `fn` returns.
template <class F>
base::Error forEachLine(std::string_view text, F&& fn) {
  // Numbered from 1, so a seenKeys result of 0 can never be a real line.
  int number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::Error err = fn(++number, line)) return err;
  }
  return {};
}

// Hex digits of a base-64 key onto `out`.
base::Error appendKeyHex(crypto::SecretText& out, std::string_view b64) {
  // The decoded bytes are zeroed whether or not decoding succeeded, and the error text does not
  // quote the input, so a mistyped key is never echoed back.
  std::array<uint8_t, keySize> key{};
  const bool ok = base::DecodeBase64(key, b64);
  if (ok) out.AppendHex(key);
  crypto::SecureZero(key.data(), key.size());
  return ok ? base::Error() : base::Error::New("not a base-64 key of 32 bytes");
}

// The value of an INI line as the configuration protocol takes it, appended
// to `out` as one or more "key=value" lines.
base::Error appendUapi(crypto::SecretText& out, const field& f, std::string_view value) {
  // Writes one "uapi=v\n" line; every kind except key goes through it.
  const auto line = [&out, &f](std::string_view v) {
    out += f.uapi;
    out += '=';
    out += v;
    out += '\n';
  };
  switch (f.type) {
    case kind::key: {
      out += f.uapi;
      out += '=';
      if (base::Error err = appendKeyHex(out, value)) return err;
      out += '\n';
      return {};
    }
    case kind::port:
    case kind::keepalive: {
      // "off" in any case means 0 for PersistentKeepalive only; for ListenPort it falls through to
      // the parser and fails.
      if (f.type == kind::keepalive && equalsFold(value, "off")) {
        line("0");
        return {};
      }
      // An empty value is refused here too, as the tests expect for "ListenPort =".
      const base::ParsedUint n = base::ParseUint64(value, 65535);
      if (n.fault != base::NumFault::None) {
        return base::Errorf("%q is not a number from 0 to 65535%s", value, f.type == kind::keepalive ? " or off" : "");
      }
      line(std::to_string(n.value));
      return {};
    }
    case kind::mark: {
      base::ParsedUint n;
      if (equalsFold(value, "off")) {
        n.value = 0;
      } else if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
        const std::string_view digits = value.substr(2);
        for (const char c : digits) {
          const int d = base::HexDigitValue(c);
          // Refusing a digit once the value already exceeds 32 bits keeps it under 36 bits, so the
          // shift cannot overflow. "0x100000000" ends at nine digits over the limit and the check
          // below marks it; one more digit would stop the loop here; both give the same message.
          if (d < 0 || n.value > maxU32) {
            n.fault = base::NumFault::Syntax;
            break;
          }
          n.value = n.value << 4 | static_cast<uint64_t>(d);
        }
        if (n.value > maxU32) n.fault = base::NumFault::Range;
      } else {
        n = base::ParseUint64(value, maxU32);
      }
      if (n.fault != base::NumFault::None) {
        return base::Errorf("%q is not a number from 0 to 4294967295 (decimal or 0x hex) or off", value);
      }
      // Hex is sent as decimal: "0x20" becomes "fwmark=32".
      line(std::to_string(n.value));
      return {};
    }
    case kind::int64: {
      // Signs are accepted and the output normalised, so "+3" becomes "3" and "-0" becomes "0".
      const base::ParsedInt n = base::ParseInt64(value);
      if (n.fault != base::NumFault::None) return base::Errorf("%q is not a signed 64-bit decimal number", value);
      line(std::to_string(n.value));
      return {};
    }
    case kind::uint32: {
      const base::ParsedUint n = base::ParseUint64(value, maxU32);
      if (n.fault != base::NumFault::None) return base::Errorf("%q is not a number from 0 to 4294967295", value);
      line(std::to_string(n.value));
      return {};
    }
    case kind::tag: {
      // An empty one is accepted and changes nothing, as in the protocol.
      if (!value.empty()) {
        // Parsing only validates; the value is sent as written and the parser's own error text is
        // returned unchanged.
        auto parsed = tavik::Parse(f.uapi, value);
        if (!parsed.ok()) return parsed.error();
      }
      line(value);
      return {};
    }
    case kind::endpoint: {
      // Only a literal address with a port passes; the value is then sent exactly as written.
      if (!base::AddrPort::Parse(value).ok()) {
        return base::Errorf("%q is not ADDRESS:PORT (an IPv6 address in brackets; host names are not looked up)",
                            value);
      }
      line(value);
      return {};
    }
    case kind::prefixes: {
      std::string_view rest = value;
      while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view piece = trim(rest.substr(0, comma));
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        if (piece.empty()) continue;
        if (!base::Prefix::Parse(piece).ok()) return base::Errorf("%q is not an address prefix (ADDRESS/BITS)", piece);
        line(piece);
      }
      return {};
    }
  }
  return {};
}

// The keys one section has had, with their lines.
class seenKeys {
 public:
  // The line `f` was first given on, or 0; records `line` when new.
  int Add(const field& f, int line) {
    // A linear scan over the keys this section has had so far.
    for (const auto& [g, at] : seen_) {
      if (g == &f) return at;
    }
    seen_.emplace_back(&f, line);
    return 0;
  }

 private:
  std::vector<std::pair<const field*, int>> seen_;
};

// line is the section header's line for the missing-PublicKey error; the public key is kept apart
// from rest so it can be emitted first wherever it appeared in the section.
struct iniPeer {
  int line = 0;
  crypto::SecretText publicKey;
  crypto::SecretText rest;
  seenKeys seen;
};

}  // namespace

bool IsIni(std::string_view text) {
  // A UTF-8 byte order mark is skipped so it does not hide a leading "[".
  if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  bool ini = false;
  (void)forEachLine(text, [&ini](int, std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() == '#') return base::Error();
    // The first line that is neither blank nor a comment decides; the error returned next only
    // ends the walk early, and its result is discarded.
    ini = line.front() == '[';
    // Stops the walk; not an error anyone sees.
    return base::Error::New("first line found");
  });
  // Stays false for empty or comment-only text, where no line decides.
  return ini;
}

base::Result<crypto::SecretText> IniToUapi(std::string_view ini) {
  if (ini.starts_with("\xef\xbb\xbf")) ini.remove_prefix(3);
  enum class section : uint8_t { none, interface, peer };
  section in = section::none;
  crypto::SecretText iface;
  seenKeys ifaceSeen;
  // Each [Peer] header starts a new entry, so two headers give two peers even if they carry the
  // same key.
  std::vector<std::unique_ptr<iniPeer>> peers;

  base::Error err = forEachLine(ini, [&](int n, std::string_view raw) -> base::Error {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') return {};
    if (line.front() == '[') {
      // A trailing comment is cut before the "]" check, so "[ PEER ] # first" names "PEER"; the
      // line still starts with "[", so back() is never taken on an empty view.
      line = trim(line.substr(0, line.find('#')));
      if (line.back() != ']') return base::Errorf("line %d: a section header ends with \"]\"", n);
      const std::string_view name = trim(line.substr(1, line.size() - 2));
      // Every [Interface] header returns to the same buffer and seen set, so a key repeated across
      // two such headers is still a duplicate.
      if (equalsFold(name, "Interface")) {
        in = section::interface;
      } else if (equalsFold(name, "Peer")) {
        in = section::peer;
        peers.push_back(std::make_unique<iniPeer>());
        peers.back()->line = n;
      } else {
        return base::Errorf("line %d: unknown section [%s]; there are [Interface] and [Peer]", n, name);
      }
      return {};
    }
    // The first "=" splits the line, so a value may itself contain "=".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return base::Errorf("line %d: not KEY = VALUE", n);
    const std::string_view key = trim(line.substr(0, eq));
    // The key is trimmed before this check so the message can name it.
    if (in == section::none) return base::Errorf("line %d: %q is outside a section", n, key);
    const field* f = findIni(key, in == section::peer);
    if (f == nullptr) {
      return base::Errorf("line %d: %q is not a key of %s", n, key, in == section::peer ? "[Peer]" : "[Interface]");
    }
    std::string_view value = line.substr(eq + 1);
    // A tag expression is taken whole: text between its tags is its own.
    if (f->type != kind::tag) value = value.substr(0, value.find('#'));
    value = trim(value);

    iniPeer* peer = in == section::peer ? peers.back().get() : nullptr;
    // AllowedIPs may repeat, and each line's prefixes are appended in order.
    if (f->type != kind::prefixes) {
      if (const int first = (peer != nullptr ? peer->seen : ifaceSeen).Add(*f, n)) {
        return base::Errorf("line %d: %s: given twice (first on line %d)", n, f->ini, first);
      }
    }
    crypto::SecretText& out = peer == nullptr ? iface : f->uapi == "public_key" ? peer->publicKey : peer->rest;
    // Wrapping adds the line and the INI key name; appendUapi's messages never include a key's
    // value.
    if (base::Error e = appendUapi(out, *f, value)) return base::Errorf("line %d: %s: %v", n, f->ini, e);
    return {};
  });
  if (err) return err;

  // A capacity guess of 256 bytes per peer.
  crypto::SecretText out(iface.size() + 256 * peers.size());
  out += iface.View();
  for (const auto& p : peers) {
    // Checked only once the text is read, because PublicKey may come last in its section; the
    // error names the section's header line. The interface is emitted first even if [Interface]
    // came after the peers.
    if (p->publicKey.empty()) return base::Errorf("line %d: [Peer] without PublicKey", p->line);
    out += p->publicKey.View();
    out += p->rest.View();
  }
  return out;
}

namespace {

// publicKey holds the base-64 form used both for sorting and printing; presharedKey stays empty
// when the reported key is omitted; seen catches repeated keys in this peer.
struct uapiPeer {
  std::string publicKey;  // base-64
  crypto::SecretText presharedKey;
  std::vector<std::string> allowed;
  std::string endpoint;
  std::string keepalive;
  std::vector<const field*> seen;
};

// The INI value of a protocol value, or why the INI form cannot carry it.
// Sets `omit` for values the INI form leaves out (a key of zeros, an
// interval of 0).
base::Error iniValue(crypto::SecretText& out, const field& f, std::string_view value, bool& omit) {
  switch (f.type) {
    case kind::key: {
      // Exactly 64 characters are required, and a non-empty CheckHex result counts as a failure.
      if (value.size() != 2 * keySize || base::CheckHex(value)) return base::Error::New("not a key of 64 hex digits");
      std::array<uint8_t, keySize> key{};
      base::DecodeCheckedHex(key, value);
      omit = f.uapi == "preshared_key" && std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
      std::array<char, keyB64Size> b64{};
      base::EncodeBase64(b64, key);
      out += std::string_view(b64.data(), b64.size());
      crypto::SecureZero(key.data(), key.size());
      crypto::SecureZero(b64.data(), b64.size());
      return {};
    }
    case kind::port:
    case kind::keepalive:
    case kind::mark:
    case kind::uint32: {
      // ListenPort and PersistentKeepalive are bounded by 65535; FwMark and H1..H4 by 32 bits.
      const base::ParsedUint n = base::ParseUint64(value, f.type == kind::mark || f.type == kind::uint32 ? maxU32 : 65535);
      if (n.fault != base::NumFault::None) return base::Errorf("%q is out of range", value);
      omit = f.type == kind::keepalive && n.value == 0;
      // FwMark is printed in hex, so 32 becomes "0x20", which appendUapi reads back as 32.
      out += f.type == kind::mark ? base::Sprintf("0x%x", n.value) : std::to_string(n.value);
      return {};
    }
    case kind::int64: {
      const base::ParsedInt n = base::ParseInt64(value);
      if (n.fault != base::NumFault::None) return base::Errorf("%q is out of range", value);
      out += std::to_string(n.value);
      return {};
    }
    case kind::tag: {
      // IniToUapi trims values, so blanks at either end could not come back; blanks inside, as in
      // "<c> <t>", are kept.
      if (trim(value) != value) return base::Error::New("blanks around the value would be lost");
      if (!value.empty()) {
        auto parsed = tavik::Parse(f.uapi, value);
        if (!parsed.ok()) return parsed.error();
      }
      out += value;
      return {};
    }
    case kind::endpoint:
      if (!base::AddrPort::Parse(value).ok()) return base::Errorf("%q is not ADDRESS:PORT", value);
      out += value;
      return {};
    case kind::prefixes:
      if (!base::Prefix::Parse(value).ok()) return base::Errorf("%q is not an address prefix", value);
      out += value;
      return {};
  }
  return {};
}

// An empty value is written as "Key =" without a trailing blank; IniToUapi trims either form to
// the same empty value.
void iniLine(crypto::SecretText& out, std::string_view key, std::string_view value) {
  out += key;
  out += value.empty() ? " =" : " = ";
  out += value;
  out += '\n';
}

}  // namespace

base::Result<crypto::SecretText> UapiToIni(std::string_view get) {
  crypto::SecretText iface;
  std::vector<const field*> ifaceSeen;
  std::vector<std::unique_ptr<uapiPeer>> peers;

  base::Error err = forEachLine(get, [&](int n, std::string_view line) -> base::Error {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return base::Errorf("line %d: not key=value", n);
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    // Peer lines belong to the most recent public_key; before the first one, lines are interface
    // lines.
    uapiPeer* peer = peers.empty() ? nullptr : peers.back().get();
    // State keys are skipped only inside a peer; at interface level, "protocol_version" is refused
    // as unknown.
    if (peer != nullptr && std::find(stateKeys.begin(), stateKeys.end(), key) != stateKeys.end()) return {};
    const field* f = findUapi(key);
    if (f == nullptr) return base::Errorf("line %d: %q is not a key the INI form carries", n, key);
    // public_key always opens a new peer; other peer keys need an open peer, and interface keys
    // are refused once any peer has opened.
    if (f->uapi == "public_key") {
      peers.push_back(std::make_unique<uapiPeer>());
      peer = peers.back().get();
    } else if (f->peer != (peer != nullptr)) {
      return base::Errorf("line %d: %s: out of place", n, key);
    }
    auto& seen = peer != nullptr ? peer->seen : ifaceSeen;
    if (f->type != kind::prefixes) {
      // Duplicates are checked per section; allowed_ip repeats freely.
      if (std::find(seen.begin(), seen.end(), f) != seen.end()) return base::Errorf("line %d: %s: given twice", n, key);
      seen.push_back(f);
    }
    crypto::SecretText text;
    bool omit = false;
    if (base::Error e = iniValue(text, *f, value, omit)) return base::Errorf("line %d: %s: %v", n, key, e);
    // Interface lines are written straight away, in the order reported.
    if (peer == nullptr) {
      iniLine(iface, f->ini, text.View());
    } else if (f->uapi == "public_key") {
      peer->publicKey = text.View();
    } else if (f->uapi == "preshared_key") {
      if (!omit) peer->presharedKey += text.View();
    } else if (f->type == kind::prefixes) {
      peer->allowed.emplace_back(text.View());
    } else if (f->type == kind::endpoint) {
      peer->endpoint = text.View();
    } else if (!omit) {
      peer->keepalive = text.View();
    }
    return {};
  });
  if (err) return err;

  // Sorting compares the base-64 strings, so the order depends only on the keys; the sort is
  // stable, so equal keys keep their report order.
  std::stable_sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) { return a->publicKey < b->publicKey; });
  crypto::SecretText out(64 + iface.size() + 256 * peers.size());
  // The header is always written, so an empty report gives "[Interface]\n".
  out += "[Interface]\n";
  out += iface.View();
  for (const auto& p : peers) {
    out += "\n[Peer]\n";
    iniLine(out, "PublicKey", p->publicKey);
    if (!p->presharedKey.empty()) iniLine(out, "PresharedKey", p->presharedKey.View());
    // All reported prefixes go on one AllowedIPs line joined by ", ", which IniToUapi splits back
    // into separate allowed_ip lines.
    if (!p->allowed.empty()) {
      std::string joined;
      for (const std::string& a : p->allowed) {
        if (!joined.empty()) joined += ", ";
        joined += a;
      }
      iniLine(out, "AllowedIPs", joined);
    }
    if (!p->endpoint.empty()) iniLine(out, "Endpoint", p->endpoint);
    if (!p->keepalive.empty()) iniLine(out, "PersistentKeepalive", p->keepalive);
  }
  return out;
}

}  // namespace orvane::engine
