/*
 * Exercises the tag-expression parser, set validation, datagram generation and the
 * special/controlled timing rule of SpecialHandshakeHandler against a manual clock. Every
 * generation reads and advances the one file-wide packetCounter, so tests that check "c" output
 * load it just before generating. Any generation that hits a "wt" tag runs on its own thread. The
 * main thread first waits until that thread sleeps on the clock, then advances the clock. If it
 * advanced first, the wait would begin after the time had already moved and would block until the
 * test gave up.
 */
#include "engine/device/tavik/special_junk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/notification.h"
#include "engine/device/tavik/wire_state.h"
#include "testing/manual_clock.h"

namespace orvane::tavik {
namespace {

// The datagram counter the "c" tag reads; one for the whole test program.
std::atomic<uint64_t> packetCounter{0};
// Only the clock and counter are set, so cancel stays null and waitsEnd stays at Duration::max().
// GeneratePackets sets the MaxTrainWait bound itself.
GenerateContext ctxOf(base::Clock& clock) { return {clock, packetCounter}; }

using Bytes = std::vector<uint8_t>;

// Emits the most significant byte first, shifting 56, 48, ... 0. For example, 0x0102 becomes six
// zero bytes, then 0x01, 0x02. This matches the 8-byte layout of the "c" and "t" tags.
Bytes bigEndian(uint64_t v) {
  Bytes out;
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(v >> shift));
  }
  return out;
}

// Joins byte runs in argument order, so an expected datagram can be written as its tags' pieces.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// On a parse failure it records the failure and returns an empty description. A bad case then
// fails on its own while the table loop goes on.
TagJunkPacketGenerator mustParse(std::string_view key, std::string_view value) {
  auto g = Parse(key, value);
  if (!g.ok()) {
    ADD_FAILURE() << value << ": " << g.error().Text();
    return {};
  }
  return std::move(*g);
}

