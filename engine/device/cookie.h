// The MAC fields of handshake messages and the cookies that back MAC2.
//
// CookieChecker is the receiving side, one per device: it checks MAC1 (the
// sender knows our static public key) and MAC2 (the sender recently got a
// cookie from us for its source address), and issues cookie replies from a
// random secret renewed every CookieRefreshTime. CookieGenerator is the
// sending side, one per peer: it fills in both MACs of outgoing handshake
// messages and keeps the cookie last learnt from that peer.
//
// Messages are bare serialised initiations or responses (no wire prefix);
// the MAC fields are their last 32 bytes. A message shorter than that fails
// every check.
//
// Thread-safety: all operations may run concurrently. The checker's checks
// share its read side, so handshake workers check MACs in parallel; only a
// secret refresh and Init take the write side. The generator serialises
// everything. The clock must outlive the object. Keys, the secret and
// cookies are wiped on destruction and when replaced.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "engine/base/clock.h"
#include "engine/base/error.h"
#include "engine/base/mutex.h"
#include "engine/base/thread_annotations.h"
#include "engine/device/messages.h"
#include "engine/device/noise_types.h"

namespace orvane::device {

// The lifetime of the checker's secret and of a generator's cookie.
inline constexpr base::Duration CookieRefreshTime = std::chrono::seconds(120);

// Fills its argument from a secure random source; false on failure.
using CookieRandomSource = std::function<bool(std::span<uint8_t>)>;

class CookieChecker {
 public:
  explicit CookieChecker(const base::Clock& clock = base::DefaultClock());
  // For tests that control or break the random source.
  CookieChecker(const base::Clock& clock, CookieRandomSource random);
  ~CookieChecker();
  CookieChecker(const CookieChecker&) = delete;
  CookieChecker& operator=(const CookieChecker&) = delete;

  // Keys the checker to the device's static public key and invalidates the
  // secret, so cookies issued before no longer verify.
  void Init(const NoisePublicKey& pk) ORVANE_EXCLUDES(mu_);

  [[nodiscard]] bool CheckMAC1(std::span<const uint8_t> msg) const ORVANE_EXCLUDES(mu_);
  // False while the secret is expired or was never drawn.
  [[nodiscard]] bool CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const
      ORVANE_EXCLUDES(mu_);
  // A reply of message type `type` carrying the cookie for `src`, sealed to
  // the MAC1 of `msg`. Fails only when the random source does (or `msg` has
  // no MAC fields).
  [[nodiscard]] base::Result<MessageCookieReply> CreateReply(std::span<const uint8_t> msg, uint32_t recv,
                                                             std::span<const uint8_t> src, uint32_t type)
      ORVANE_EXCLUDES(mu_);

 private:
  [[nodiscard]] bool secretExpired(base::Duration now) const ORVANE_REQUIRES_SHARED(mu_);

  const base::Clock& clock_;
  const CookieRandomSource random_;
  mutable base::RWMutex mu_;
  struct {
    std::array<uint8_t, 32> key{};
  } mac1_ ORVANE_GUARDED_BY(mu_);
  struct {
    std::array<uint8_t, 32> secret{};
    // Zero: no valid secret.
    base::Duration secretSet{};
    std::array<uint8_t, 32> encryptionKey{};
  } mac2_ ORVANE_GUARDED_BY(mu_);
};

class CookieGenerator {
 public:
  explicit CookieGenerator(const base::Clock& clock = base::DefaultClock());
  ~CookieGenerator();
  CookieGenerator(const CookieGenerator&) = delete;
  CookieGenerator& operator=(const CookieGenerator&) = delete;

  // Keys the generator to the peer's static public key and drops any cookie.
  void Init(const NoisePublicKey& pk) ORVANE_EXCLUDES(mu_);

  // Writes MAC1, and MAC2 when a cookie younger than CookieRefreshTime is
  // held, into a serialised initiation or response in place; MAC2 is left
  // as it is otherwise. Precondition: msg.size() >= 32.
  void AddMacs(std::span<uint8_t> msg) ORVANE_EXCLUDES(mu_);
  // Stores the cookie when the reply answers the last message sent.
  [[nodiscard]] bool ConsumeReply(const MessageCookieReply& msg) ORVANE_EXCLUDES(mu_);

 private:
  const base::Clock& clock_;
  base::RWMutex mu_;
  struct {
    std::array<uint8_t, 32> key{};
  } mac1_ ORVANE_GUARDED_BY(mu_);
  struct {
    std::array<uint8_t, 16> cookie{};
    // Zero: no cookie.
    base::Duration cookieSet{};
    bool hasLastMAC1 = false;
    std::array<uint8_t, 16> lastMAC1{};
    std::array<uint8_t, 32> encryptionKey{};
  } mac2_ ORVANE_GUARDED_BY(mu_);
};

}  // namespace orvane::device
