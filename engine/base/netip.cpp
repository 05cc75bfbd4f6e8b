/*
 * Parses, prints, orders and hashes IP addresses, prefixes and address-port pairs. An Addr holds 4
 * or 16 bytes plus an optional zone pointer into a process-wide interned set, so equal zone texts
 * share one pointer. Text goes through parse4 or parse6 into an Addr, which the Prefix and
 * AddrPort parsers build on, and String goes back through append4 or append6. Comparisons order by
 * length first, so every IPv4 value sorts before every IPv6 one. SplitHostPort only splits text
 * and never parses the host.
 */
#include "engine/base/netip.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_set>

#include "engine/base/endian.h"
#include "engine/base/hex.h"
#include "engine/base/mutex.h"

namespace orvane::base {
namespace {

// Zones are few (interface names and scope ids) and live as long as the
// process, so the set is never freed and pointers into it stay valid.
const std::string* internZone(std::string_view zone) {
  // An empty zone is stored as a null pointer, so no empty entry is ever interned.
  if (zone.empty()) {
    return nullptr;
  }
  static auto* mu = new Mutex();
  static auto* zones = new std::unordered_set<std::string>();
  MutexLock lock(mu);
  // emplace returns the existing element for a duplicate, so equal zone texts always yield the
  // same pointer, which Hash relies on; set nodes keep their address across rehashing.
  return &*zones->emplace(zone).first;
}

// The IPv4-mapped IPv6 prefix ::ffff:0:0/96; bytes 12 to 15 hold the IPv4 address.
constexpr std::array<uint8_t, 12> v4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Parses exactly "a.b.c.d"; returns the reason on failure.
const char* parse4(std::string_view s, uint8_t out[4]) {
  int field = 0;
  int val = 0;
  int digits = 0;
  for (char c : s) {
    if (isDigit(c)) {
      // A second digit after a field that is still zero is a leading zero: "0" is accepted, but
      // "01" and "00" are not.
      if (digits > 0 && val == 0) {
        return "IPv4 field has octet with leading zero";
      }
      val = val * 10 + (c - '0');
      if (val > 255) {
        return "IPv4 field has value >255";
      }
      digits++;
    } else if (c == '.') {
      if (digits == 0) {
        return "IPv4 field must have at least one digit";
      }
      // A fourth dot means a fifth field, as in 1.2.3.4.5; "1.2.3" fails below with field 2, and
      // "1.2.3." with no final digits.
      if (field == 3) {
        return "IPv4 address too long";
      }
      out[field++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return "unexpected character";
    }
  }
  if (field < 3) {
    return "IPv4 address too short";
  }
  if (digits == 0) {
    return "IPv4 field must have at least one digit";
  }
  out[3] = static_cast<uint8_t>(val);
  return nullptr;
}

// Parses RFC 4291 text without the zone; returns the reason on failure.
const char* parse6(std::string_view s, uint8_t ip[16]) {
  // Zeroing first lets a bare "::" return at once as the all-zero address.
  std::memset(ip, 0, 16);
  int ellipsis = -1;  // byte index where "::" stands
  int i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      return nullptr;
    }
  }
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    // Reads one field of up to four hex digits; a fifth digit is rejected before it is added, so
    // acc stays below 0x10000.
    while (off < s.size() && HexDigitValue(s[off]) >= 0) {
      if (off == 4) {
        return "IPv6 field has more than 4 hex digits";
      }
      acc = acc * 16 + static_cast<uint32_t>(HexDigitValue(s[off]));
      off++;
    }
    // A dot means the digits just read began a dotted IPv4 tail, so parse4 rereads them from the
    // start of that field.
    if (off < s.size() && s[off] == '.') {
      // Without an ellipsis the tail must start exactly at byte 12; with one, seven hex fields put
      // i at 14 and four bytes no longer fit.
      if (ellipsis < 0 && i != 12) {
        return "embedded IPv4 address must replace the final 2 fields of the address";
      }
      if (i + 4 > 16) {
        return "too many hex fields to fit an embedded IPv4 at the end of the address";
      }
      if (const char* err = parse4(s, ip + i)) {
        return err;
      }
      i += 4;
      s = {};
      break;
    }
    // No digits here: a stray colon, as in ":::", gets the missing-digit reason.
    if (off == 0) {
      return s.empty() || s[0] == ':' ? "each colon-separated field must have at least one digit"
                                      : "unexpected character";
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) {
      break;
    }
    if (s[0] != ':') {
      return "unexpected character, want colon";
    }
    if (s.size() == 1) {
      return "colon must be followed by more characters";
    }
    s.remove_prefix(1);
    // A second colon marks the ellipsis at the current byte index; for "2001:db8::1" that index is
    // 4.
    if (s[0] == ':') {
      if (ellipsis >= 0) {
        return "multiple :: in address";
      }
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) {
        break;
      }
    }
  }
  if (!s.empty()) {
    return "IPv6 address too long";
  }
  if (i < 16) {
    if (ellipsis < 0) {
      return "IPv6 address too short";
    }
    // Moves the bytes read after the ellipsis to the end and zeros the gap: for "2001:db8::1", i
    // is 6 and n is 10, the two bytes at index 4 move to 14, and bytes 4 to 13 become zero.
    int n = 16 - i;
    std::memmove(ip + ellipsis + n, ip + ellipsis, static_cast<size_t>(i - ellipsis));
    std::memset(ip + ellipsis, 0, static_cast<size_t>(n));
  } else if (ellipsis >= 0) {
    return "the :: must expand to at least one field of zeros";
  }
  return nullptr;
}