TEST(ParseTest, ValidExpressions) {
  // The counter and the clock stay put during each case, so every expected
  // datagram is exact except for "r" bytes, which are only sized.
  orvane::testing::ManualClock clock;
  // Integer division drops the sub-second nanoseconds, giving the whole seconds "t" reads while
  // the clock has not moved.
  const uint64_t unixSeconds = orvane::testing::ManualClock::StartUnixNanos / 1000000000;
  struct Case {
    const char* value;
    int64_t size;
    Bytes fixed;  // the datagram, when it has no random part
    bool waits = false;  // would block on the manual clock: generation is tested below
  };
  // An odd hex digit count gets a leading zero ("0xabc" gives 0x0a 0xbc). Text outside the angle
  // brackets adds nothing. "<wt -5>" and "<wt 0>" parse and never block. The mixed case is 2 + 4 +
  // 8 = 14 bytes, and 2016 is the largest size accepted.
  const std::vector<Case> cases = {
      {"<b 0x0102>", 2, {1, 2}},
      {"<b 0xabc>", 2, {0x0a, 0xbc}},
      {"<b 0XAB>", 1, {0xab}},
      {"<b 0x0X0102>", 2, {1, 2}},
      {"<b 0x>", 0, {}},
      {"<  b   0x01  >", 1, {1}},
      {"lead<b 0x01>mid<b 0x02>tail", 2, {1, 2}},
      {"<b\t0x01>", 1, {1}},
      {"<t>", 8, bigEndian(unixSeconds)},
      {"<wt 5000>", 0, {}, true},
      {"<wt -5>", 0, {}},
      {"<wt 0>", 0, {}},
      {"<r 0>", 0, {}},
      {"<r 1000>", 1000, {}},
      {"<b 0x0102><r 4><c>", 14, {}},
      {"<r 1000><r 1000><r 16>", 2016, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const TagJunkPacketGenerator g = mustParse("i1", c.value);
    EXPECT_EQ(g.name, "i1");
    EXPECT_EQ(g.tagValue, c.value);
    EXPECT_EQ(g.packetSize, c.size);
    // A positive "wt" would sleep on a clock nobody advances here, so only its size is checked.
    if (c.waits) {
      continue;
    }
    const Bytes packet = g.generatePacket(ctxOf(clock));
    EXPECT_EQ(static_cast<int64_t>(packet.size()), c.size);
    // An exact comparison is possible when the datagram has no random part. Size zero is included
    // so empty expected datagrams are compared too. Cases containing "r" are checked only for
    // length.
    if (!c.fixed.empty() || c.size == 0) {
      EXPECT_EQ(packet, c.fixed);
    }
  }
}

TEST(ParseTest, BytesRandomCounterLayout) {
  orvane::testing::ManualClock clock;
  const TagJunkPacketGenerator g = mustParse("i1", "<b 0x0102><r 4><c>");
  // The counter is read before generating because "c" writes the value it finds, then the
  // set-level code advances it. The layout is bytes 0-1 fixed, 2-5 random, 6-13 counter.
  const uint64_t counter = packetCounter.load();
  const Bytes packet = g.generatePacket(ctxOf(clock));
  ASSERT_EQ(packet.size(), 14u);
  EXPECT_EQ(packet[0], 0x01);
  EXPECT_EQ(packet[1], 0x02);
  EXPECT_EQ(Bytes(packet.begin() + 6, packet.end()), bigEndian(counter));
  // The random part comes from the tag's generator, so it changes.
  const Bytes again = g.generatePacket(ctxOf(clock));
  // Two independent 4-byte draws collide only about once in 2^32 runs.
  EXPECT_NE(Bytes(packet.begin() + 2, packet.begin() + 6), Bytes(again.begin() + 2, again.begin() + 6));
}

TEST(ParseTest, Errors) {
  struct Case {
    std::string value;
    std::string err;
  };
  // 5000 tags of 1000 random bytes each come to five million bytes. The check pins that this is
  // still rejected by the size cap.
  std::string thousands;
  for (int i = 0; i < 5000; ++i) thousands += "<r 1000>";
  // The size-limit cases each exceed 2016 by one byte: 1000 + 1000 + 17 = 2017, and 1 + 2000 + 8 +
  // 8 = 2017.
  const std::vector<Case> cases = {
      {"abc", "empty input: abc"},
      {"", "empty input: "},
      {"<>", "empty tag in input: [>]"},
      {"<b 0x01><", "empty tag in input: [b 0x01> ]"},
      {"<b 0x01><cc", "ill formated input: <b 0x01><cc"},
      {"<b 0x01>>", "ill formated input: <b 0x01>>"},
      {"<b 0x01", "ill formated input: <b 0x01"},
      {"<B 0x01>", "invalid tag: B"},
      {"<x>", "invalid tag: x"},
      {"<c><c>", "tag c needs to be unique"},
      {"<t><b 0x01><t>", "tag t needs to be unique"},
      {"<b 0102>", "gen: not correct hex: 0102"},
      {"<b>", "gen: not correct hex: "},
      {"<b 0xzz>", "gen: hexToBytes: invalid hex byte: \"z\""},
      {"<b 0x1fg>", "gen: hexToBytes: invalid hex byte: \"g\""},
      {"<c 1>", "gen: packet counter param needs to be empty: 1"},
      {"<t now>", "gen: timestamp param needs to be empty: now"},
      {"<r abc>", "gen: random packet parse int: parsing \"abc\": invalid syntax"},
      {"<r>", "gen: random packet parse int: parsing \"\": invalid syntax"},
      {"<r 99999999999999999999>",
       "gen: random packet parse int: parsing \"99999999999999999999\": value out of range"},
      // Faults in reading order: out of range before the bad byte.
      {"<r 99999999999999999999x>",
       "gen: random packet parse int: parsing \"99999999999999999999x\": value out of range"},
      {"<r 9x9999999999999999999>",
       "gen: random packet parse int: parsing \"9x9999999999999999999\": invalid syntax"},
      {"<r 1001>", "gen: random packet size must be less than 1000"},
      {"<r -1>", "gen: random packet size must not be negative: -1"},
      {"<wt x>", "gen: timeout parse int: parsing \"x\": invalid syntax"},
      {"<wt 5001>", "gen: timeout must be less than 5000ms"},
      {"<12>", "no tag name found in: 12>"},
      {"<b0x01>", "no tag name found in: b0x01>"},
      {"<b >", "no tag name found in: b >"},
      // Larger than any datagram the transports carry.
      {"<r 1000><r 1000><r 17>", "packet size must be at most 2016 bytes"},
      {"<b 0x01><r 1000><r 1000><c><t>", "packet size must be at most 2016 bytes"},
      {thousands, "packet size must be at most 2016 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto g = Parse("i1", c.value);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().Text(), c.err);
  }
}

// Unwrap yields the constructor's own error, without the "gen: " prefix Parse adds in front of it.
TEST(ParseTest, GenWrapsTheConstructorError) {
  auto g = Parse("j1", "<r x>");
  ASSERT_FALSE(g.ok());
  const base::Error inner = g.error().Unwrap();
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner.Text(), "random packet parse int: parsing \"x\": invalid syntax");
}

TEST(ParseTagTest, FindsNameAndParameter) {
  struct Case {
    const char* piece;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // A run of letters only counts when it is followed by ">" or white space. So "9 c>" and "ab1
  // cd>" skip ahead to "c" and "cd". "b  >" with two spaces yields an empty parameter, while "b >"
  // with one space yields none.
  const std::vector<Case> cases = {
      {"b 0x01>", {{"b", "0x01"}}},
      {"c>", {{"c", ""}}},
      {"  wt   10  >", {{"wt", "10"}}},
      {"b  >", {{"b", ""}}},
      {"9 c>", {{"c", ""}}},
      {"ab1 cd>", {{"cd", ""}}},
      {"r 4> trailing text", {{"r", "4"}}},
      {"b >", std::nullopt},
      {"123>", std::nullopt},
      {"b0x01>", std::nullopt},
      {"b 0x01", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    const std::optional<Tag> tag = parseTag(c.piece);
    ASSERT_EQ(tag.has_value(), c.want.has_value());
    if (tag) {
      EXPECT_EQ(tag->Name, c.want->first);
      EXPECT_EQ(tag->Param, c.want->second);
    }
  }
}

// Every key gets the same one-byte value, since Validate looks only at the names.
TagJunkPacketGenerators setOf(std::initializer_list<const char*> names) {
  TagJunkPacketGenerators set;
  for (const char* name : names) {
    set.AppendGenerator(mustParse(name, "<b 0x01>"));
  }
  return set;
}

TEST(ValidateTest, KeysNumberedWithoutGap) {
  struct Case {
    std::vector<const char*> names;
    const char* err;  // "" for valid
  };
  // A name must be exactly two characters, so "i10" fails on length before numbering is checked. A
  // repeated "i1" or a lone "i2" fails the 1..n rule.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"i1"}, ""},
      {{"i2", "i1"}, ""},
      {{"i1", "i2", "i3", "i4", "i5"}, ""},
      {{"j3", "j1", "j2"}, ""},
      {{"i1", "i3"}, "junk packet index should be consecutive"},
      {{"i2"}, "junk packet index should be consecutive"},
      {{"i1", "i1"}, "junk packet index should be consecutive"},
      {{"i0"}, "junk packet index should be consecutive"},
      {{"i"}, "name index: name must be 2 character long: i"},
      {{"i10"}, "name index: name must be 2 character long: i10"},
      {{"ix"}, "name index: name 2 char should be an int parsing \"x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    TagJunkPacketGenerators set;
    for (const char* name : c.names) {
      set.AppendGenerator(mustParse(name, "<b 0x01>"));
    }
    // length grows with every AppendGenerator call, including for names that Validate later
    // rejects.
    EXPECT_EQ(set.length, static_cast<int64_t>(c.names.size()));
    EXPECT_EQ(set.Validate().Text(), c.err);
  }
}

// A valid pair yields a falsy error. Otherwise the special set's failure comes first, and the two
// are joined with a newline.
TEST(ValidateTest, HandlerJoinsSpecialThenControlled) {
  SpecialHandshakeHandler h;
  h.SpecialJunk = setOf({"i1"});
  h.ControlledJunk = setOf({"j1"});
  EXPECT_FALSE(h.Validate());
  h.SpecialJunk = setOf({"i"});
  h.ControlledJunk = setOf({"j2"});
  EXPECT_EQ(h.Validate().Text(),
            "name index: name must be 2 character long: i\n"
            "junk packet index should be consecutive");
}

// The keys are appended as i2, i1, i3, so the output shows that numbering does not reorder the
// list. The counter runs start, start+1, start+2 across the three datagrams, then advances by
// DefaultJunkCount, ending at start+7.
TEST(GeneratePacketsTest, CounterAdvancesPerDatagramThenByJunkCount) {
  orvane::testing::ManualClock clock;
  TagJunkPacketGenerators set;
  set.AppendGenerator(mustParse("i2", "<b 0x02><c>"));
  set.AppendGenerator(mustParse("i1", "<c><b 0x01>"));
  set.AppendGenerator(mustParse("i3", "<c>"));
  set.DefaultJunkCount = 4;
  const uint64_t start = packetCounter.load();
  const auto packets = set.GeneratePackets(ctxOf(clock));
  ASSERT_EQ(packets.size(), 3u);
  // List order, not key order.
  EXPECT_EQ(packets[0], concat({{0x02}, bigEndian(start)}));
  EXPECT_EQ(packets[1], concat({bigEndian(start + 1), {0x01}}));
  EXPECT_EQ(packets[2], bigEndian(start + 2));
  EXPECT_EQ(packetCounter.load(), start + 3 + 4);
  // The result is expected to have room reserved for the DefaultJunkCount random datagrams the
  // caller appends to the same train.
  EXPECT_GE(packets.capacity(), 3u + 4u);
}

TEST(GeneratePacketsTest, WaitHappensAtItsPlaceOnTheClock) {
  orvane::testing::ManualClock clock;
  const TagJunkPacketGenerator g = mustParse("i1", "<b 0x01><wt 1500><t>");
  Bytes packet;
  // The "wt" blocks on the manual clock, so generation runs on a thread while this one drives the
  // time.
  std::thread gen([&] { packet = g.generatePacket(ctxOf(clock)); });
  clock.WaitForSleepers(1);
  clock.Advance(std::chrono::milliseconds(1500));
  gen.join();
  // The time is read after the wait: 1.5 s later, 1 whole second on.
  const uint64_t start = orvane::testing::ManualClock::StartUnixNanos / 1000000000;
  EXPECT_EQ(packet, concat({{0x01}, bigEndian(start + 1)}));
}

// A description made only of waits still produces one datagram, which is empty, rather than no
// datagram.
TEST(GeneratePacketsTest, OnlyWaitsYieldAnEmptyDatagram) {
  orvane::testing::ManualClock clock;
  TagJunkPacketGenerators set;
  set.AppendGenerator(mustParse("i1", "<wt 20>"));
  std::vector<Bytes> packets;
  std::thread gen([&] { packets = set.GeneratePackets(ctxOf(clock)); });
  clock.WaitForSleepers(1);
  clock.Advance(std::chrono::milliseconds(20));
  gen.join();
  EXPECT_EQ(packets, std::vector<Bytes>{Bytes{}});
}

// Builds n back-to-back copies of one tag, for values with thousands of "wt" tags.
std::string repeated(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += piece;
  }
  return out;
}

// Generates `set` on a thread with `cancel`; once it waits on `clock`, runs
// `then`. True when the generation then ends without the clock moving any
// further, within the give-up time; either way it has ended on return (the
// clock is driven on until it does, so that a fault fails the test instead
// of hanging it).
bool endsAfter(orvane::testing::ManualClock& clock, const TagJunkPacketGenerators& set, base::Notification* cancel,
               const std::function<void()>& then, std::vector<Bytes>& packets) {
  // done is notified only after GeneratePackets returns, so it marks the true end of generation.
  base::Notification done;
  std::thread gen([&] {
    GenerateContext ctx = ctxOf(clock);
    ctx.cancel = cancel;
    packets = set.GeneratePackets(ctx);
    done.Notify();
  });
  clock.WaitForSleepers(1);
  then();
  // The 30 seconds are real time. The manual clock is not touched during this wait, so `ended` is
  // true only if `then` alone released every wait.
  const bool ended = done.WaitForNotificationWithTimeout(std::chrono::seconds(30));
  // If generation is still stuck, the clock is pushed an hour at a time until every wait gives up.
  // This lets join return and the test fail instead of hanging.
  while (!done.HasBeenNotified()) {
    clock.Advance(std::chrono::hours(1));
    std::this_thread::yield();
  }
  gen.join();
  return ended;
}

// However many "wt" tags its values hold (ten hours' worth in one line),
// one train waits five seconds in all; each datagram is generated as the
// waits left allow.
TEST(GeneratePacketsTest, TheWaitsOfOneTrainEndAfterFiveSeconds) {
  struct Case {
    std::vector<std::string> values;
    // The whole seconds each datagram's "t" reads, from the start.
    std::vector<uint64_t> seconds;
  };
  // In the first case, 7200 waits of 5000 ms each total ten hours, but one 5 s advance ends them
  // all, so "t" reads start+5. In the second, 4000 ms is spent, the next wait gets only the
  // remaining 1000 ms, and the third set's waits get nothing. In the third, "<wt 1>" comes after
  // the whole budget is spent.
  const std::vector<Case> cases = {
      {{repeated("<wt 5000>", 7200) + "<t>"}, {5}},
      {{"<wt 4000><t>", "<wt 4000><t>", "<t><wt 5000>"}, {5, 5, 5}},
      {{"<wt 5000><t>", "<wt 1><t>"}, {5, 5}},
  };
  for (const Case& c : cases) {
    // Only the first 40 characters go into the trace, since the first value is about 65,000
    // characters long.
    SCOPED_TRACE(c.values.back().substr(0, 40));
    orvane::testing::ManualClock clock;
    const uint64_t start = orvane::testing::ManualClock::StartUnixNanos / 1000000000;
    TagJunkPacketGenerators set;
    for (size_t i = 0; i < c.values.size(); ++i) {
      set.AppendGenerator(mustParse("i" + std::to_string(i + 1), c.values[i]));
    }
    std::vector<Bytes> packets;
    EXPECT_TRUE(endsAfter(clock, set, nullptr, [&] { clock.Advance(MaxTrainWait); }, packets));
    ASSERT_EQ(packets.size(), c.seconds.size());
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i], bigEndian(start + c.seconds[i])) << i;
    }
  }
}

