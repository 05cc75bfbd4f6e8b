// Special and controlled junk: user-described datagrams sent at the head of
// the junk train before a handshake initiation.
//
// Each `i1`..`i5` / `j1`..`j3` value is a tag expression ("<b 0x0102><r 4><c>")
// that Parse turns into a TagJunkPacketGenerator; the configuration collects
// them into the two TagJunkPacketGenerators of a SpecialHandshakeHandler.
// Tags: "b" fixed bytes, "c" the owner's 64-bit datagram counter (big-endian), "t" the
// Unix time in seconds (big-endian), "r" random bytes, "wt" a delay in ms.
//
// Errors: Parse and Validate return plain errors; the configuration wraps
// them. Input never aborts.
//
// Thread-safety: descriptions are immutable once parsed, except that an "r"
// tag draws from its own generator under its own lock and a "wt" tag blocks
// the generating thread on the injected clock. TakeTaggedJunk keeps its
// timing state under a small lock of the handler's own, so overlapping calls
// are safe; the lists themselves are changed only while the owner holds the
// obfuscation settings lock exclusively. A taken train shares the
// generators and is generated with no lock held: its waits (at most
// MaxTrainWait in all) hold up nobody else.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/error.h"
#include "engine/base/mutex.h"
#include "engine/base/notification.h"
#include "engine/device/tavik/chacha8.h"

namespace orvane::tavik {

using EnumTag = std::string;

struct Tag {
  EnumTag Name;
  std::string Param;
};

// The most one junk train waits in all, whatever its "wt" tags add up to
// (one value can hold thousands of them); the same bound as one tag's.
inline constexpr base::Duration MaxTrainWait = std::chrono::milliseconds(5000);

// What generating datagrams reads and advances: the clock ("t", "wt", the
// itime rule) and the owner's datagram counter ("c"). A notified `cancel`
// ends every wait at once; `waitsEnd` (on the clock's Now() scale) is when
// the waits of the train being generated run out.
struct GenerateContext {
  base::Clock& clock;
  std::atomic<uint64_t>& packetCounter;
  base::Notification* cancel = nullptr;
  base::Duration waitsEnd = base::Duration::max();
};

// One tag's emitter. Generate returns exactly Size() bytes.
class Generator {
 public:
  virtual ~Generator() = default;
  [[nodiscard]] virtual std::vector<uint8_t> Generate(const GenerateContext& ctx) = 0;
  [[nodiscard]] virtual int64_t Size() const = 0;
};

class BytesGenerator final : public Generator {
 public:
  explicit BytesGenerator(std::vector<uint8_t> value)
      : value(std::move(value)), size(static_cast<int64_t>(this->value.size())) {}
  std::vector<uint8_t> Generate(const GenerateContext& ctx) override;
  int64_t Size() const override { return size; }

  const std::vector<uint8_t> value;
  const int64_t size;
};

class RandomPacketGenerator final : public Generator {
 public:
  RandomPacketGenerator(std::unique_ptr<ChaCha8Rand> rand, int64_t size)
      : cha8Rand(std::move(rand)), size(size) {}
  std::vector<uint8_t> Generate(const GenerateContext& ctx) override;
  int64_t Size() const override { return size; }

 private:
  base::Mutex mu_;
  std::unique_ptr<ChaCha8Rand> cha8Rand ORVANE_PT_GUARDED_BY(mu_);
  const int64_t size;
};

class TimestampGenerator final : public Generator {
 public:
  std::vector<uint8_t> Generate(const GenerateContext& ctx) override;
  int64_t Size() const override { return 8; }
};

class WaitTimeoutGenerator final : public Generator {
 public:
  explicit WaitTimeoutGenerator(base::Duration waitTimeout) : waitTimeout(waitTimeout) {}
  std::vector<uint8_t> Generate(const GenerateContext& ctx) override;
  int64_t Size() const override { return 0; }

  const base::Duration waitTimeout;
};

class PacketCounterGenerator final : public Generator {
 public:
  std::vector<uint8_t> Generate(const GenerateContext& ctx) override;
  int64_t Size() const override { return 8; }
};

// The description of one datagram.
struct TagJunkPacketGenerator {
  std::string name;
  std::string tagValue;
  int64_t packetSize = 0;
  std::vector<std::shared_ptr<Generator>> generators;

