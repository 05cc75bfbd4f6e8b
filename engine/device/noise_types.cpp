/*
 * Byte helpers and the Noise key types' methods: a zero test over all bytes, a wipe through the
 * crypto library, exact-length hex loading, constant-time key comparison, hex output, X25519
 * clamping, public-key and shared-secret derivation, and random key generation.
 */
#include "engine/device/noise_types.h"

#include <string>

#include "engine/base/hex.h"
#include "engine/crypto/crypto.h"

namespace orvane::device {

bool isZero(std::span<const uint8_t> b) {
  // ORs every byte and decides only at the end, so the loop reads the whole span whatever its
  // contents; an empty span counts as zero.
  uint8_t acc = 0;
  for (uint8_t x : b) acc |= x;
  return acc == 0;
}

void setZero(std::span<uint8_t> b) { crypto::SecureZero(b); }

base::Error loadExactHex(std::span<uint8_t> dst, std::string_view src) {
  if (const base::HexFault f = base::CheckHex(src)) return f.ToError();
  // Checked after the hex is known to be valid: 64 hex characters fill a 32-byte key, while 62 or
  // 66 are refused.
  if (src.size() / 2 != dst.size()) return base::Error::New("hex string does not fit the slice");
  base::DecodeCheckedHex(dst, src);
  return {};
}

bool NoisePublicKey::Equals(const NoisePublicKey& other) const {
  return crypto::ConstantTimeEqual(bytes, other.bytes);
}

std::string NoisePublicKey::ToHex() const { return base::EncodeHex(bytes); }
std::string NoisePresharedKey::ToHex() const { return base::EncodeHex(bytes); }
std::string NoisePrivateKey::ToHex() const { return base::EncodeHex(bytes); }

void NoisePrivateKey::clamp() {
  // X25519 clamping: clears the low three bits of the first byte, clears the top bit of the last
  // byte and sets its bit 6.
  bytes[0] &= 248;
  bytes[31] = (bytes[31] & 127) | 64;
}

base::Error NoisePrivateKey::FromMaybeZeroHex(std::string_view src) {
  if (auto err = loadExactHex(bytes, src)) return err;
  // An all-zero key is stored unclamped, since clamping would set bit 6 and IsZero would then be
  // false.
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
