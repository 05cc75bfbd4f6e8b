/*
 * Tests CookieChecker and CookieGenerator together on serialised initiation and response messages.
 * The generator stamps MAC1 and MAC2 into a message, and the checker verifies them. The checker
 * also seals a cookie reply, which the generator takes to fill in MAC2 on later messages. A
 * ManualClock drives the cookie and secret lifetimes. FakeRandom feeds the checker recorded bytes,
 * so a test can recompute the sealed cookie from the checker's own draws.
 */
#include "engine/device/cookie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/crypto/crypto.h"
#include "engine/device/tavik/wire_state.h"
#include "testing/manual_clock.h"

namespace orvane::device {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Each byte is seed + 7*i, wrapping mod 256, so different seeds give different keys: seed 0x40
// gives 0x40, 0x47, 0x4e, …
NoisePublicKey key(uint8_t seed) {
  NoisePublicKey pk;
  for (size_t i = 0; i < pk.bytes.size(); i++) {
    pk.bytes[i] = static_cast<uint8_t>(seed + 7 * i);
  }
  return pk;
}

// A serialised initiation (148 bytes) or response (92 bytes) with distinct
// content per seed and zero MAC fields.
Bytes message(size_t size, uint8_t seed) {
  Bytes m(size);
  // Any size other than MessageInitiationSize builds a response. Callers pass only the two
  // serialised sizes.
  if (size == MessageInitiationSize) {
    MessageInitiation init;
    init.Type = tavik::DefaultMessageInitiationType;
    init.Sender = 0x01020304u + seed;
    init.Ephemeral.fill(seed);
    init.Static.fill(static_cast<uint8_t>(seed + 1));
    init.Timestamp.fill(static_cast<uint8_t>(seed + 2));
    init.marshal(std::span<uint8_t, MessageInitiationSize>(m.data(), MessageInitiationSize));
  } else {
    MessageResponse resp;
    resp.Type = tavik::DefaultMessageResponseType;
    resp.Sender = 0x0a0b0c0du + seed;
    resp.Receiver = 0x11121314u;
    resp.Ephemeral.fill(seed);
    resp.Empty.fill(static_cast<uint8_t>(seed + 3));
    resp.marshal(std::span<uint8_t, MessageResponseSize>(m.data(), MessageResponseSize));
  }
  return m;
}

// MAC2 is the last 16 bytes. A generator without a usable cookie leaves it all zero, and the tests
// detect that state with allZero.
std::span<const uint8_t> mac2Field(const Bytes& m) { return std::span<const uint8_t>(m).last(16); }

bool allZero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// Opens a reply the way the protocol defines it, independently of the
// generator: key BLAKE2s-256("cookie--" || pk), additional data the MAC1 of
// the message answered.
bool openReply(std::array<uint8_t, 16>& cookie, const MessageCookieReply& r, const NoisePublicKey& pk,
               const Bytes& answered) {
  std::array<uint8_t, 32> k{};
  // The label is passed as 8 bytes, so its terminating NUL is left out of the hash.
  const char label[] = "cookie--";
  const crypto::ByteView parts[] = {{reinterpret_cast<const uint8_t*>(label), 8}, pk.bytes};
  crypto::Blake2s256(k, parts);
  // The additional data is the 16 bytes that start 32 from the end, which is the MAC1 field in
  // front of MAC2. For a 148-byte initiation that is bytes 116 to 131.
  return crypto::XChaCha20Poly1305Open(cookie, k, r.Nonce, r.Cookie,
                                       std::span<const uint8_t>(answered).subspan(answered.size() - 32, 16));
}

// A random source that hands out distinct, recorded bytes and can be told
// to fail on a given call.
class FakeRandom {
 public:
  CookieRandomSource source() {
    // The lambda captures this, so the FakeRandom must outlive every checker that uses its source.
    return [this](std::span<uint8_t> out) {
      base::MutexLock l(mu_);
      // Every call is counted, including a failing one. A failing call fills nothing and records
      // nothing.
      const int call = calls_++;
      if (call == failAt_) {
        return false;
      }
      // Bytes come from a counter starting at 1 that runs across calls. A first 4-byte draw is
      // 1,2,3,4 and the next starts at 5, so consecutive draws differ.
      for (uint8_t& b : out) {
        b = next_++;
      }
      draws_.emplace_back(out.begin(), out.end());
      return true;
    };
  }
  void failAt(int call) {
    base::MutexLock l(mu_);
    failAt_ = call;
  }
  std::vector<Bytes> draws() {
    base::MutexLock l(mu_);
    return draws_;
  }