  // The datagram: every generator's output in order; "wt" waits and "c" reads
  // the counter at their places.
  [[nodiscard]] std::vector<uint8_t> generatePacket(const GenerateContext& ctx) const;
  // The key's number: "i3" -> 3.
  [[nodiscard]] base::Result<int> nameIndex() const;
};

struct IpcFields {
  std::string Key;
  std::string Value;
};

// An ordered set of descriptions, in the order their keys arrived.
struct TagJunkPacketGenerators {
  std::vector<TagJunkPacketGenerator> tagGenerators;
  int64_t length = 0;
  int64_t DefaultJunkCount = 0;

  void AppendGenerator(TagJunkPacketGenerator generator);
  [[nodiscard]] bool IsEmpty() const { return tagGenerators.empty(); }
  // The keys must be numbered 1..n without gap or repetition, in any order.
  [[nodiscard]] base::Error Validate() const;
  // One datagram per description, in list order, each advancing the
  // counter by one; then the counter advances by DefaultJunkCount for the
  // random junk that follows in the same train. The "wt" waits of the
  // whole set end MaxTrainWait after the start, or when `ctx.cancel` is
  // notified; each datagram is still generated whole.
  [[nodiscard]] std::vector<std::vector<uint8_t>> GeneratePackets(const GenerateContext& ctx) const;
  [[nodiscard]] std::vector<IpcFields> IpcGetFields() const;
  // Whether generating the set may wait (a "wt" tag of more than 0 ms).
  [[nodiscard]] bool Waits() const;
};

enum class TaggedJunkKind : uint8_t { None, Special, Controlled };

// The head of one initiation's junk train, taken out of a handler: which
// set it is and a copy of that set, to be generated later with no lock held
// (the copy shares the generators).
class TaggedJunkTrain {
 public:
  TaggedJunkTrain() = default;
  TaggedJunkTrain(TaggedJunkKind kind, TagJunkPacketGenerators set) : kind_(kind), set_(std::move(set)) {}

  [[nodiscard]] TaggedJunkKind Kind() const { return kind_; }
  // The set's datagrams (GeneratePackets); none for TaggedJunkKind::None.
  [[nodiscard]] std::vector<std::vector<uint8_t>> Generate(const GenerateContext& ctx) const;

 private:
  TaggedJunkKind kind_ = TaggedJunkKind::None;
  TagJunkPacketGenerators set_;
};

class SpecialHandshakeHandler {
 public:
  SpecialHandshakeHandler() = default;
  SpecialHandshakeHandler(const SpecialHandshakeHandler&) = delete;
  // Copies everything, the timing state included.
  SpecialHandshakeHandler& operator=(const SpecialHandshakeHandler& other)
      ORVANE_EXCLUDES(timingMu_, other.timingMu_);

  // Validates SpecialJunk, then ControlledJunk; joins the failures.
  [[nodiscard]] base::Error Validate() const;

  // The head of the next initiation's junk train: the special set when it
  // is due (the first call after install, then the first call more than
  // ITimeout after the previous special train was taken), else the
  // controlled set, else nothing. Taking the special set restarts its
  // itime.
  [[nodiscard]] TaggedJunkTrain TakeTaggedJunk(base::Clock& clock) const ORVANE_EXCLUDES(timingMu_);

  TagJunkPacketGenerators SpecialJunk;
  TagJunkPacketGenerators ControlledJunk;
  base::Duration ITimeout{0};
  bool IsSet = false;

 private:
  [[nodiscard]] bool isTimeToSendSpecial(base::Clock& clock) const ORVANE_REQUIRES(timingMu_);

  mutable base::Mutex timingMu_;
  // The timing state changes while the lists are only read (the owner's
  // settings lock held shared), hence its own lock.
  mutable bool isFirstDone ORVANE_GUARDED_BY(timingMu_) = false;
  mutable base::Duration nextItime ORVANE_GUARDED_BY(timingMu_){0};
};

// Parses one tag expression for the key `name`.
[[nodiscard]] base::Result<TagJunkPacketGenerator> Parse(std::string_view name,
                                                          std::string_view input);

// The tag in one piece of text that followed a "<": the first run of ASCII
// letters followed by ">" or by white space, a parameter and ">". None when
// no such run exists.
[[nodiscard]] std::optional<Tag> parseTag(std::string_view piece);

}  // namespace orvane::tavik
