/*
 * Computes and checks the two trailing MACs of handshake messages and the cookies behind MAC2.
 * Both sides derive a MAC1 key and a cookie encryption key by hashing a label with a static public
 * key. MAC1 is a keyed BLAKE2s-128 over everything before the 32 MAC bytes; MAC2 is keyed with a
 * cookie over everything before its own 16. The checker makes each cookie as a MAC of the source
 * address under its random secret and seals it to the message's MAC1, and the generator opens such
 * a reply against the MAC1 it last sent.
 */
#include "engine/device/cookie.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>

#include "engine/base/fatal.h"
#include "engine/crypto/crypto.h"

namespace orvane::device {
namespace {

constexpr std::string_view labelMAC1 = "mac1----";
constexpr std::string_view labelCookie = "cookie--";
// MAC1 then MAC2 end every handshake message.
constexpr size_t macsSize = 32;

crypto::ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// BLAKE2s-256 over the label followed by the key bytes; each Init calls it twice with different
// labels.
void deriveKey(std::array<uint8_t, 32>& out, std::string_view label, const NoisePublicKey& pk) {
  const crypto::ByteView parts[] = {asBytes(label), pk.bytes};
  crypto::Blake2s256(out, parts);
}

void mac(crypto::Out16 out, crypto::ByteView key, crypto::ByteView covered) {
  const crypto::ByteView parts[] = {covered};
  crypto::Blake2s128(out, key, parts);
}

// The zero instant means "never set".
bool olderThanRefresh(base::Duration set, base::Duration now) {
  // A value set at 10 s is still fresh at 130 s and stale at 131 s, since the test is strictly
  // greater.
  return set == base::Duration::zero() || now - set > CookieRefreshTime;
}

base::Error errRandom() { return base::Error::New("secure random source failed"); }

}  // namespace

CookieChecker::CookieChecker(const base::Clock& clock) : CookieChecker(clock, crypto::RandomBytes) {}

CookieChecker::CookieChecker(const base::Clock& clock, CookieRandomSource random)
    : clock_(clock), random_(std::move(random)) {}

CookieChecker::~CookieChecker() {
  base::WriteLock l(mu_);
  crypto::SecureZero(mac1_.key);
  crypto::SecureZero(mac2_.secret);
  crypto::SecureZero(mac2_.encryptionKey);
}

void CookieChecker::Init(const NoisePublicKey& pk) {
  base::WriteLock l(mu_);
  deriveKey(mac1_.key, labelMAC1, pk);
  deriveKey(mac2_.encryptionKey, labelCookie, pk);
  mac2_.secretSet = base::Duration::zero();
}

bool CookieChecker::secretExpired(base::Duration now) const { return olderThanRefresh(mac2_.secretSet, now); }

bool CookieChecker::CheckMAC1(std::span<const uint8_t> msg) const {
  if (msg.size() < macsSize) {
    return false;
  }
  const size_t n = msg.size();
  std::array<uint8_t, 16> want{};
  {
    base::ReadLock l(mu_);
    // MAC1 covers all but the last 32 bytes and sits in the first 16 of them.
    mac(want, mac1_.key, msg.first(n - 32));
  }
  return crypto::ConstantTimeEqual(want, msg.subspan(n - 32, 16));
}

bool CookieChecker::CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const {
  if (msg.size() < macsSize) {
    return false;
  }
  const size_t n = msg.size();
  std::array<uint8_t, 16> cookie{};
  {
    base::ReadLock l(mu_);
    if (secretExpired(clock_.Now())) {
      return false;
    }
    // The expected cookie is recomputed from the current secret and the source address, so a
    // cookie issued under an earlier secret fails.
    mac(cookie, mac2_.secret, src);
  }
  std::array<uint8_t, 16> want{};
  // MAC2 covers everything up to its own field, MAC1 included.
  mac(want, cookie, msg.first(n - 16));
  crypto::SecureZero(cookie);
  return crypto::ConstantTimeEqual(want, msg.subspan(n - 16, 16));
}

base::Result<MessageCookieReply> CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t recv,
                                                            std::span<const uint8_t> src, uint32_t type) {
  if (msg.size() < macsSize) {
    return base::Error::New("message too short for a cookie reply");
  }
  const size_t n = msg.size();

  bool expired = false;
  {
    base::ReadLock l(mu_);
    // Checked under the read lock first so the common case does not block concurrent checks.
    expired = secretExpired(clock_.Now());
  }
  if (expired) {
    base::WriteLock l(mu_);
    // Another worker may have refreshed it while we queued for the lock.
    if (secretExpired(clock_.Now())) {
      std::array<uint8_t, 32> secret{};
      if (!random_(secret)) {
        crypto::SecureZero(secret);
        return errRandom();
      }
      // A failed draw returns before this, leaving the secret expired so the next reply tries
      // again.
      mac2_.secret = secret;
      crypto::SecureZero(secret);
      mac2_.secretSet = clock_.Now();
    }
  }

  base::ReadLock l(mu_);
  std::array<uint8_t, 16> cookie{};
  mac(cookie, mac2_.secret, src);
  MessageCookieReply reply;
  reply.Type = type;
  reply.Receiver = recv;
  if (!random_(reply.Nonce)) {
    crypto::SecureZero(cookie);
    return errRandom();
  }
  // Seals the cookie with the message's MAC1 as additional data, so the generator accepts the
  // reply only against the MAC1 it sent.
  crypto::XChaCha20Poly1305Seal(reply.Cookie, mac2_.encryptionKey, reply.Nonce, cookie, msg.subspan(n - 32, 16));
  crypto::SecureZero(cookie);
  return reply;
}

