/*
 * Builds and runs tagged junk packet generators. Parse splits a value into tags, and a matching
 * entry in generatorCreator turns each tag's parameter into a Generator whose outputs are
 * concatenated into one packet. TagJunkPacketGenerators holds a list of such packets, checks that
 * the digit indexes in their names cover 1..n, and emits them in order under one wait deadline
 * while advancing the packet counter. SpecialHandshakeHandler pairs a special list, sent at most
 * once per ITimeout under timingMu_, with a controlled list used otherwise.
 */
#include "engine/device/tavik/special_junk.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include "engine/base/decimal.h"
#include "engine/base/endian.h"
#include "engine/base/hex.h"
#include "engine/device/tavik/wire_state.h"

namespace orvane::tavik {
namespace {

// Upper bounds for the r and wt tags; the checks use >, so a value equal to its bound is accepted.
constexpr int64_t maxRandomPacketSize = 1000;
constexpr int64_t maxWaitTimeoutMs = 5000;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The regular-expression class \s.
bool isPatternSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
// Adds the vertical tab to the pattern class, for trimming parameters.
bool isTrimSpace(char c) { return isPatternSpace(c) || c == '\v'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isTrimSpace(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isTrimSpace(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// Signed decimal with an optional sign, in the range of int64_t. Faults come
// in reading order: digits that leave the range before the first bad byte are
// out of range.
base::Result<int64_t> parseInt(std::string_view s) {
  // For example, '99999999999999999999x' has a syntax fault, but its digits alone overflow, so it
  // is reported as out of range; '12x' stays invalid syntax.
  const base::ParsedInt r = base::ParseInt64(s);
  bool outOfRange = r.fault == base::NumFault::Range;
  if (r.fault == base::NumFault::Syntax) {
    const size_t bad = s.find_first_not_of("0123456789", s.starts_with('+') || s.starts_with('-') ? 1 : 0);
    outOfRange = base::ParseInt64(s.substr(0, bad)).fault == base::NumFault::Range;
  }
  if (outOfRange) {
    return base::Errorf("parsing %q: value out of range", s);
  }
  if (r.fault != base::NumFault::None) {
    return base::Errorf("parsing %q: invalid syntax", s);
  }
  return r.value;
}

using generatorResult = base::Result<std::shared_ptr<Generator>>;

// Accepts a 0x or 0X prefix, and an odd digit count is padded with a leading 0, so 0xabc decodes
// as 0abc.
generatorResult newBytesGenerator(std::string_view param) {
  if (!param.starts_with("0x") && !param.starts_with("0X")) {
    return base::Errorf("not correct hex: %s", param);
  }
  std::string_view digits = param;
  if (digits.starts_with("0x")) {
    digits.remove_prefix(2);
  }
  if (digits.starts_with("0X")) {
    digits.remove_prefix(2);
  }
  std::string even;
  if (digits.size() % 2 == 1) {
    even = "0";
  }
  even += digits;
  // Only the first bad character is reported, as a one-character string.
  if (const base::HexFault f = base::CheckHex(even)) {
    return base::Errorf("hexToBytes: %w", base::Errorf("invalid hex byte: %q", std::string(1, f.byte)));
  }
  // CheckHex has passed, so the decode fills exactly half of the padded length.
  std::vector<uint8_t> bytes(even.size() / 2);
  base::DecodeCheckedHex(bytes, even);
  return std::shared_ptr<Generator>(std::make_shared<BytesGenerator>(std::move(bytes)));
}

// The c and t tags take no parameter, and any text after the name is refused.
generatorResult newPacketCounterGenerator(std::string_view param) {
  if (!param.empty()) {
    return base::Errorf("packet counter param needs to be empty: %s", param);
  }
  return std::shared_ptr<Generator>(std::make_shared<PacketCounterGenerator>());
}

generatorResult newTimestampGenerator(std::string_view param) {
  if (!param.empty()) {
    return base::Errorf("timestamp param needs to be empty: %s", param);
  }
  return std::shared_ptr<Generator>(std::make_shared<TimestampGenerator>());
}

// The size must lie in 0..1000 inclusive. Each generator gets its own freshly seeded ChaCha8
// source, and the seeding itself can fail.
generatorResult newRandomPacketGenerator(std::string_view param) {
  auto size = parseInt(param);
  if (!size.ok()) {
    return base::Errorf("random packet parse int: %w", size.error());
  }
  if (*size > maxRandomPacketSize) {
    return base::Errorf("random packet size must be less than 1000");
  }
  if (*size < 0) {
    return base::Errorf("random packet size must not be negative: %d", *size);
  }
  auto rand = NewChaCha8Rand();
  if (!rand.ok()) {
    return base::Errorf("random packet crand read: %w", rand.error());
  }
  return std::shared_ptr<Generator>(
      std::make_shared<RandomPacketGenerator>(std::move(*rand), *size));
}

generatorResult newWaitTimeoutGenerator(std::string_view param) {
  auto ms = parseInt(param);
  if (!ms.ok()) {
    return base::Errorf("timeout parse int: %w", ms.error());
  }
  // 5000 itself is accepted.
  if (*ms > maxWaitTimeoutMs) {
    return base::Errorf("timeout must be less than 5000ms");
  }
  // A negative delay is accepted and waits not at all; clamping here also
  // keeps the conversion to nanoseconds from overflowing.
  const int64_t wait = std::max<int64_t>(*ms, 0);
  return std::shared_ptr<Generator>(
      std::make_shared<WaitTimeoutGenerator>(std::chrono::milliseconds(wait)));
}

// unique marks tags allowed only once per value; Parse tracks this by table position.
struct creatorEntry {
  std::string_view name;
  generatorResult (*create)(std::string_view param);
  bool unique;
};

// generatorCreator and uniqueTags in one table, fixed at start.
constexpr std::array<creatorEntry, 5> generatorCreator = {{
    {"b", newBytesGenerator, false},
    {"c", newPacketCounterGenerator, true},
    {"t", newTimestampGenerator, true},
    {"r", newRandomPacketGenerator, false},
    {"wt", newWaitTimeoutGenerator, false},
}};

base::Error errNotConsecutive() { return base::Errorf("junk packet index should be consecutive"); }

}  // namespace

// Returns the same fixed bytes on every call.
std::vector<uint8_t> BytesGenerator::Generate(const GenerateContext&) { return value; }

// The lock serializes draws from the generator's random source; the buffer is sized before the
// lock is taken.
std::vector<uint8_t> RandomPacketGenerator::Generate(const GenerateContext&) {
  std::vector<uint8_t> out(static_cast<size_t>(size));
  base::MutexLock l(mu_);
  cha8Rand->Read(out);
  return out;
}

// Whole Unix seconds from the context clock, as 8 big-endian bytes.
std::vector<uint8_t> TimestampGenerator::Generate(const GenerateContext& ctx) {
  std::vector<uint8_t> out(8);
  base::StoreBigEndian64(out.data(), static_cast<uint64_t>(ctx.clock.UnixNanos() / 1000000000));
  return out;
}

// Emits nothing and only delays. When a deadline is set, the delay is cut to the time left before
// waitsEnd, and it is skipped once that time has passed. With a cancel source the wait may end
// early, and its result is ignored.
std::vector<uint8_t> WaitTimeoutGenerator::Generate(const GenerateContext& ctx) {
  base::Duration wait = waitTimeout;
  if (ctx.waitsEnd != base::Duration::max()) {
    wait = std::min(wait, ctx.waitsEnd - ctx.clock.Now());
  }
  if (wait <= base::Duration::zero()) {
    return {};
  }
  if (ctx.cancel != nullptr) {
    (void)ctx.clock.WaitFor(*ctx.cancel, wait);
  } else {
    ctx.clock.SleepFor(wait);
  }
  return {};
}

// The current counter value as 8 big-endian bytes; GeneratePackets advances it between packets.
std::vector<uint8_t> PacketCounterGenerator::Generate(const GenerateContext& ctx) {
  std::vector<uint8_t> out(8);
  base::StoreBigEndian64(out.data(), ctx.packetCounter.load());
  return out;
}

// Concatenates the outputs in tag order; here packetSize only sizes the reservation.
std::vector<uint8_t> TagJunkPacketGenerator::generatePacket(const GenerateContext& ctx) const {
  std::vector<uint8_t> packet;
  packet.reserve(static_cast<size_t>(std::max<int64_t>(packetSize, 0)));
  for (const auto& generator : generators) {
    const std::vector<uint8_t> part = generator->Generate(ctx);
    packet.insert(packet.end(), part.begin(), part.end());
  }
  return packet;
}

// The name must be two characters long, with the second a decimal digit read as the index, so i3
// gives 3; the first character is not checked.
base::Result<int> TagJunkPacketGenerator::nameIndex() const {
  if (name.size() != 2) {
    return base::Errorf("name must be 2 character long: %s", name);
  }
  auto index = parseInt(std::string_view(name).substr(1, 1));
  if (!index.ok()) {
    return base::Errorf("name 2 char should be an int %w", index.error());
  }
  return static_cast<int>(*index);
}

// Keeps length in step with tagGenerators.
void TagJunkPacketGenerators::AppendGenerator(TagJunkPacketGenerator generator) {
  tagGenerators.push_back(std::move(generator));
  ++length;
}

// present has n+1 slots, so every index 0..n can be marked. Every slot 1..n must be filled, so an
// index of 0 leaves one of them empty and always ends in the consecutive error. With i1 and i3, n
// is 2 and 3 is out of range.
base::Error TagJunkPacketGenerators::Validate() const {
  const size_t n = tagGenerators.size();
  std::vector<bool> present(n + 1, false);
  for (const auto& g : tagGenerators) {
    auto index = g.nameIndex();
    if (!index.ok()) {
      return base::Errorf("name index: %w", index.error());
    }
    if (*index < 0 || static_cast<size_t>(*index) > n) {
      return errNotConsecutive();
    }
    present[static_cast<size_t>(*index)] = true;
  }
  for (size_t i = 1; i <= n; ++i) {
    if (!present[i]) {
      return errNotConsecutive();
    }
  }
  return {};
}

// The deadline is the earlier of the caller's and MaxTrainWait from now, and every wait tag in the
// train shares it. Each packet has its parsed packetSize: shorter output is zero-padded and longer
// output truncated. The counter rises once per packet, then by DefaultJunkCount, with a negative
// count taken as 0.
std::vector<std::vector<uint8_t>> TagJunkPacketGenerators::GeneratePackets(
    const GenerateContext& train) const {
  GenerateContext ctx = train;
  ctx.waitsEnd = std::min(train.waitsEnd, train.clock.Now() + MaxTrainWait);
  const uint64_t junkCount = static_cast<uint64_t>(std::max<int64_t>(DefaultJunkCount, 0));
  std::vector<std::vector<uint8_t>> packets;
  packets.reserve(tagGenerators.size() + junkCount);
  for (const auto& g : tagGenerators) {
    std::vector<uint8_t>& buf =
        packets.emplace_back(static_cast<size_t>(std::max<int64_t>(g.packetSize, 0)), 0);
    const std::vector<uint8_t> packet = g.generatePacket(ctx);
    std::copy_n(packet.begin(), std::min(buf.size(), packet.size()), buf.begin());
    ctx.packetCounter.fetch_add(1);
  }
  ctx.packetCounter.fetch_add(junkCount);
  return packets;
}

// True only when some wt generator has a positive delay; its creator has already clamped negative
// delays to 0.
bool TagJunkPacketGenerators::Waits() const {
  for (const auto& g : tagGenerators) {
    for (const auto& generator : g.generators) {
      const auto* wait = dynamic_cast<const WaitTimeoutGenerator*>(generator.get());
      if (wait != nullptr && wait->waitTimeout > base::Duration::zero()) {
        return true;
      }
    }
  }
  return false;
}

// A None train yields no packets.
std::vector<std::vector<uint8_t>> TaggedJunkTrain::Generate(const GenerateContext& ctx) const {
  if (kind_ == TaggedJunkKind::None) {
    return {};
  }
  return set_.GeneratePackets(ctx);
}

// The name and the original tag value of each packet, in append order.
std::vector<IpcFields> TagJunkPacketGenerators::IpcGetFields() const {
  std::vector<IpcFields> fields;
  fields.reserve(tagGenerators.size());
  for (const auto& g : tagGenerators) {
    fields.push_back({g.name, g.tagValue});
  }
  return fields;
}

// Copies the timing state under other's lock and releases it before taking its own, so the two
// locks are never held together; the self-check keeps the same mutex from being locked twice.
SpecialHandshakeHandler& SpecialHandshakeHandler::operator=(const SpecialHandshakeHandler& other) {
  if (this == &other) {
    return *this;
  }
  bool firstDone;
  base::Duration next;
  {
    base::MutexLock l(other.timingMu_);
    firstDone = other.isFirstDone;
    next = other.nextItime;
  }
  SpecialJunk = other.SpecialJunk;
  ControlledJunk = other.ControlledJunk;
  ITimeout = other.ITimeout;
  IsSet = other.IsSet;
  base::MutexLock l(timingMu_);
  isFirstDone = firstDone;
  nextItime = next;
  return *this;
}

// Both lists are validated so that both errors can appear, joined.
base::Error SpecialHandshakeHandler::Validate() const {
  return base::Join({SpecialJunk.Validate(), ControlledJunk.Validate()});
}

// The comparison is strict: at exactly nextItime it is not yet time.
bool SpecialHandshakeHandler::isTimeToSendSpecial(base::Clock& clock) const {
  return clock.Now() > nextItime;
}

// The first call with a non-empty special list always sends it; later calls send it only after
// nextItime has passed, and each send restarts the interval. When the special list is empty or not
// yet due, the controlled list is used; with neither, the train is None.
TaggedJunkTrain SpecialHandshakeHandler::TakeTaggedJunk(base::Clock& clock) const {
  if (!SpecialJunk.IsEmpty()) {
    base::MutexLock l(timingMu_);
    bool due = true;
    if (!isFirstDone) {
      isFirstDone = true;
    } else {
      due = isTimeToSendSpecial(clock);
    }
    if (due) {
      const base::Duration now = clock.Now();
      // itime comes straight from the configuration; saturate rather than
      // overflow for absurd values.
      if (ITimeout > base::Duration::zero() && now > base::Duration::max() - ITimeout) {
        nextItime = base::Duration::max();
      } else if (ITimeout < base::Duration::zero() && now < base::Duration::min() - ITimeout) {
        nextItime = base::Duration::min();
      } else {
        nextItime = now + ITimeout;
      }
      return TaggedJunkTrain(TaggedJunkKind::Special, SpecialJunk);
    }
  }
  if (!ControlledJunk.IsEmpty()) {
    return TaggedJunkTrain(TaggedJunkKind::Controlled, ControlledJunk);
  }
  return {};
}

// Scans up to the first '>', skipping non-letters, for a run of letters that is either closed at
// once or followed by a pattern space and at least one more character before '>'. The parameter is
// that remainder, trimmed, so 'b 0x01>' gives b and 0x01. A run followed by anything else is
// skipped and the scan resumes after it.
std::optional<Tag> parseTag(std::string_view piece) {
  const size_t close = piece.find('>');
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  size_t i = 0;
  while (i < close) {
    if (!isLetter(piece[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < close && isLetter(piece[end])) {
      ++end;
    }
    // Directly closed, or white space and at least one parameter character
    // before the ">".
    if (end == close) {
      return Tag{std::string(piece.substr(i, end - i)), ""};
    }
    if (isPatternSpace(piece[end]) && close - end >= 2) {
      return Tag{std::string(piece.substr(i, end - i)),
                 std::string(trimSpace(piece.substr(end, close - end)))};
    }
    i = end;
  }
  return std::nullopt;
}

// Splits on '<', and text before the first one is ignored. Each later piece must be at least two
// characters long and hold exactly one '>'; text after that '>' in the piece is ignored by
// parseTag.
base::Result<TagJunkPacketGenerator> Parse(std::string_view name, std::string_view input) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t lt = input.find('<', start);
    if (lt == std::string_view::npos) {
      pieces.push_back(input.substr(start));
      break;
    }
    pieces.push_back(input.substr(start, lt - start));
    start = lt + 1;
  }
  // Input without a '<' has no tags.
  if (pieces.size() == 1) {
    return base::Errorf("empty input: %s", input);
  }
  const std::vector<std::string_view> tagPieces(pieces.begin() + 1, pieces.end());

  TagJunkPacketGenerator result;
  std::array<bool, generatorCreator.size()> used{};
  for (std::string_view piece : tagPieces) {
    if (piece.size() < 2) {
      return base::Errorf("empty tag in input: %s", tagPieces);
    }
    if (std::count(piece.begin(), piece.end(), '>') != 1) {
      return base::Errorf("ill formated input: %s", input);
    }
    const std::optional<Tag> tag = parseTag(piece);
    if (!tag) {
      return base::Errorf("no tag name found in: %s", piece);
    }
    size_t k = 0;
    while (k < generatorCreator.size() && generatorCreator[k].name != tag->Name) {
      ++k;
    }
    if (k == generatorCreator.size()) {
      return base::Errorf("invalid tag: %s", tag->Name);
    }
    if (generatorCreator[k].unique) {
      if (used[k]) {
        return base::Errorf("tag %s needs to be unique", tag->Name);
      }
      used[k] = true;
    }
    auto generator = generatorCreator[k].create(tag->Param);
    if (!generator.ok()) {
      return base::Errorf("gen: %w", generator.error());
    }
    // A running total of the generators' Size values, checked after each tag so the first one to
    // overflow is reported; MaxSegmentSize itself is allowed.
    result.packetSize += (*generator)->Size();
    // Refused here, where the user sees it, rather than when a transport
    // cannot carry the datagram before every initiation.
    if (result.packetSize > MaxSegmentSize) {
      return base::Errorf("packet size must be at most %d bytes", MaxSegmentSize);
    }
    result.generators.push_back(std::move(*generator));
  }
  // The name and the unsplit input are kept for IpcGetFields to report.
  result.name = std::string(name);
  result.tagValue = std::string(input);
  return result;
}

}  // namespace orvane::tavik
