/*
 * Validates one configuration transaction's junk, size and message-type settings, writes the
 * accepted ones into the device's record, wire state and mode, and uses the resulting tables to
 * classify received datagrams and build prefixed messages. ApplyPostConfig fills the WireState
 * size and junk tables and the atomic type values that ClassifyDatagram reads, and installs the
 * junk creator kind that PrefixedMessage takes. Each check only appends to an error list, so later
 * checks still run after a failure. The list is joined once at the end.
 */
#include "engine/device/tavik/protocol.h"

#include <algorithm>

#include "engine/base/endian.h"
#include "engine/base/ipc_error.h"

namespace orvane::tavik {
namespace {

// Wraps a formatted message as an IPC error with code IpcErrorInvalid, the kind every range and
// clash check below reports.
template <class... A>
base::Error invalid(std::string_view fmt, const A&... args) {
  return base::ipcErrorf(base::IpcErrorInvalid, fmt, args...);
}

// One row per message-type setting: the log line for falling back to the default, the log line for
// taking a custom value, the default itself, and a member pointer that selects the field in
// tavikSecCfgType, so one loop handles all four.
struct headerRule {
  const char* defaultLog;
  const char* updateLog;
  uint32_t defaultValue;
  uint32_t tavikSecCfgType::*field;
};

// Row order is init, response, underload, transport, and it matches both the local types array and
// the positions of WireState::types() that the loop stores into.
constexpr std::array<headerRule, 4> headerRules = {{
    {"UAPI: Using default init type", "UAPI: Updating init_packet_magic_header",
     DefaultMessageInitiationType, &tavikSecCfgType::InitPacketMagicHeader},
    {"UAPI: Using default response type", "UAPI: Updating response_packet_magic_header",
     DefaultMessageResponseType, &tavikSecCfgType::ResponsePacketMagicHeader},
    {"UAPI: Using default underload type", "UAPI: Updating underload_packet_magic_header",
     DefaultMessageCookieReplyType, &tavikSecCfgType::UnderloadPacketMagicHeader},
    {"UAPI: Using default transport type", "UAPI: Updating transport_packet_magic_header",
     DefaultMessageTransportType, &tavikSecCfgType::TransportPacketMagicHeader},
}};

}  // namespace

// Returns success at once when neither key group was set, leaving record, mode and tables
// untouched. Otherwise t holds the transaction's values and d the device's; checks read t and
// write d only on acceptance, so d keeps its earlier value whenever a value is refused.
base::Error ApplyPostConfig(const ConfigTarget& target, Protocol& temp, const base::Logger& log) {
  if (!NeedsPostConfig(temp)) {
    return {};
  }
  std::vector<base::Error> errs;
  tavikSecCfgType& t = temp.TavikSecCfg;
  tavikSecCfgType& d = target.tavik.TavikSecCfg;

  // A refused value never reaches the device: what it already holds stays in
  // force. Every bound is compared without arithmetic on the untrusted value,
  // so values near the 64-bit limits cannot wrap past a check.
  if (t.JunkPacketCount < 0) {
    errs.push_back(invalid("JunkPacketCount should be non negative"));
  } else if (t.JunkPacketCount > MaxJunkPacketCount) {
    // For example, a count of 129 against the bound of 128 lands here, and d's count stays as it
    // was.
    errs.push_back(invalid("JunkPacketCount: %d; should be at most %d", t.JunkPacketCount,
                           MaxJunkPacketCount));
  } else {
    d.JunkPacketCount = t.JunkPacketCount;
  }

  // Lengths below zero have no datagram; they are refused here so the
  // generator never sees them.
  if (t.JunkPacketCount > 0 && t.JunkPacketMaxSize == t.JunkPacketMinSize &&
      t.JunkPacketMaxSize < MaxSegmentSize) {
    // A single length min==max is widened to [min, min+1) when junk is sent, so 50,50 becomes
    // 50,51, and temp is changed too. The widening stops once max reaches MaxSegmentSize, so the
    // increment never nears the 64-bit limit. 2015 still widens to 2016 and is then refused below.
    t.JunkPacketMaxSize++;
  }
  // A negative min is only reported here; the range below is then not installed, because the last
  // branch of the chain requires min >= 0.
  if (t.JunkPacketMinSize < 0) {
    errs.push_back(invalid("JunkPacketMinSize should be non negative"));
  }
  if (t.JunkPacketMaxSize < 0) {
    errs.push_back(invalid("JunkPacketMaxSize should be non negative"));
  } else if (t.JunkPacketMaxSize >= MaxSegmentSize) {
    // An oversized max does not keep the old range: the device gets the smallest range [0,1) while
    // the error is reported.
    d.JunkPacketMinSize = 0;
    d.JunkPacketMaxSize = 1;
    errs.push_back(invalid("JunkPacketMaxSize: %d; should be smaller than maxSegmentSize: %d",
                           t.JunkPacketMaxSize, MaxSegmentSize));
  } else if (t.JunkPacketMaxSize < t.JunkPacketMinSize) {
    // Both bounds stay as the device had them.
    errs.push_back(invalid("maxSize: %d; should be greater than minSize: %d", t.JunkPacketMaxSize,
                           t.JunkPacketMinSize));
  } else if (t.JunkPacketMinSize >= 0) {
    // The range is taken whole or not at all.
    d.JunkPacketMinSize = t.JunkPacketMinSize;
    d.JunkPacketMaxSize = t.JunkPacketMaxSize;
  }

  // The header size sits on the constant side of the comparison, so a huge s1 never has it added.
  // With an initiation of 148 and a segment limit of 2016, the largest accepted s1 is 1867.
  if (t.InitPacketJunkSize < 0) {
    errs.push_back(invalid("InitPacketJunkSize should be non negative"));
  } else if (t.InitPacketJunkSize >= MaxSegmentSize - MessageInitiationSize) {
    errs.push_back(
        invalid("init header size(148) + junkSize:%d; should be smaller than maxSegmentSize: %d",
                t.InitPacketJunkSize, MaxSegmentSize));
  } else {
    d.InitPacketJunkSize = t.InitPacketJunkSize;
  }

  // Same scheme as the init prefix; with a response of 92, the largest accepted s2 is 1923.
  if (t.ResponsePacketJunkSize < 0) {
    errs.push_back(invalid("ResponsePacketJunkSize should be non negative"));
  } else if (t.ResponsePacketJunkSize >= MaxSegmentSize - MessageResponseSize) {
    errs.push_back(invalid(
        "response header size(92) + junkSize:%d; should be smaller than maxSegmentSize: %d",
        t.ResponsePacketJunkSize, MaxSegmentSize));
  } else {
    d.ResponsePacketJunkSize = t.ResponsePacketJunkSize;
  }

  // Resolved type values in headerRules order. These, not d's fields, feed the distinctness check
  // and both tables.
  std::array<uint32_t, 4> types{};
  // The atomic type values on the receive side. Each is stored as soon as its rule resolves,
  // before the clash check, so clashing values are still put in force.
  const std::array<std::atomic<uint32_t>*, 4> inForce = target.wire.types();
  for (size_t i = 0; i < headerRules.size(); ++i) {
    const headerRule& rule = headerRules[i];
    const uint32_t want = t.*rule.field;
    // A configured 1..4 always means this message's own default, never
    // another message's number.
    if (want <= 4) {
      // Zero also falls in this branch, so an unset header maps to its own default. For example,
      // init 3 logs the default line and puts the init default in force.
      log.Verbosef("%s", rule.defaultLog);
      types[i] = rule.defaultValue;
      // The device's copy reports what is in force: nothing custom.
      d.*rule.field = 0;
    } else {
      log.Verbosef("%s", rule.updateLog);
      d.*rule.field = want;
      types[i] = want;
    }
    inForce[i]->store(types[i]);
  }
  // All six pairs of the four types are compared. A clash is reported, but the tables below are
  // still rebuilt from the clashing values.
  bool distinct = true;
  for (size_t i = 0; i < types.size(); ++i) {
    for (size_t j = i + 1; j < types.size(); ++j) {
      distinct = distinct && types[i] != types[j];
    }
  }
  if (!distinct) {
    errs.push_back(invalid("magic headers should differ; got: init:%d; recv:%d; unde:%d; tran:%d",
                           types[0], types[1], types[2], types[3]));
  }

  // Built from d, so a refused prefix size uses the device's earlier value. For example, s1 12
  // gives 160 and s2 0 gives 92.
  const int64_t initSize = d.InitPacketJunkSize + MessageInitiationSize;
  const int64_t responseSize = d.ResponsePacketJunkSize + MessageResponseSize;
  // Equal handshake lengths could not be told apart by size, so both tables keep their earlier
  // contents. For example, s1 0 and s2 56 give 148 and 148.
  if (initSize == responseSize) {
    errs.push_back(invalid("new init size:%d; and new response size:%d; should differ", initSize,
                           responseSize));
  } else {
    // Both tables are built locally and assigned only after both are complete. A repeated key in a
    // later insert overwrites the earlier entry.
    PacketSizeTable sizes;
    sizes.insert(initSize, types[0]);
    sizes.insert(responseSize, types[1]);
    sizes.insert(MessageCookieReplySize, types[2]);
    sizes.insert(MessageTransportSize, types[3]);
    JunkSizeTable junk;
    junk.insert(types[0], d.InitPacketJunkSize);
    junk.insert(types[1], d.ResponsePacketJunkSize);
    // Cookie reply and transport messages carry no prefix, so their offset is 0.
    junk.insert(types[2], 0);
    junk.insert(types[3], 0);
    target.wire.packetSizeToMsgType = sizes;
    target.wire.msgTypeToJunkSize = junk;
  }

  // Created from d as it now stands, so the generator follows the device's values, including
  // earlier ones kept after a refusal. On failure a default-constructed creator replaces the old
  // one.
  auto creator = NewJunkCreator(d);
  if (creator.ok()) {
    target.tavik.JunkCreator = std::move(*creator);
  } else {
    target.tavik.JunkCreator = junkCreator();
    errs.push_back(creator.error());
  }

  // Only a handler that passes Validate replaces the device's, and it takes its default junk
  // counts from the transaction's t value, not from d. An invalid handler leaves both handler and
  // mode unchanged. Without the handler key, the mode drops to VersionTavik but the existing
  // handler is kept.
  if (temp.HandshakeHandler.IsSet) {
    if (base::Error err = temp.HandshakeHandler.Validate()) {
      errs.push_back(invalid("handshake handler validate: %w", err));
    } else {
      SpecialHandshakeHandler& handler = target.tavik.HandshakeHandler;
      handler = temp.HandshakeHandler;
      handler.SpecialJunk.DefaultJunkCount = t.JunkPacketCount;
      handler.ControlledJunk.DefaultJunkCount = t.JunkPacketCount;
      target.version.store(VersionTavikSpecialHandshake);
    }
  } else {
    target.version.store(VersionTavik);
  }

  // An empty list joins to success; otherwise there is one line per error, in check order.
  return base::Join(std::move(errs));
}

std::optional<Classified> ClassifyDatagram(std::span<const uint8_t> datagram, Version version,
                                           const WireState& wire, const base::Logger& log) {
  // Datagrams shorter than four bytes have no room for a type word and are dropped.
  if (datagram.size() < 4) {
    return std::nullopt;
  }
  // In default mode the leading little-endian word is the type and nothing is stripped.
  if (version == VersionDefault) {
    return Classified{base::LoadLittleEndian32(datagram.data()), 0};
  }
  // A length found in the size table names a handshake type. Its junk size is the expected prefix,
  // and the type word must sit right after it: a 160-byte initiation with a 12-byte prefix reads
  // its type at offset 12.
  if (const std::optional<uint32_t> type = wire.packetSizeToMsgType.find(static_cast<int64_t>(datagram.size()))) {
    const int64_t offset = wire.msgTypeToJunkSize.find(*type).value_or(0);
    // The sign test comes first and the sum is unsigned 64-bit, so the four-byte read stays inside
    // the datagram.
    if (offset >= 0 && static_cast<uint64_t>(offset) + 4 <= datagram.size() &&
        base::LoadLittleEndian32(datagram.data() + offset) == *type) {
      return Classified{*type, static_cast<size_t>(offset)};
    }
    // A length match without the type word at its offset is taken as a transport message that
    // shares that length. Its type is read from the leading word with offset 0.
    log.Verbosef("transport packet lined up with another msg type");
    return Classified{base::LoadLittleEndian32(datagram.data()), 0};
  }
  // Lengths outside the table are accepted only as transport messages.
  const uint32_t type = base::LoadLittleEndian32(datagram.data());
  if (type != wire.MessageTransportType.load(std::memory_order_relaxed)) {
    log.Verbosef("tavikSec: Received message with unknown type: %d", type);
    return std::nullopt;
  }
  return Classified{type, 0};
}

// A zero prefixSize skips the creator entirely. A negative one reserves nothing extra, because the
// clamp keeps the size_t cast from wrapping, and it is still passed to AppendJunk.
base::Result<std::vector<uint8_t>> PrefixedMessage(const junkCreator& creator, int64_t prefixSize,
                                                   std::span<const uint8_t> message) {
  std::vector<uint8_t> buf;
  buf.reserve(static_cast<size_t>(std::max<int64_t>(prefixSize, 0)) + message.size());
  if (prefixSize != 0) {
    // On a junk error the partial buffer is dropped and only the error is returned.
    if (base::Error err = creator.AppendJunk(buf, prefixSize)) {
      return err;
    }
  }
  buf.insert(buf.end(), message.begin(), message.end());
  return buf;
}

}  // namespace orvane::tavik