void append4(std::string& out, const uint8_t* b) {
  char buf[16];
  for (int k = 0; k < 4; k++) {
    if (k > 0) {
      out += '.';
    }
    auto r = std::to_chars(buf, buf + sizeof buf, b[k]);
    out.append(buf, r.ptr);
  }
}

void append6(std::string& out, const uint8_t* b) {
  uint16_t groups[8];
  for (int k = 0; k < 8; k++) groups[k] = LoadBigEndian16(b + 2 * k);
  // The longest run of two or more zero groups becomes "::", the first one
  // on a tie.
  int bestStart = -1;
  // Starting at 1 means a single zero group is never compressed and prints as "0".
  int bestLen = 1;
  for (int k = 0; k < 8;) {
    if (groups[k] != 0) {
      k++;
      continue;
    }
    int start = k;
    while (k < 8 && groups[k] == 0) {
      k++;
    }
    // Strictly greater keeps the earlier run on a tie: 2001:db8:0:0:1:0:0:1 prints as
    // 2001:db8::1:0:0:1.
    if (k - start > bestLen) {
      bestStart = start;
      bestLen = k - start;
    }
  }
  char buf[8];
  for (int k = 0; k < 8; k++) {
    if (k == bestStart) {
      out += "::";
      k += bestLen - 1;
      continue;
    }
    // No colon right after "::"; with no run, bestStart + bestLen is 0, which k never equals here.
    if (k > 0 && k != bestStart + bestLen) {
      out += ':';
    }
    auto r = std::to_chars(buf, buf + sizeof buf, groups[k], 16);
    out.append(buf, r.ptr);
  }
}

// FNV-1a; addresses are short and this keeps hashes stable across runs.
size_t hashBytes(size_t h, const void* data, size_t n) {
  auto* p = static_cast<const uint8_t*>(data);
  for (size_t k = 0; k < n; k++) {
    // Each byte is XORed in and then multiplied by the 64-bit FNV prime.
    h = (h ^ p[k]) * 0x100000001b3ULL;
  }
  return h;
}

constexpr size_t hashSeed = 0xcbf29ce484222325ULL;

}  // namespace

Addr Addr::From4(const std::array<uint8_t, 4>& b) {
  Addr a;
  std::copy(b.begin(), b.end(), a.ip.begin());
  a.len = 4;
  return a;
}

