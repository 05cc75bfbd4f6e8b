#include "engine/device/noise_types.h"

#include <string>
#include <utility>

#include "engine/crypto/crypto.h"

namespace orvane::device {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Error invalidByte(char c) {
  static constexpr char digits[] = "0123456789ABCDEF";
  auto u = static_cast<unsigned char>(c);
  std::string text = "encoding/hex: invalid byte: U+00";
  text += digits[u >> 4];
  text += digits[u & 0xf];
  if (u >= 0x20 && u < 0x7f) text += std::string(" '") + c + "'";
  return base::Error::New(std::move(text));
}

std::string toHex(std::span<const uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(b.size() * 2, '\0');
  for (size_t i = 0; i < b.size(); i++) {
    s[2 * i] = digits[b[i] >> 4];
    s[2 * i + 1] = digits[b[i] & 0xf];
  }
  return s;
}

}  // namespace

bool isZero(std::span<const uint8_t> b) {
  uint8_t acc = 0;
  for (uint8_t x : b) acc |= x;
  return acc == 0;
}

void setZero(std::span<uint8_t> b) { crypto::SecureZero(b); }

base::Error loadExactHex(std::span<uint8_t> dst, std::string_view src) {
  for (char c : src) {
    if (hexValue(c) < 0) return invalidByte(c);
  }
  if (src.size() % 2 != 0) return base::Error::New("encoding/hex: odd length hex string");
  if (src.size() / 2 != dst.size()) return base::Error::New("hex string does not fit the slice");
  for (size_t i = 0; i < dst.size(); i++) {
    dst[i] = static_cast<uint8_t>(hexValue(src[2 * i]) << 4 | hexValue(src[2 * i + 1]));
  }
  return {};
}

bool NoisePublicKey::Equals(const NoisePublicKey& other) const {
  return crypto::ConstantTimeEqual(bytes, other.bytes);
}

std::string NoisePublicKey::ToHex() const { return toHex(bytes); }
std::string NoisePresharedKey::ToHex() const { return toHex(bytes); }
std::string NoisePrivateKey::ToHex() const { return toHex(bytes); }

void NoisePrivateKey::clamp() {
  bytes[0] &= 248;
  bytes[31] = (bytes[31] & 127) | 64;
}

base::Error NoisePrivateKey::FromMaybeZeroHex(std::string_view src) {
  if (auto err = loadExactHex(bytes, src)) return err;
  if (!isZero(bytes)) clamp();
  return {};
}

bool NoisePrivateKey::Equals(const NoisePrivateKey& other) const {
  return crypto::ConstantTimeEqual(bytes, other.bytes);
}

bool NoisePrivateKey::IsZero() const { return Equals(NoisePrivateKey{}); }

NoisePublicKey NoisePrivateKey::publicKey() const {
  NoisePublicKey pk;
  crypto::X25519Base(pk.bytes, bytes);
  return pk;
}

base::Error NoisePrivateKey::sharedSecret(std::span<uint8_t, 32> out, const NoisePublicKey& pk) const {
  if (!crypto::X25519(out, bytes, pk.bytes)) return errInvalidPublicKey;
  return {};
}

base::Result<NoisePrivateKey> newPrivateKey() {
  NoisePrivateKey sk;
  if (!crypto::RandomBytes(sk.bytes)) return base::Error::New("secure random source failed");
  sk.clamp();
  return sk;
}

}  // namespace orvane::device