CookieGenerator::CookieGenerator(const base::Clock& clock) : clock_(clock) {}

CookieGenerator::~CookieGenerator() {
  base::WriteLock l(mu_);
  crypto::SecureZero(mac1_.key);
  crypto::SecureZero(mac2_.cookie);
  crypto::SecureZero(mac2_.lastMAC1);
  crypto::SecureZero(mac2_.encryptionKey);
}

void CookieGenerator::Init(const NoisePublicKey& pk) {
  base::WriteLock l(mu_);
  deriveKey(mac1_.key, labelMAC1, pk);
  deriveKey(mac2_.encryptionKey, labelCookie, pk);
  mac2_.cookieSet = base::Duration::zero();
  crypto::SecureZero(mac2_.cookie);
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  if (msg.size() < macsSize) {
    base::Fatal("AddMacs: message has no MAC fields");
  }
  const size_t n = msg.size();
  base::WriteLock l(mu_);
  // MAC1 is written into the message and then copied, since ConsumeReply needs the exact MAC1 that
  // went out.
  const crypto::Out16 mac1 = msg.subspan(n - 32).first<16>();
  mac(mac1, mac1_.key, msg.first(n - 32));
  std::copy(mac1.begin(), mac1.end(), mac2_.lastMAC1.begin());
  mac2_.hasLastMAC1 = true;
  if (olderThanRefresh(mac2_.cookieSet, clock_.Now())) {
    return;
  }
  // Computed after MAC1 is in place, because MAC2 covers it.
  mac(msg.subspan(n - 16).first<16>(), mac2_.cookie, msg.first(n - 16));
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& msg) {
  base::WriteLock l(mu_);
  // Before any AddMacs there is no MAC1 to open the reply against.
  if (!mac2_.hasLastMAC1) {
    return false;
  }
  std::array<uint8_t, 16> cookie{};
  // A reply sealed to another MAC1, or altered, fails to open and leaves the held cookie
  // unchanged.
  if (!crypto::XChaCha20Poly1305Open(cookie, mac2_.encryptionKey, msg.Nonce, msg.Cookie, mac2_.lastMAC1)) {
    crypto::SecureZero(cookie);
    return false;
  }
  mac2_.cookie = cookie;
  crypto::SecureZero(cookie);
  mac2_.cookieSet = clock_.Now();
  return true;
}

}  // namespace orvane::device