Addr Addr::From16(const std::array<uint8_t, 16>& b) {
  Addr a;
  a.ip = b;
  a.len = 16;
  return a;
}

// Only 4 or 16 bytes make an address; any other length gives nullopt.
std::optional<Addr> Addr::FromSlice(std::span<const uint8_t> b) {
  if (b.size() != 4 && b.size() != 16) {
    return std::nullopt;
  }
  Addr a;
  std::copy(b.begin(), b.end(), a.ip.begin());
  a.len = static_cast<uint8_t>(b.size());
  return a;
}

Result<Addr> Addr::Parse(std::string_view text) {
  std::string_view s = text;
  // Whichever of '.', ':' or '%' comes first picks the case: a dot means IPv4, a colon IPv6, and a
  // '%' first is rejected; text with none of them keeps the default reason.
  size_t first = s.find_first_of(".:%");
  Addr a;
  const char* err = "unable to parse IP";
  if (first != std::string_view::npos && s[first] == '.') {
    err = parse4(s, a.ip.data());
    a.len = 4;
  } else if (first != std::string_view::npos && s[first] == ':') {
    std::string_view zone;
    size_t pct = s.find('%');
    if (pct != std::string_view::npos) {
      zone = s.substr(pct + 1);
      s = s.substr(0, pct);
    }
    // A trailing '%' with nothing after it is an error, not an address without a zone.
    if (pct != std::string_view::npos && zone.empty()) {
      err = "zone must be a non-empty string";
    } else {
      err = parse6(s, a.ip.data());
      a.len = 16;
      a.zone = err == nullptr ? internZone(zone) : nullptr;
    }
  } else if (first != std::string_view::npos) {
    err = "missing IPv6 address";
  }
  if (err != nullptr) {
    return Errorf("ParseAddr(%q): %s", text, err);
  }
  return a;
}

bool Addr::Is4In6() const {
  // True only for 16-byte addresses that begin with the mapped prefix; a 4-byte address is never
  // 4-in-6.
  return len == 16 && std::equal(v4InV6Prefix.begin(), v4InV6Prefix.end(), ip.begin());
}

Addr Addr::Unmap() const {
  if (!Is4In6()) {
    return *this;
  }
  return From4({ip[12], ip[13], ip[14], ip[15]});
}

std::array<uint8_t, 4> Addr::As4() const {
  const uint8_t* p = len == 16 ? ip.data() + 12 : ip.data();
  return {p[0], p[1], p[2], p[3]};
}

std::array<uint8_t, 16> Addr::As16() const {
  if (len == 16) {
    return ip;
  }
  std::array<uint8_t, 16> out{};
  std::copy(v4InV6Prefix.begin(), v4InV6Prefix.end(), out.begin());
  std::copy(ip.begin(), ip.begin() + 4, out.begin() + 12);
  return out;
}

std::string_view Addr::Zone() const { return zone == nullptr ? std::string_view() : std::string_view(*zone); }

Addr Addr::WithZone(std::string_view z) const {
  // Zones belong only to 16-byte addresses, so IPv4 comes back unchanged; an empty z clears the
  // zone.
  if (len != 16) {
    return *this;
  }
  Addr a = *this;
  a.zone = internZone(z);
  return a;
}

std::string Addr::String() const {
  std::string out;
  switch (len) {
    case 4:
      append4(out, ip.data());
      break;
    case 16:
      // RFC 5952 writes IPv4-mapped addresses with a dotted tail.
      if (Is4In6()) {
        out = "::ffff:";
        append4(out, ip.data() + 12);
      } else {
        append6(out, ip.data());
      }
      if (zone != nullptr) {
        out += '%';
        out += *zone;
      }
      break;
    default:
      out = "invalid IP";
  }
  return out;
}

std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
  // Length, then bytes, then zone text.
  if (auto c = a.len <=> b.len; c != 0) {
    return c;
  }
  if (auto c = a.ip <=> b.ip; c != 0) {
    return c;
  }
  return a.Zone().compare(b.Zone()) <=> 0;
}

