// IP address, prefix and address-with-port values.
//
// Addr is an IPv4 (4 bytes) or IPv6 (16 bytes) address, the latter with an
// optional zone ("fe80::1%eth0"); the default value is the invalid address.
// Prefix is an Addr plus a length in bits; AddrPort is an Addr plus a UDP port.
// All three are small, trivially copyable values, ordered and hashable, safe
// to share between threads. Zone names are interned for the life of the
// process, so copying an Addr never allocates; only parsing a zone does.
//
// Parsing is strict and platform-independent: dotted-quad IPv4 without
// leading zeros, RFC 4291 IPv6 text (with an embedded IPv4 tail and a zone).
// Malformed text is a returned error, never an abort. Text output uses the
// usual forms, IPv6 compressed as RFC 5952 says.

#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.h"

namespace orvane::base {

class Addr {
 public:
  // The invalid address: not IPv4, not IPv6, BitLen() 0.
  constexpr Addr() = default;

  [[nodiscard]] static Addr From4(const std::array<uint8_t, 4>& b);
  [[nodiscard]] static Addr From16(const std::array<uint8_t, 16>& b);
  // 4 bytes give IPv4, 16 bytes IPv6; any other length gives nothing.
  [[nodiscard]] static std::optional<Addr> FromSlice(std::span<const uint8_t> b);

  // "1.2.3.4", "::1", "fe80::1%eth0".
  [[nodiscard]] static Result<Addr> Parse(std::string_view s);

  [[nodiscard]] bool IsValid() const { return len != 0; }
  [[nodiscard]] bool Is4() const { return len == 4; }
  [[nodiscard]] bool Is6() const { return len == 16; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  [[nodiscard]] bool Is4In6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address (dropping any zone);
  // any other address unchanged.
  [[nodiscard]] Addr Unmap() const;
  // 32, 128, or 0 for the invalid address.
  [[nodiscard]] int BitLen() const { return len * 8; }

  // The 4 or 16 address bytes in network order (empty when invalid). The
  // span points into this object, so it is not offered on temporaries.
  [[nodiscard]] std::span<const uint8_t> AsSlice() const& { return {ip.data(), len}; }
  std::span<const uint8_t> AsSlice() const&& = delete;
  // Precondition: Is4() or Is4In6().
  [[nodiscard]] std::array<uint8_t, 4> As4() const;
  // IPv6 bytes; an IPv4 address comes back IPv4-mapped. Precondition: IsValid().
  [[nodiscard]] std::array<uint8_t, 16> As16() const;

  // Empty when there is none (always for IPv4).
  [[nodiscard]] std::string_view Zone() const;
  // IPv6 only; an IPv4 address is returned unchanged.
  [[nodiscard]] Addr WithZone(std::string_view zone) const;

  // "1.2.3.4", "2001:db8::1", "::ffff:1.2.3.4", "fe80::1%eth0", "invalid IP".
  [[nodiscard]] std::string String() const;

  // Invalid < IPv4 < IPv6; then by bytes; then by zone text.
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);
  friend bool operator==(const Addr& a, const Addr& b) {
    return a.len == b.len && a.zone == b.zone && a.ip == b.ip;
  }

  [[nodiscard]] size_t Hash() const noexcept;

 private:
  std::array<uint8_t, 16> ip{};
  uint8_t len = 0;
  // Interned, so equal zones are equal pointers; null means no zone.
  const std::string* zone = nullptr;
};

class Prefix {
 public:
  // The invalid prefix.
  constexpr Prefix() = default;
  // Invalid unless `addr` is valid and 0 <= bits <= addr.BitLen(). A zone is
  // dropped. The address is kept as given; see Masked.
  Prefix(const base::Addr& addr, int bits);

  // "10.0.0.0/8", "2001:db8::/32". Host bits may be set ("10.1.2.3/8");
  // zones are refused.
  [[nodiscard]] static Result<Prefix> Parse(std::string_view s);

  [[nodiscard]] bool IsValid() const { return bits >= 0; }
  [[nodiscard]] const base::Addr& Addr() const { return addr; }
  // -1 for the invalid prefix.
  [[nodiscard]] int Bits() const { return bits; }
  // The same prefix with every bit after the first Bits() cleared.
  [[nodiscard]] Prefix Masked() const;
  // False for an address of the other family (IPv4-mapped IPv6 included) and
  // for an address with a zone.
  [[nodiscard]] bool Contains(const base::Addr& a) const;

  // "10.0.0.0/8"; "invalid Prefix" when invalid.
  [[nodiscard]] std::string String() const;

  friend std::strong_ordering operator<=>(const Prefix& a, const Prefix& b);
  friend bool operator==(const Prefix& a, const Prefix& b) = default;

  [[nodiscard]] size_t Hash() const noexcept;

 private:
  base::Addr addr;
  int bits = -1;
};

class AddrPort {
 public:
  constexpr AddrPort() = default;
  AddrPort(const base::Addr& addr, uint16_t port) : addr(addr), port(port) {}

  // "1.2.3.4:51820", "[::1]:51820", "[fe80::1%eth0]:51820".
  [[nodiscard]] static Result<AddrPort> Parse(std::string_view s);

  [[nodiscard]] bool IsValid() const { return addr.IsValid(); }
  [[nodiscard]] const base::Addr& Addr() const { return addr; }
  [[nodiscard]] uint16_t Port() const { return port; }

  // IPv6 in square brackets; "invalid AddrPort" when invalid.
  [[nodiscard]] std::string String() const;

  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b);
  friend bool operator==(const AddrPort& a, const AddrPort& b) = default;

  [[nodiscard]] size_t Hash() const noexcept;

 private:
  base::Addr addr;
  uint16_t port = 0;
};

// Text "host:port" split at the last ":"; "[v6]:port" gives the address
// without its brackets. An error for text without a port or with an
// unbracketed IPv6 address; neither part is checked further.
struct HostPort {
  std::string host;
  std::string port;
};
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view s);

}  // namespace orvane::base

template <>
struct std::hash<orvane::base::Addr> {
  size_t operator()(const orvane::base::Addr& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<orvane::base::Prefix> {
  size_t operator()(const orvane::base::Prefix& p) const noexcept { return p.Hash(); }
};
template <>
struct std::hash<orvane::base::AddrPort> {
  size_t operator()(const orvane::base::AddrPort& a) const noexcept { return a.Hash(); }
};