 private:
  base::Mutex mu_;
  int calls_ ORVANE_GUARDED_BY(mu_) = 0;
  // At -1 no call matches, because call numbers start at 0.
  int failAt_ ORVANE_GUARDED_BY(mu_) = -1;
  uint8_t next_ ORVANE_GUARDED_BY(mu_) = 1;
  std::vector<Bytes> draws_ ORVANE_GUARDED_BY(mu_);
};

// The two sources differ only in their fourth byte.
const Bytes srcA = {192, 0, 2, 1, 0xca, 0x6c};
const Bytes srcB = {192, 0, 2, 2, 0xca, 0x6c};

class CookieTest : public ::testing::TestWithParam<size_t> {
 protected:
  CookieTest() {
    // Both sides use the same receiver key, so MAC1 from the generator passes the checker.
    checker.Init(receiver);
    generator.Init(receiver);
  }

  // Sends `m` through the generator and has the checker answer it with a
  // cookie reply that the generator takes.
  void learnCookie(Bytes& m, const Bytes& src) {
    // AddMacs must come first: the generator takes only a reply to the last message it stamped.
    generator.AddMacs(m);
    // The second argument becomes the reply's Receiver and the fourth its Type, as RoundTrip
    // checks.
    base::Result<MessageCookieReply> reply = checker.CreateReply(m, 7, src, 3);
    ASSERT_TRUE(reply.ok()) << reply.error().Text();
    ASSERT_TRUE(generator.ConsumeReply(*reply));
  }

  const NoisePublicKey receiver = key(0x40);
  orvane::testing::ManualClock clock;
  FakeRandom random;
  // Only the checker draws random bytes; the generator is built without a source.
  CookieChecker checker{clock, random.source()};
  CookieGenerator generator{clock};
};

INSTANTIATE_TEST_SUITE_P(Cookie, CookieTest, ::testing::Values(MessageInitiationSize, MessageResponseSize),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           // Names the two instances after the message kind instead of the raw
                           // size.
                           return info.param == MessageInitiationSize ? std::string("Initiation")
                                                                      : std::string("Response");
                         });

TEST_P(CookieTest, MAC1ProvesKnowledgeOfTheReceiverKey) {
  Bytes m = message(GetParam(), 1);
  generator.AddMacs(m);
  EXPECT_TRUE(checker.CheckMAC1(m));

  CookieChecker other(clock);
  other.Init(key(0x41));
  EXPECT_FALSE(other.CheckMAC1(m));

  CookieGenerator wrong(clock);
  wrong.Init(key(0x41));
  Bytes w = message(GetParam(), 1);
  wrong.AddMacs(w);
  EXPECT_FALSE(checker.CheckMAC1(w));
}