size_t Addr::Hash() const noexcept {
  // Hashes the length, then only the first len bytes, then the zone pointer; interning makes equal
  // zone texts share one pointer, so equal addresses hash alike.
  size_t h = hashBytes(hashSeed, &len, 1);
  h = hashBytes(h, ip.data(), len);
  // Interned zones hash by identity.
  return hashBytes(h, &zone, sizeof zone);
}

Prefix::Prefix(const base::Addr& a, int b) {
  // A bad address or a bit count outside 0 to the bit length assigns nothing; otherwise the zone
  // is dropped and the address is stored unmasked.
  if (a.IsValid() && b >= 0 && b <= a.BitLen()) {
    addr = a.WithZone({});
    bits = b;
  }
}

Result<Prefix> Prefix::Parse(std::string_view s) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) {
    return Errorf("ParsePrefix(%q): no '/'", s);
  }
  Result<base::Addr> a = base::Addr::Parse(s.substr(0, slash));
  if (!a.ok()) {
    return Errorf("ParsePrefix(%q): %w", s, a.error());
  }
  if (!a.value().Zone().empty()) {
    return Errorf("ParsePrefix(%q): IPv6 zones cannot be present in a prefix", s);
  }
  std::string_view digits = s.substr(slash + 1);
  int b = -1;
  // One to three digits with no leading zero: "0" passes, "032" and "+8" do not, and from_chars
  // cannot overflow; malformed text leaves b at -1, which the range check rejects.
  bool wellFormed = !digits.empty() && digits.size() <= 3 &&
                    std::all_of(digits.begin(), digits.end(), isDigit) &&
                    (digits.size() == 1 || digits[0] != '0');
  if (wellFormed) {
    std::from_chars(digits.data(), digits.data() + digits.size(), b);
  }
  if (b < 0 || b > a.value().BitLen()) {
    return Errorf("ParsePrefix(%q): bad bits after slash: %q", s, digits);
  }
  return Prefix(a.value(), b);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) {
    return *this;
  }
  std::array<uint8_t, 16> b{};
  std::span<const uint8_t> src = addr.AsSlice();
  std::copy(src.begin(), src.end(), b.begin());
  for (int k = 0; k < static_cast<int>(src.size()); k++) {
    // Bits kept in byte k: for 20 bits, bytes 0 and 1 keep 8, byte 2 keeps 4, and later bytes keep
    // 0.
    int keep = std::clamp(bits - 8 * k, 0, 8);
    // 0xff00 >> keep, cut to a byte, has keep high one-bits: 0 gives 0x00, 4 gives 0xf0, 8 gives
    // 0xff.
    b[k] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  base::Addr masked = *base::Addr::FromSlice(std::span<const uint8_t>(b.data(), src.size()));
  return Prefix(masked, bits);
}

bool Prefix::Contains(const base::Addr& a) const {
  if (!IsValid() || a.BitLen() != addr.BitLen() || !a.Zone().empty()) {
    return false;
  }
  std::span<const uint8_t> x = a.AsSlice();
  std::span<const uint8_t> y = addr.AsSlice();
  // Compares whole bytes, then the high bits of the next byte: 20 bits gives two full bytes and
  // the mask 0xf0 on the third.
  int full = bits / 8;
  if (!std::equal(x.begin(), x.begin() + full, y.begin())) {
    return false;
  }
  int rest = bits % 8;
  if (rest == 0) {
    return true;
  }
  auto mask = static_cast<uint8_t>(0xff00 >> rest);
  return ((x[full] ^ y[full]) & mask) == 0;
}

std::string Prefix::String() const {
  if (!IsValid()) {
    return "invalid Prefix";
  }
  return addr.String() + "/" + std::to_string(bits);
}

std::strong_ordering operator<=>(const Prefix& a, const Prefix& b) {
  if (auto c = a.addr.BitLen() <=> b.addr.BitLen(); c != 0) {
    return c;
  }
  if (auto c = a.bits <=> b.bits; c != 0) {
    return c;
  }
  return a.addr <=> b.addr;
}

