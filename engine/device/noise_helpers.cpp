/*
 * Derives the handshake's fixed starting chain key and hash. On top of HMAC-BLAKE2s it builds a
 * key derivation with one to three outputs, plus the hash-mixing and key-mixing steps.
 */
#include "engine/device/noise_helpers.h"

#include <string_view>

#include "engine/crypto/crypto.h"

namespace orvane::device {
namespace {

ByteView text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Single-byte counters appended while expanding each KDF output.
const uint8_t one[] = {0x01};
const uint8_t two[] = {0x02};
const uint8_t three[] = {0x03};

}  // namespace

const Bytes32& InitialChainKey() {
  // Computed once on first use and then cached; the chain key is the BLAKE2s-256 hash of the
  // protocol name.
  static const Bytes32 ck = [] {
    Bytes32 out;
    const ByteView parts[] = {text("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")};
    crypto::Blake2s256(out, parts);
    return out;
  }();
  return ck;
}

const Bytes32& InitialHash() {
  static const Bytes32 h = [] {
    Bytes32 out;
    // The initial hash mixes a fixed identifier string into the initial chain key.
    mixHash(out, InitialChainKey(), text("WireGuard v1 zx2c4 Jason@zx2c4.com"));
    return out;
  }();
  return h;
}

void HMAC1(Bytes32& out, ByteView key, ByteView in0) {
  const ByteView parts[] = {in0};
  crypto::HmacBlake2s(out, key, parts);
}

void HMAC2(Bytes32& out, ByteView key, ByteView in0, ByteView in1) {
  const ByteView parts[] = {in0, in1};
  crypto::HmacBlake2s(out, key, parts);
}

void KDF1(Bytes32& t0, ByteView key, ByteView input) {
  Bytes32 prk;
  HMAC1(prk, key, input);
  HMAC1(t0, prk, one);
  crypto::SecureZero(prk);
}

void KDF2(Bytes32& t0, Bytes32& t1, ByteView key, ByteView input) {
  Bytes32 prk;
  HMAC1(prk, key, input);
  HMAC1(t0, prk, one);
  HMAC2(t1, prk, t0, two);
  crypto::SecureZero(prk);
}

// Extract then expand: prk = HMAC(key, input) and t0 = HMAC(prk, 1). Each later output is
// HMAC(prk, previous output followed by its counter byte), and prk is wiped before returning.
void KDF3(Bytes32& t0, Bytes32& t1, Bytes32& t2, ByteView key, ByteView input) {
  Bytes32 prk;
  HMAC1(prk, key, input);
  HMAC1(t0, prk, one);
  HMAC2(t1, prk, t0, two);
  HMAC2(t2, prk, t1, three);
  crypto::SecureZero(prk);
}

void mixHash(Bytes32& out, const Bytes32& h, ByteView data) {
  const ByteView parts[] = {h, data};
  crypto::Blake2s256(out, parts);
}

void mixKey(Bytes32& out, const Bytes32& c, ByteView data) { KDF1(out, c, data); }

}  // namespace orvane::device