TEST_P(CookieTest, RoundTrip) {
  Bytes m = message(GetParam(), 1);
  generator.AddMacs(m);
  EXPECT_TRUE(checker.CheckMAC1(m));
  // No cookie has been learnt yet, so MAC2 stays zero and CheckMAC2 fails even for the right
  // source.
  EXPECT_TRUE(allZero(mac2Field(m)));
  EXPECT_FALSE(checker.CheckMAC2(m, srcA));

  base::Result<MessageCookieReply> reply = checker.CreateReply(m, 0xdeadbeefu, srcA, 0x5a17c3e9u);
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(reply->Type, 0x5a17c3e9u);
  EXPECT_EQ(reply->Receiver, 0xdeadbeefu);

  // The sealed cookie is the keyed hash of the source under the secret the
  // checker drew first; the nonce is the next draw.
  const std::vector<Bytes> draws = random.draws();
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_EQ(Bytes(reply->Nonce.begin(), reply->Nonce.end()), draws[1]);
  std::array<uint8_t, 16> cookie{};
  ASSERT_TRUE(openReply(cookie, *reply, receiver, m));
  std::array<uint8_t, 16> want{};
  const crypto::ByteView parts[] = {srcA};
  // The expected cookie is BLAKE2s-128 keyed with the first draw over srcA.
  crypto::Blake2s128(want, draws[0], parts);
  EXPECT_EQ(cookie, want);

  ASSERT_TRUE(generator.ConsumeReply(*reply));
  Bytes again = message(GetParam(), 2);
  generator.AddMacs(again);
  EXPECT_FALSE(allZero(mac2Field(again)));
  EXPECT_TRUE(checker.CheckMAC1(again));
  EXPECT_TRUE(checker.CheckMAC2(again, srcA));
  EXPECT_FALSE(checker.CheckMAC2(again, srcB));
  // A source cut short by one byte fails, so every byte of the source enters the cookie.
  EXPECT_FALSE(checker.CheckMAC2(again, Bytes(srcA.begin(), srcA.end() - 1)));
}

// MAC1 covers everything before it; MAC2 everything before it, MAC1 included.
TEST_P(CookieTest, EachMACCoversItsBytes) {
  Bytes m = message(GetParam(), 1);
  learnCookie(m, srcA);
  Bytes good = message(GetParam(), 2);
  generator.AddMacs(good);
  ASSERT_TRUE(checker.CheckMAC1(good));
  ASSERT_TRUE(checker.CheckMAC2(good, srcA));

  const size_t n = good.size();
  struct Flip {
    size_t offset;
    bool mac1;
    bool mac2;
  };
  // For a 148-byte message: 115 is the last byte before MAC1, 116 and 131 bound MAC1, and 132 and
  // 147 bound MAC2. A flip inside MAC2 leaves MAC1 valid. A flip anywhere earlier breaks both.
  for (const Flip& f : {Flip{0, false, false}, Flip{4, false, false}, Flip{n - 33, false, false},
                        Flip{n - 32, false, false}, Flip{n - 17, false, false}, Flip{n - 16, true, false},
                        Flip{n - 1, true, false}}) {
    Bytes b = good;
    b[f.offset] ^= 0x80;
    EXPECT_EQ(checker.CheckMAC1(b), f.mac1) << "offset " << f.offset;
    EXPECT_EQ(checker.CheckMAC2(b, srcA), f.mac2) << "offset " << f.offset;
  }
}

TEST_P(CookieTest, KeyChangeInvalidatesIssuedCookies) {
  Bytes m = message(GetParam(), 1);
  learnCookie(m, srcA);
  Bytes old = message(GetParam(), 2);
  generator.AddMacs(old);
  ASSERT_TRUE(checker.CheckMAC2(old, srcA));

  // Re-initialising with the same key keeps MAC1 valid but discards the secret behind the cookie
  // the generator holds.
  checker.Init(receiver);
  EXPECT_TRUE(checker.CheckMAC1(old));
  EXPECT_FALSE(checker.CheckMAC2(old, srcA));
  // Not even once a new secret is drawn.
  ASSERT_TRUE(checker.CreateReply(old, 7, srcA, 3).ok());
  EXPECT_FALSE(checker.CheckMAC2(old, srcA));

  // Under another key, MAC1 fails as well.
  checker.Init(key(0x41));
  ASSERT_TRUE(checker.CreateReply(old, 7, srcA, 3).ok());
  EXPECT_FALSE(checker.CheckMAC1(old));
  EXPECT_FALSE(checker.CheckMAC2(old, srcA));
}

