// The handshake's key types and their text form.
//
// Keys are plain 32-byte values protected by their owners' locks; nothing here
// locks. Private and preshared keys wipe themselves when destroyed, so every
// copy of a secret is zeroed when it goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.h"

namespace orvane::device {

inline constexpr size_t NoisePublicKeySize = 32;
inline constexpr size_t NoisePrivateKeySize = 32;
inline constexpr size_t NoisePresharedKeySize = 32;

inline const base::Error errInvalidPublicKey = base::Error::New("invalid public key");

// True when every byte is zero; looks at every byte whatever their values.
[[nodiscard]] bool isZero(std::span<const uint8_t> b);
// Overwrites every byte with zero; used to wipe secrets.
void setZero(std::span<uint8_t> b);
// Decodes hexadecimal text (either case) into exactly `dst.size()` bytes.
// On any error `dst` is left unchanged.
[[nodiscard]] base::Error loadExactHex(std::span<uint8_t> dst, std::string_view src);

struct NoisePublicKey {
  std::array<uint8_t, NoisePublicKeySize> bytes{};

  [[nodiscard]] base::Error FromHex(std::string_view src) { return loadExactHex(bytes, src); }
  [[nodiscard]] bool Equals(const NoisePublicKey& other) const;
  [[nodiscard]] bool IsZero() const { return isZero(bytes); }
  // 64 lower-case hex digits.
  std::string ToHex() const;
  bool operator==(const NoisePublicKey&) const = default;
};

// A symmetric key mixed into the handshake; all zero when none is configured.
struct NoisePresharedKey {
  std::array<uint8_t, NoisePresharedKeySize> bytes{};

  NoisePresharedKey() = default;
  NoisePresharedKey(const NoisePresharedKey&) = default;
  NoisePresharedKey& operator=(const NoisePresharedKey&) = default;
  ~NoisePresharedKey() { setZero(bytes); }

  [[nodiscard]] base::Error FromHex(std::string_view src) { return loadExactHex(bytes, src); }
  std::string ToHex() const;
};

// An X25519 scalar, held clamped; all zero (unclamped) means no key is set.
struct NoisePrivateKey {
  std::array<uint8_t, NoisePrivateKeySize> bytes{};

  NoisePrivateKey() = default;
  NoisePrivateKey(const NoisePrivateKey&) = default;
  NoisePrivateKey& operator=(const NoisePrivateKey&) = default;
  ~NoisePrivateKey() { setZero(bytes); }

  void clamp();
  // Loads the key; a non-zero key is then clamped.
  [[nodiscard]] base::Error FromMaybeZeroHex(std::string_view src);
  [[nodiscard]] bool Equals(const NoisePrivateKey& other) const;
  [[nodiscard]] bool IsZero() const;
  std::string ToHex() const;

  NoisePublicKey publicKey() const;
  // X25519 of this key and `pk` into `out`. A result of all zeros (a
  // small-order `pk`) is still written, and `errInvalidPublicKey` returned.
  [[nodiscard]] base::Error sharedSecret(std::span<uint8_t, 32> out, const NoisePublicKey& pk) const;
};

// A fresh clamped key from the secure random source.
[[nodiscard]] base::Result<NoisePrivateKey> newPrivateKey();

}  // namespace orvane::device