// A cancelled train waits no more, and still yields every datagram whole.
TEST(GeneratePacketsTest, CancelEndsTheWaits) {
  orvane::testing::ManualClock clock;
  TagJunkPacketGenerators set;
  set.AppendGenerator(mustParse("i1", "<b 0x01><wt 3000><b 0x02>"));
  set.AppendGenerator(mustParse("i2", "<wt 3000><b 0x03>"));
  base::Notification cancel;
  std::vector<Bytes> packets;
  // Cancel is notified while the first 3000 ms wait is sleeping. Neither wait then uses clock
  // time, yet the bytes after each wait are still written.
  EXPECT_TRUE(endsAfter(clock, set, &cancel, [&] { cancel.Notify(); }, packets));
  EXPECT_EQ(packets, (std::vector<Bytes>{{0x01, 0x02}, {0x03}}));
}

TEST(GeneratePacketsTest, WaitsTellsWhetherASetWaits) {
  struct Case {
    const char* value;
    bool waits;
  };
  // Only a positive "wt" counts. Zero and negative values parse but never block, and an empty set
  // never waits.
  for (const Case& c : {Case{"<b 0x01>", false}, Case{"<wt 0>", false}, Case{"<wt -3>", false},
                        Case{"<b 0x01><wt 1>", true}}) {
    TagJunkPacketGenerators set;
    set.AppendGenerator(mustParse("j1", c.value));
    EXPECT_EQ(set.Waits(), c.waits) << c.value;
  }
  EXPECT_FALSE(TagJunkPacketGenerators{}.Waits());
}