TEST_P(CookieTest, OnlyAReplyToTheLastMessageSentIsTaken) {
  Bytes first = message(GetParam(), 1);
  // Nothing sent yet: even a valid reply is ignored.
  base::Result<MessageCookieReply> early = checker.CreateReply(first, 7, srcA, 3);
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(generator.ConsumeReply(*early));

  generator.AddMacs(first);
  base::Result<MessageCookieReply> toFirst = checker.CreateReply(first, 7, srcA, 3);
  ASSERT_TRUE(toFirst.ok());
  Bytes second = message(GetParam(), 2);
  generator.AddMacs(second);
  // The reply answers the first message, but the second is now the last sent, so it is refused.
  // The probe's zero MAC2 shows no cookie was learnt.
  EXPECT_FALSE(generator.ConsumeReply(*toFirst));
  Bytes probe = message(GetParam(), 3);
  generator.AddMacs(probe);
  EXPECT_TRUE(allZero(mac2Field(probe)));

  base::Result<MessageCookieReply> toProbe = checker.CreateReply(probe, 7, srcA, 3);
  ASSERT_TRUE(toProbe.ok());
  MessageCookieReply tampered = *toProbe;
  // One flipped ciphertext bit fails authentication. The untouched reply is still accepted
  // afterwards, so the failed attempt did not clear the generator's last message.
  tampered.Cookie[3] ^= 1;
  EXPECT_FALSE(generator.ConsumeReply(tampered));
  EXPECT_TRUE(generator.ConsumeReply(*toProbe));
}

TEST_P(CookieTest, GeneratorUsesACookieForExactlyCookieRefreshTime) {
  Bytes m = message(GetParam(), 1);
  learnCookie(m, srcA);

  // The limit is inclusive: at exactly CookieRefreshTime the cookie is still used, and one
  // nanosecond later MAC2 goes back to zero.
  clock.Advance(CookieRefreshTime);
  Bytes atLimit = message(GetParam(), 2);
  generator.AddMacs(atLimit);
  EXPECT_FALSE(allZero(mac2Field(atLimit)));
  EXPECT_TRUE(checker.CheckMAC2(atLimit, srcA));

  clock.Advance(1ns);
  Bytes past = message(GetParam(), 3);
  generator.AddMacs(past);
  EXPECT_TRUE(allZero(mac2Field(past)));
  EXPECT_TRUE(checker.CheckMAC1(past));
}

TEST_P(CookieTest, GeneratorInitDropsTheCookie) {
  Bytes m = message(GetParam(), 1);
  learnCookie(m, srcA);
  // Init clears the learnt cookie, so the next message carries a zero MAC2.
  generator.Init(receiver);
  Bytes after = message(GetParam(), 2);
  generator.AddMacs(after);
  EXPECT_TRUE(allZero(mac2Field(after)));
}

TEST_P(CookieTest, SecretIsRenewedAfterCookieRefreshTime) {
  Bytes m = message(GetParam(), 1);
  learnCookie(m, srcA);
  Bytes old = message(GetParam(), 2);
  generator.AddMacs(old);

  std::array<uint8_t, 16> first{};
  base::Result<MessageCookieReply> r1 = checker.CreateReply(old, 7, srcA, 3);
  ASSERT_TRUE(r1.ok());
  ASSERT_TRUE(openReply(first, *r1, receiver, old));

  // Still the same secret at exactly the limit.
  clock.Advance(CookieRefreshTime);
  EXPECT_TRUE(checker.CheckMAC2(old, srcA));
  base::Result<MessageCookieReply> r2 = checker.CreateReply(old, 7, srcA, 3);
  ASSERT_TRUE(r2.ok());
  std::array<uint8_t, 16> second{};
  ASSERT_TRUE(openReply(second, *r2, receiver, old));
  // Same secret, same source, so the cookie is the same even though the nonce differs.
  EXPECT_EQ(second, first);

  clock.Advance(1ns);
  // One nanosecond past the limit the old secret no longer validates MAC2, even before any reply
  // draws a new one.
  EXPECT_FALSE(checker.CheckMAC2(old, srcA));
  base::Result<MessageCookieReply> r3 = checker.CreateReply(old, 7, srcA, 3);
  ASSERT_TRUE(r3.ok());
  std::array<uint8_t, 16> third{};
  ASSERT_TRUE(openReply(third, *r3, receiver, old));
  EXPECT_NE(third, first);
  EXPECT_FALSE(checker.CheckMAC2(old, srcA));

  // The generator learns the new cookie and passes again.
  Bytes fresh = message(GetParam(), 3);
  learnCookie(fresh, srcA);
  Bytes now = message(GetParam(), 4);
  generator.AddMacs(now);
  EXPECT_TRUE(checker.CheckMAC2(now, srcA));
}