size_t Prefix::Hash() const noexcept {
  size_t h = addr.Hash();
  return hashBytes(h, &bits, sizeof bits);
}

Result<AddrPort> AddrPort::Parse(std::string_view s) {
  std::string_view host;
  std::string_view portText;
  // The bracketed form "[host]:port" must have the colon right after ']', and the host may carry a
  // zone.
  bool bracketed = !s.empty() && s[0] == '[';
  if (bracketed) {
    size_t close = s.find(']');
    if (close == std::string_view::npos) {
      return Errorf("ParseAddrPort(%q): missing ']'", s);
    }
    if (close + 1 >= s.size() || s[close + 1] != ':') {
      return Errorf("ParseAddrPort(%q): missing port", s);
    }
    host = s.substr(1, close - 1);
    portText = s.substr(close + 2);
  } else {
    // Without brackets the last colon splits off the port; any colon left in the host means
    // unbracketed IPv6, which is rejected.
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) {
      return Errorf("ParseAddrPort(%q): missing port", s);
    }
    host = s.substr(0, colon);
    portText = s.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return Errorf("ParseAddrPort(%q): IPv6 address must be in square brackets", s);
    }
  }
  uint32_t port = 0;
  // At most five digits keeps the value well within uint32_t before the 65535 check; an empty port
  // or a sign is invalid.
  bool portOK = !portText.empty() && portText.size() <= 5 &&
                std::all_of(portText.begin(), portText.end(), isDigit);
  if (portOK) {
    std::from_chars(portText.data(), portText.data() + portText.size(), port);
  }
  if (!portOK || port > 65535) {
    return Errorf("ParseAddrPort(%q): invalid port %q", s, portText);
  }
  Result<base::Addr> a = base::Addr::Parse(host);
  if (!a.ok()) {
    return Errorf("ParseAddrPort(%q): %w", s, a.error());
  }
  if (a.value().Is4() && bracketed) {
    return Errorf("ParseAddrPort(%q): square brackets can only be used with IPv6 addresses", s);
  }
  return AddrPort(a.value(), static_cast<uint16_t>(port));
}

std::string AddrPort::String() const {
  if (!IsValid()) {
    return "invalid AddrPort";
  }
  std::string out;
  if (addr.Is6()) {
    out = "[" + addr.String() + "]";
  } else {
    out = addr.String();
  }
  return out + ":" + std::to_string(port);
}

std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
  if (auto c = a.addr <=> b.addr; c != 0) {
    return c;
  }
  return a.port <=> b.port;
}

size_t AddrPort::Hash() const noexcept {
  size_t h = addr.Hash();
  return hashBytes(h, &port, sizeof port);
}

Result<HostPort> SplitHostPort(std::string_view s) {
  // Splits text only: the host may be a name or empty, and the port may be empty or not a number.
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) {
      return Errorf("address %s: missing ']' in address", s);
    }
    if (close + 1 == s.size() || s[close + 1] != ':') {
      return Errorf("address %s: missing port in address", s);
    }
    const std::string_view host = s.substr(1, close - 1);
    const std::string_view port = s.substr(close + 2);
    // Inside brackets the host may hold colons but the port may not, and no further brackets are
    // allowed.
    if (host.find_first_of("[]") != std::string_view::npos ||
        port.find_first_of("[]:") != std::string_view::npos) {
      return Errorf("address %s: unexpected bracket or colon in address", s);
    }
    return HostPort{std::string(host), std::string(port)};
  }
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    return Errorf("address %s: missing port in address", s);
  }
  const std::string_view host = s.substr(0, colon);
  if (host.find(':') != std::string_view::npos) {
    return Errorf("address %s: too many colons in address", s);
  }
  if (s.find_first_of("[]") != std::string_view::npos) {
    return Errorf("address %s: unexpected bracket in address", s);
  }
  return HostPort{std::string(host), std::string(s.substr(colon + 1))};
}

}  // namespace orvane::base