TEST(IpcGetFieldsTest, PairsInListOrder) {
  TagJunkPacketGenerators set;
  set.AppendGenerator(mustParse("i2", "<b 0x02>"));
  // IpcGetFields gives back each value as written, surrounding spaces included, paired with its
  // key in list order.
  set.AppendGenerator(mustParse("i1", " <c> "));
  const auto fields = set.IpcGetFields();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].Key, "i2");
  EXPECT_EQ(fields[0].Value, "<b 0x02>");
  EXPECT_EQ(fields[1].Key, "i1");
  EXPECT_EQ(fields[1].Value, " <c> ");
}

// With a 60 s ITimeout, the first take is special. The next take gives None, because there is no
// controlled set. At exactly 60 s it is still None, and one nanosecond later it is special again.
// Copy-assigning a new handler copies its unset timing state, so the next take is special at once.
TEST(SpecialJunkTimingTest, ItimeRule) {
  orvane::testing::ManualClock clock;
  SpecialHandshakeHandler h;
  h.SpecialJunk = setOf({"i1"});
  h.ITimeout = std::chrono::seconds(60);

  EXPECT_EQ(h.TakeTaggedJunk(clock).Kind(), TaggedJunkKind::Special);  // first initiation
  EXPECT_EQ(h.TakeTaggedJunk(clock).Kind(), TaggedJunkKind::None);
  clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(h.TakeTaggedJunk(clock).Kind(), TaggedJunkKind::None);  // not strictly after
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(h.TakeTaggedJunk(clock).Kind(), TaggedJunkKind::Special);
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(h.TakeTaggedJunk(clock).Kind(), TaggedJunkKind::None);

  // Installing a handler brings the first-send rule back.
  SpecialHandshakeHandler fresh;
  fresh.SpecialJunk = setOf({"i1"});
  fresh.ITimeout = std::chrono::seconds(60);
  h = fresh;
  EXPECT_EQ(h.TakeTaggedJunk(clock).Kind(), TaggedJunkKind::Special);
}