TEST_P(CookieTest, RandomFailureIsReturned) {
  struct Case {
    const char* what;
    int failAt;
  };
  // Call 0 is the secret draw and call 1 the nonce draw, each tried with a fresh FakeRandom.
  for (const Case& c : {Case{"secret", 0}, Case{"nonce", 1}}) {
    FakeRandom failing;
    failing.failAt(c.failAt);
    CookieChecker ch(clock, failing.source());
    ch.Init(receiver);
    Bytes m = message(GetParam(), 1);
    generator.AddMacs(m);
    base::Result<MessageCookieReply> r = ch.CreateReply(m, 7, srcA, 3);
    ASSERT_FALSE(r.ok()) << c.what;
    // The error text is compared exactly.
    EXPECT_EQ(r.error().Text(), "secure random source failed") << c.what;
    // The source recovers; so does the checker.
    base::Result<MessageCookieReply> again = ch.CreateReply(m, 7, srcA, 3);
    ASSERT_TRUE(again.ok()) << c.what;
    // m was the generator's last AddMacs, so the recovered reply is taken.
    EXPECT_TRUE(generator.ConsumeReply(*again)) << c.what;
  }
}

TEST(CookieCheckerTest, ShortMessagesFailEveryCheck) {
  orvane::testing::ManualClock clock;
  CookieChecker checker(clock);
  checker.Init(key(1));
  // 31 bytes cannot hold the two 16-byte MAC fields, so every check fails and no reply is made.
  const Bytes shortMsg(31);
  EXPECT_FALSE(checker.CheckMAC1(shortMsg));
  EXPECT_FALSE(checker.CheckMAC2(shortMsg, srcA));
  EXPECT_FALSE(checker.CreateReply(shortMsg, 7, srcA, 3).ok());
}

TEST(CookieCheckerTest, ConcurrentChecksAndReplies) {
  orvane::testing::ManualClock clock;
  CookieChecker checker(clock);
  CookieGenerator generator(clock);
  const NoisePublicKey pk = key(9);
  checker.Init(pk);
  generator.Init(pk);
  Bytes m = message(MessageInitiationSize, 1);
  generator.AddMacs(m);

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      // Each thread uses its own source, so cookies for different sources are computed
      // concurrently.
      const Bytes src = {10, 0, 0, static_cast<uint8_t>(t)};
      int rounds = 0;
      // Each thread runs at least 50 rounds and keeps going until the main thread has finished
      // moving the clock.
      while (!done.load() || rounds < 50) {
        rounds++;
        if (!checker.CheckMAC1(m)) {
          failures++;
        }
        base::Result<MessageCookieReply> r = checker.CreateReply(m, 7, src, 3);
        if (!r.ok()) {
          failures++;
        }
        (void)checker.CheckMAC2(m, src);
      }
    });
  }
  // Secret renewals race with the readers.
  for (int i = 0; i < 20; i++) {
    // Twenty steps of 61 s each move the clock 1220 s while the threads run. CheckMAC2's result is
    // ignored because it depends on where a renewal falls.
    clock.Advance(61s);
  }
  done = true;
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

TEST(CookieGeneratorTest, ConcurrentAddMacsAndReplies) {
  orvane::testing::ManualClock clock;
  CookieChecker checker(clock);
  CookieGenerator generator(clock);
  const NoisePublicKey pk = key(9);
  checker.Init(pk);
  generator.Init(pk);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        // Seeds run from 0 to 149, so every message across the three threads is distinct and fits
        // a uint8_t.
        Bytes m = message(MessageResponseSize, static_cast<uint8_t>(t * 50 + i));
        generator.AddMacs(m);
        EXPECT_TRUE(checker.CheckMAC1(m));
        base::Result<MessageCookieReply> r = checker.CreateReply(m, 7, srcA, 3);
        ASSERT_TRUE(r.ok());
        // Another thread may have sent since: the reply may be stale.
        (void)generator.ConsumeReply(*r);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
}

}  // namespace
}  // namespace orvane::device
