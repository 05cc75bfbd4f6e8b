/*
 * Table-driven tests for ApplyPostConfig, ClassifyDatagram and PrefixedMessage. Target plays the
 * device: it owns the record, the mode atomic and the wire state that ConfigTarget refers to, and
 * it records every log line. fill writes the nine numeric settings into a transaction and marks it
 * set. ClassifyTest first applies one configuration, with an init prefix of 12 and custom types
 * 100 to 400, so its datagram cases depend on the tables that setup leaves behind.
 */
#include "engine/device/tavik/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/ipc_error.h"

namespace orvane::tavik {
namespace {

// A device's side of a pass.
struct Target {
  Protocol tavik;
  std::atomic<Version> version{VersionDefault};
  WireState wire;
  // Serializes appends from the logger callback.
  std::mutex logMu;
  std::vector<std::string> logs;

  // Built fresh on each call and holding only references to the members, so the Target must
  // outlive any pass that uses it.
  ConfigTarget target() { return ConfigTarget{.tavik = tavik, .version = version, .wire = wire}; }
  // Each message handed to the first callback is appended to logs under logMu.
  base::Logger logger() {
    return base::Logger(
        [this](std::string_view m) {
          std::lock_guard l(logMu);
          logs.emplace_back(m);
        },
        nullptr);
  }
  base::Error apply(Protocol& temp) { return ApplyPostConfig(target(), temp, logger()); }
  // Reads the four in-force type values in init, response, underload, transport order.
  std::array<uint32_t, 4> typeValues() {
    const auto t = wire.types();
    return {t[0]->load(), t[1]->load(), t[2]->load(), t[3]->load()};
  }
};

// Fields in the order fill writes them: junk count, min, max, init prefix, response prefix, then
// the four header values. A braced case may stop early, and the remaining fields stay 0.
struct Numbers {
  int64_t jc = 0, jmin = 0, jmax = 0, s1 = 0, s2 = 0;
  uint32_t h1 = 0, h2 = 0, h3 = 0, h4 = 0;
};

// Sets IsSet so NeedsPostConfig is true; HandshakeHandler is left as constructed.
void fill(Protocol& temp, const Numbers& n) {
  tavikSecCfgType& c = temp.TavikSecCfg;
  c.IsSet = true;
  c.JunkPacketCount = n.jc;
  c.JunkPacketMinSize = n.jmin;
  c.JunkPacketMaxSize = n.jmax;
  c.InitPacketJunkSize = n.s1;
  c.ResponsePacketJunkSize = n.s2;
  c.InitPacketMagicHeader = n.h1;
  c.ResponsePacketMagicHeader = n.h2;
  c.UnderloadPacketMagicHeader = n.h3;
  c.TransportPacketMagicHeader = n.h4;
}

// Text that each expected error message is compared with after this prefix.
constexpr const char* kIpc = "IPC error -22: ";
// Largest int64_t, used to show that no check wraps.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(ApplyPostConfigTest, EachCheck) {
  struct Case {
    const char* name;
    Numbers in;
    std::string err;  // "" for success
    Numbers device;   // the device's record afterwards
    // Expected in-force types; cases that keep every header at 0 to 4 leave the defaults 1, 2, 3,
    // 4.
    std::array<uint32_t, 4> types = {1, 2, 3, 4};
  };
  // Each case starts from a fresh Target, so device shows 0 wherever the pass refused a value.
  // 'count above the bound' keeps count 0 while its valid range 40..70 is still installed. In 'max
  // at segment size', 2015,2015 widens to 2016 and is refused, so the range becomes 0,1. In 'equal
  // handshake sizes', 56+92 equals 0+148.
  const std::vector<Case> cases = {
      {"client defaults", {4, 40, 70, 0, 0, 1, 2, 3, 4}, "", {4, 40, 70, 0, 0, 0, 0, 0, 0}},
      {"equal bounds widen", {3, 50, 50}, "", {3, 50, 51}},
      {"no junk no widening", {0, 0, 0}, "", {0, 0, 0}},
      // A refused value leaves the device's own in force.
      {"negative count", {-1, 10, 20}, "JunkPacketCount should be non negative", {0, 10, 20}},
      {"largest count", {128, 40, 70}, "", {128, 40, 70}},
      {"count above the bound", {129, 40, 70}, "JunkPacketCount: 129; should be at most 128", {0, 40, 70}},
      {"huge count",
       {1000000000000, 40, 70},
       "JunkPacketCount: 1000000000000; should be at most 128",
       {0, 40, 70}},
      {"max at segment size",
       {1, 2015, 2015},
       "JunkPacketMaxSize: 2016; should be smaller than maxSegmentSize: 2016",
       {1, 0, 1}},
      {"max below min", {1, 100, 50}, "maxSize: 50; should be greater than minSize: 100", {1, 0, 0}},
      {"negative min", {1, -5, 20}, "JunkPacketMinSize should be non negative", {1, 0, 0}},
      {"negative max", {0, 0, -3}, "JunkPacketMaxSize should be non negative", {0, 0, 0}},
      // Values near the 64-bit limits must not wrap past a check.
      {"equal bounds at the limit",
       {1, kMax, kMax},
       "JunkPacketMaxSize: 9223372036854775807; should be smaller than maxSegmentSize: 2016",
       {1, 0, 1}},
      {"max at the limit",
       {0, 0, kMax},
       "JunkPacketMaxSize: 9223372036854775807; should be smaller than maxSegmentSize: 2016",
       {0, 0, 1}},
      {"s1 at the limit",
       {0, 0, 0, kMax},
       "init header size(148) + junkSize:9223372036854775807; should be smaller than maxSegmentSize: 2016",
       {}},
      {"s1 that would wrap past the check",
       {0, 0, 0, kMax - 147},
       "init header size(148) + junkSize:9223372036854775660; should be smaller than maxSegmentSize: 2016",
       {}},
      {"s2 at the limit",
       {0, 0, 0, 0, kMax},
       "response header size(92) + junkSize:9223372036854775807; should be smaller than maxSegmentSize: 2016",
       {}},
      {"largest s1", {0, 0, 0, 1867}, "", {0, 0, 0, 1867}},
      {"s1 too large",
       {0, 0, 0, 1868},
       "init header size(148) + junkSize:1868; should be smaller than maxSegmentSize: 2016",
       {}},
      {"negative s1", {0, 0, 0, -1}, "InitPacketJunkSize should be non negative", {}},
      {"largest s2", {0, 0, 0, 0, 1923}, "", {0, 0, 0, 0, 1923}},
      {"s2 too large",
       {0, 0, 0, 0, 1924},
       "response header size(92) + junkSize:1924; should be smaller than maxSegmentSize: 2016",
       {}},
      {"negative s2", {0, 0, 0, 0, -1}, "ResponsePacketJunkSize should be non negative", {}},
      {"equal handshake sizes",
       {0, 0, 0, 0, 56},
       "new init size:148; and new response size:148; should differ",
       {0, 0, 0, 0, 56}},
      {"custom headers",
       {0, 0, 0, 0, 0, 100, 200, 300, 400},
       "",
       {0, 0, 0, 0, 0, 100, 200, 300, 400},
       {100, 200, 300, 400}},
      {"clashing headers",
       {0, 0, 0, 0, 0, 5, 5},
       "magic headers should differ; got: init:5; recv:5; unde:3; tran:4",
       {0, 0, 0, 0, 0, 5, 5},
       {5, 5, 3, 4}},
      {"another message's default is this one's default",
       {0, 0, 0, 0, 0, 3, 1, 4, 2},
       "",
       {},
       {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target t;
    Protocol temp;
    fill(temp, c.in);
    const base::Error err = t.apply(temp);
    if (c.err.empty()) {
      // Success cases must produce no error; the text is printed only on failure.
      EXPECT_FALSE(err) << err.Text();
    } else {
      // A case with one failing check yields exactly one line, so the whole text is compared.
      EXPECT_EQ(err.Text(), kIpc + c.err);
      const auto* ipc = err.As<base::IPCError>();
      ASSERT_NE(ipc, nullptr);
      EXPECT_EQ(ipc->code, base::IpcErrorInvalid);
    }
    const tavikSecCfgType& d = t.tavik.TavikSecCfg;
    EXPECT_EQ(d.JunkPacketCount, c.device.jc);
    EXPECT_EQ(d.JunkPacketMinSize, c.device.jmin);
    EXPECT_EQ(d.JunkPacketMaxSize, c.device.jmax);
    EXPECT_EQ(d.InitPacketJunkSize, c.device.s1);
    EXPECT_EQ(d.ResponsePacketJunkSize, c.device.s2);
    EXPECT_EQ(d.InitPacketMagicHeader, c.device.h1);
    EXPECT_EQ(d.ResponsePacketMagicHeader, c.device.h2);
    EXPECT_EQ(d.UnderloadPacketMagicHeader, c.device.h3);
    EXPECT_EQ(d.TransportPacketMagicHeader, c.device.h4);
    EXPECT_EQ(t.typeValues(), c.types);
    // Every case sets IsSet without a handshake handler, so the mode ends at VersionTavik even
    // when checks fail.
    EXPECT_EQ(t.version.load(), VersionTavik);
    // The creator always follows the device's record as it now stands.
    EXPECT_EQ(t.tavik.JunkCreator.tavikSecCfg().JunkPacketMaxSize, c.device.jmax);
    // A generator is present in every case, including those with refused values.
    EXPECT_TRUE(t.tavik.JunkCreator.hasGenerator());
  }
}

// Five independent failures: the count, the range order, both prefix sizes, and four equal headers
// of 7. The prefixes are refused, so d keeps 0 and the handshake lengths 148 and 92 still differ,
// which adds no sixth error. Errors come out in check order, and each cause stays an IPCError.
TEST(ApplyPostConfigTest, SeveralFailuresJoinedInOrder) {
  Target t;
  Protocol temp;
  fill(temp, {-2, 100, 50, 1900, 1924, 7, 7, 7, 7});
  const base::Error err = t.apply(temp);
  EXPECT_EQ(err.Text(),
            "IPC error -22: JunkPacketCount should be non negative\n"
            "IPC error -22: maxSize: 50; should be greater than minSize: 100\n"
            "IPC error -22: init header size(148) + junkSize:1900; should be smaller than "
            "maxSegmentSize: 2016\n"
            "IPC error -22: response header size(92) + junkSize:1924; should be smaller than "
            "maxSegmentSize: 2016\n"
            "IPC error -22: magic headers should differ; got: init:7; recv:7; unde:7; tran:7");
  ASSERT_EQ(err.Causes().size(), 5u);
  for (const base::Error& cause : err.Causes()) {
    const auto* ipc = cause.As<base::IPCError>();
    ASSERT_NE(ipc, nullptr);
    EXPECT_EQ(ipc->code, base::IpcErrorInvalid);
  }
}

// Values collected with IsSet clear must not reach the device: mode, record, tables and generator
// all stay at their defaults.
TEST(ApplyPostConfigTest, NothingSetChangesNothing) {
  Target t;
  Protocol temp;
  temp.TavikSecCfg.JunkPacketCount = 5;  // collected but IsSet is clear
  EXPECT_FALSE(NeedsPostConfig(temp));
  EXPECT_FALSE(t.apply(temp));
  EXPECT_EQ(t.version.load(), VersionDefault);
  EXPECT_EQ(t.tavik.TavikSecCfg.JunkPacketCount, 0);
  EXPECT_TRUE(t.wire.packetSizeToMsgType.empty());
  EXPECT_FALSE(t.tavik.JunkCreator.hasGenerator());
}

// Headers 3 and 0 both fall at or below 4 and log the default line, while 200 and 400 log the
// update line, in init-to-transport order.
TEST(ApplyPostConfigTest, HeaderLogLines) {
  Target t;
  Protocol temp;
  fill(temp, {0, 0, 0, 0, 0, 3, 200, 0, 400});
  ASSERT_FALSE(t.apply(temp));
  EXPECT_EQ(t.logs, (std::vector<std::string>{
                        "UAPI: Using default init type",
                        "UAPI: Updating response_packet_magic_header",
                        "UAPI: Using default underload type",
                        "UAPI: Updating transport_packet_magic_header",
                    }));
}

// An init prefix of 12 gives an initiation length of 160 = 148+12; the response, cookie reply and
// transport lengths stay 92, 64 and 32.
TEST(ApplyPostConfigTest, TablesRebuiltWholeOrKept) {
  Target t;
  Protocol first;
  fill(first, {0, 0, 0, 12, 0, 100, 200, 300, 400});
  ASSERT_FALSE(t.apply(first));
  const std::vector<std::pair<int64_t, uint32_t>> sizes = {
      {160, 100}, {92, 200}, {64, 300}, {32, 400}};
  for (auto [size, type] : sizes) {
    EXPECT_EQ(t.wire.packetSizeToMsgType.find(size), type) << size;
  }
  EXPECT_EQ(t.wire.packetSizeToMsgType.size(), 4u);
  EXPECT_EQ(t.wire.msgTypeToJunkSize.find(100), 12);
  EXPECT_EQ(t.wire.msgTypeToJunkSize.find(200), 0);
  EXPECT_EQ(t.wire.msgTypeToJunkSize.find(300), 0);
  EXPECT_EQ(t.wire.msgTypeToJunkSize.find(400), 0);

  // Equal handshake sizes: both tables stay as they were.
  Protocol second;
  // Prefixes 0 and 56 both give 148, so this pass fails the size check and the tables from the
  // first pass remain; 148 is never inserted.
  fill(second, {0, 0, 0, 0, 56});
  EXPECT_TRUE(t.apply(second));
  EXPECT_EQ(t.wire.packetSizeToMsgType.find(160), 100u);
  EXPECT_EQ(t.wire.packetSizeToMsgType.find(148), std::nullopt);
  EXPECT_EQ(t.wire.msgTypeToJunkSize.find(100), 12);
}

// Types 9 and 9 clash, yet the tables are still built. Lengths 158 = 148+10 and 112 = 92+20 both
// map to 9, and the junk table keeps the later entry for 9, the response's 20.
TEST(ApplyPostConfigTest, ClashingTypesLaterEntryWins) {
  Target t;
  Protocol temp;
  fill(temp, {0, 0, 0, 10, 20, 9, 9});
  EXPECT_TRUE(t.apply(temp));
  EXPECT_EQ(t.wire.packetSizeToMsgType.find(158), 9u);
  EXPECT_EQ(t.wire.packetSizeToMsgType.find(112), 9u);
  EXPECT_EQ(t.wire.msgTypeToJunkSize.find(9), 20);
}

// A later pass with default headers, 0 for the response among them, resets the in-force types to 1
// to 4 and clears all four custom header fields in the record.
TEST(ApplyPostConfigTest, DefaultsAppliedLaterClearTheDevicesHeaders) {
  Target t;
  Protocol custom;
  fill(custom, {0, 0, 0, 0, 0, 100, 200, 300, 400});
  ASSERT_FALSE(t.apply(custom));
  Protocol defaults;
  fill(defaults, {0, 0, 0, 0, 0, 1, 0, 3, 4});
  ASSERT_FALSE(t.apply(defaults));
  const tavikSecCfgType& d = t.tavik.TavikSecCfg;
  EXPECT_EQ(t.typeValues(), (std::array<uint32_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(d.InitPacketMagicHeader, 0u);
  EXPECT_EQ(d.ResponsePacketMagicHeader, 0u);
  EXPECT_EQ(d.UnderloadPacketMagicHeader, 0u);
  EXPECT_EQ(d.TransportPacketMagicHeader, 0u);
}

// Parses a tag value, or records a test failure and returns an empty generator so the test goes
// on.
TagJunkPacketGenerator parsed(std::string_view key, std::string_view value) {
  auto g = Parse(key, value);
  if (!g.ok()) {
    ADD_FAILURE() << g.error().Text();
    return {};
  }
  return std::move(*g);
}

// The handler's junk counts come from the pass's JunkPacketCount of 4. A second pass without the
// handler key sets VersionTavik but keeps the installed generators.
TEST(ApplyPostConfigTest, ValidHandlerInstalledWithJunkCount) {
  Target t;
  Protocol temp;
  fill(temp, {4, 40, 70});
  temp.HandshakeHandler.IsSet = true;
  temp.HandshakeHandler.SpecialJunk.AppendGenerator(parsed("i1", "<b 0x01>"));
  temp.HandshakeHandler.ControlledJunk.AppendGenerator(parsed("j1", "<b 0x02>"));
  temp.HandshakeHandler.ITimeout = std::chrono::seconds(60);
  ASSERT_FALSE(t.apply(temp));
  EXPECT_EQ(t.version.load(), VersionTavikSpecialHandshake);
  const SpecialHandshakeHandler& h = t.tavik.HandshakeHandler;
  EXPECT_EQ(h.SpecialJunk.tagGenerators.size(), 1u);
  EXPECT_EQ(h.ControlledJunk.tagGenerators.size(), 1u);
  EXPECT_EQ(h.SpecialJunk.DefaultJunkCount, 4);
  EXPECT_EQ(h.ControlledJunk.DefaultJunkCount, 4);
  EXPECT_EQ(h.ITimeout, std::chrono::seconds(60));

  // A later pass without tag keys keeps the handler but drops to mode 1.
  Protocol plain;
  fill(plain, {2, 10, 20});
  ASSERT_FALSE(t.apply(plain));
  EXPECT_EQ(t.version.load(), VersionTavik);
  EXPECT_EQ(t.tavik.HandshakeHandler.SpecialJunk.tagGenerators.size(), 1u);
}

// i1 and i3 skip index 2, and j2 stands without a j1, so both lists fail Validate. The joined
// message is wrapped once as an IPC error, giving two lines, and the mode and the empty handler
// from the first pass remain.
TEST(ApplyPostConfigTest, InvalidHandlerLeavesModeAndHandler) {
  Target t;
  Protocol temp;
  fill(temp, {0, 0, 0});
  ASSERT_FALSE(t.apply(temp));
  ASSERT_EQ(t.version.load(), VersionTavik);

  Protocol bad;
  bad.HandshakeHandler.IsSet = true;
  bad.HandshakeHandler.SpecialJunk.AppendGenerator(parsed("i1", "<b 0x01>"));
  bad.HandshakeHandler.SpecialJunk.AppendGenerator(parsed("i3", "<b 0x03>"));
  bad.HandshakeHandler.ControlledJunk.AppendGenerator(parsed("j2", "<b 0x03>"));
  const base::Error err = t.apply(bad);
  EXPECT_EQ(err.Text(),
            "IPC error -22: handshake handler validate: junk packet index should be "
            "consecutive\njunk packet index should be consecutive");
  EXPECT_EQ(t.version.load(), VersionTavik);
  EXPECT_TRUE(t.tavik.HandshakeHandler.SpecialJunk.IsEmpty());
}

class ClassifyTest : public ::testing::Test {
 protected:
  // Applies an init prefix of 12 with types 100 to 400 through a default Logger, giving lengths
  // 160, 92, 64 and 32 and an init offset of 12.
  void SetUp() override {
    Protocol temp;
    fill(temp, {0, 0, 0, 12, 0, 100, 200, 300, 400});
    ASSERT_FALSE(ApplyPostConfig(ConfigTarget{.tavik = device, .version = version, .wire = wire}, temp,
                                 base::Logger()));
  }

  // Appends without a lock, unlike Target's logger.
  base::Logger logger() {
    return base::Logger([this](std::string_view m) { logs.emplace_back(m); }, nullptr);
  }

  Protocol device;
  std::atomic<Version> version{VersionDefault};
  WireState wire;
  std::vector<std::string> logs;
};

// Fills the datagram with a filler byte and writes type little-endian at typeOffset; typeOffset+4
// must not exceed size.
std::vector<uint8_t> datagram(size_t size, size_t typeOffset, uint32_t type) {
  std::vector<uint8_t> d(size, 0xee);
  for (size_t i = 0; i < 4; ++i) {
    d[typeOffset + i] = static_cast<uint8_t>(type >> (8 * i));
  }
  return d;
}

// In 'transport at initiation length', the 160-byte datagram matches init, but offset 12 holds
// filler rather than 100, so it falls back to the leading word and logs. In 'initiation with
// another prefix length', 148 is in no table and 100 is not the transport type, so the datagram is
// dropped.
TEST_F(ClassifyTest, ByLengthAndLeadingType) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::optional<Classified> want;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"prefixed initiation", datagram(160, 12, 100), Classified{100, 12}, ""},
      {"response without prefix", datagram(92, 0, 200), Classified{200, 0}, ""},
      {"cookie reply", datagram(64, 0, 300), Classified{300, 0}, ""},
      {"keepalive", datagram(32, 0, 400), Classified{400, 0}, ""},
      {"transport of another length", datagram(100, 0, 400), Classified{400, 0}, ""},
      {"transport at initiation length", datagram(160, 0, 400), Classified{400, 0},
       "transport packet lined up with another msg type"},
      {"transport at cookie length", datagram(64, 0, 400), Classified{400, 0},
       "transport packet lined up with another msg type"},
      {"initiation with another prefix length", datagram(148, 0, 100), std::nullopt,
       "tavikSec: Received message with unknown type: 100"},
      {"junk", datagram(40, 0, 0x01020304), std::nullopt,
       "tavikSec: Received message with unknown type: 16909060"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    const auto got = ClassifyDatagram(c.in, VersionTavik, wire, logger());
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->type, c.want->type);
      EXPECT_EQ(got->offset, c.want->offset);
    }
    // Expects exactly the one log line the case names, or none.
    EXPECT_EQ(logs, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
}

// VersionDefault ignores the tables: a 160-byte datagram with a leading 1 reads as type 1 with no
// offset.
TEST_F(ClassifyTest, DefaultModeReadsTheLeadingType) {
  const auto got = ClassifyDatagram(datagram(160, 0, 1), VersionDefault, wire, logger());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, 1u);
  EXPECT_EQ(got->offset, 0u);
}

// Bytes from 4 on are distinct, so the comparison would catch any shift. The device's creator adds
// a 12-byte prefix to make 160 bytes, and these classify back to the original message after the
// offset. A zero prefix returns the message unchanged.
TEST_F(ClassifyTest, PrefixedMessageRoundTrips) {
  std::vector<uint8_t> message = datagram(MessageInitiationSize, 0, 100);
  for (size_t i = 4; i < message.size(); ++i) {
    message[i] = static_cast<uint8_t>(i);
  }
  auto prefixed = PrefixedMessage(device.JunkCreator, device.TavikSecCfg.InitPacketJunkSize, message);
  ASSERT_TRUE(prefixed.ok());
  ASSERT_EQ(prefixed->size(), 160u);
  const auto got = ClassifyDatagram(*prefixed, VersionTavik, wire, logger());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, 100u);
  EXPECT_EQ(std::vector<uint8_t>(prefixed->begin() + static_cast<ptrdiff_t>(got->offset), prefixed->end()),
            message);

  auto plain = PrefixedMessage(device.JunkCreator, 0, message);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, message);
}

}  // namespace
}  // namespace orvane::tavik