// With a zero ITimeout, each take is due as soon as the clock has moved past the previous one. A 1
// ms step between takes is enough.
TEST(SpecialJunkTimingTest, ZeroItimeSendsWheneverTimeMoved) {
  orvane::testing::ManualClock clock;
  SpecialHandshakeHandler h;
  h.SpecialJunk = setOf({"i1"});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(h.TakeTaggedJunk(clock).Kind(), TaggedJunkKind::Special);
    clock.Advance(std::chrono::milliseconds(1));
  }
}

// The itime counts from when a special train is taken: the waits of that
// train, still running, neither delay nor hasten the next one.
TEST(SpecialJunkTimingTest, NextDueTimeCountsFromTheTaking) {
  // The train is taken at time zero and its 3 s wait finishes at 3 s. At 10 s it is not yet due,
  // and at 10.001 s it is due. If the itime counted from the end of generation, the due time would
  // be 13 s.
  orvane::testing::ManualClock clock;
  SpecialHandshakeHandler h;
  h.SpecialJunk.AppendGenerator(mustParse("i1", "<wt 3000>"));
  h.ITimeout = std::chrono::seconds(10);
  const TaggedJunkTrain taken = h.TakeTaggedJunk(clock);
  ASSERT_EQ(taken.Kind(), TaggedJunkKind::Special);
  std::thread gen([&] { EXPECT_EQ(taken.Generate(ctxOf(clock)).size(), 1u); });
  clock.WaitForSleepers(1);
  clock.Advance(std::chrono::seconds(3));
  gen.join();
  clock.Advance(std::chrono::seconds(7));
  EXPECT_EQ(h.TakeTaggedJunk(clock).Kind(), TaggedJunkKind::None);  // not strictly after
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(h.TakeTaggedJunk(clock).Kind(), TaggedJunkKind::Special);
}

// Four racing first calls all go through the handler's timing lock. Exactly one of them sees the
// first-send rule and clears it.
TEST(SpecialJunkTimingTest, OverlappingCallsSendOnce) {
  orvane::testing::ManualClock clock;
  SpecialHandshakeHandler h;
  h.SpecialJunk = setOf({"i1", "i2"});
  h.ITimeout = std::chrono::seconds(60);
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (h.TakeTaggedJunk(clock).Kind() == TaggedJunkKind::Special) {
        sent.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(sent.load(), 1);
}

// A train taken out of the handler is generated from its own copy: the
// handler may be replaced meanwhile (a configuration pass), and the new one
// starts over with its special junk.
TEST(SpecialJunkTimingTest, TakenTrainOutlivesAReplacedHandler) {
  orvane::testing::ManualClock clock;
  SpecialHandshakeHandler h;
  h.SpecialJunk.AppendGenerator(mustParse("i1", "<b 0x01>"));
  h.ControlledJunk.AppendGenerator(mustParse("j1", "<b 0x0c>"));
  h.ITimeout = std::chrono::seconds(60);
  // The taken train holds its own copy of the set, and that copy shares the generators. The 0x01
  // description therefore survives the assignment below.
  const TaggedJunkTrain taken = h.TakeTaggedJunk(clock);
  EXPECT_EQ(taken.Kind(), TaggedJunkKind::Special);
  // Taken, though not generated yet: the next initiation gets the controlled set.
  EXPECT_EQ(h.TakeTaggedJunk(clock).Kind(), TaggedJunkKind::Controlled);

  // The fresh handler's zero ITimeout and unset first-send flag make its first take special. A
  // default handler's empty sets yield None.
  SpecialHandshakeHandler fresh;
  fresh.SpecialJunk.AppendGenerator(mustParse("i1", "<b 0x02>"));
  h = fresh;
  EXPECT_EQ(taken.Generate(ctxOf(clock)), std::vector<Bytes>{Bytes{0x01}});
  const TaggedJunkTrain next = h.TakeTaggedJunk(clock);
  EXPECT_EQ(next.Kind(), TaggedJunkKind::Special);
  EXPECT_EQ(next.Generate(ctxOf(clock)), std::vector<Bytes>{Bytes{0x02}});
  EXPECT_EQ(SpecialHandshakeHandler{}.TakeTaggedJunk(clock).Kind(), TaggedJunkKind::None);
}

// With no special set there is no itime to track. Every take returns the controlled set, two
// datagrams each time.
TEST(SpecialJunkTimingTest, ControlledJunkHasNoTiming) {
  orvane::testing::ManualClock clock;
  SpecialHandshakeHandler h;
  EXPECT_EQ(h.TakeTaggedJunk(clock).Kind(), TaggedJunkKind::None);
  h.ControlledJunk = setOf({"j1", "j2"});
  for (int i = 0; i < 3; ++i) {
    const TaggedJunkTrain train = h.TakeTaggedJunk(clock);
    EXPECT_EQ(train.Kind(), TaggedJunkKind::Controlled);
    EXPECT_EQ(train.Generate(ctxOf(clock)).size(), 2u);
  }
}

}  // namespace
}  // namespace orvane::tavik
