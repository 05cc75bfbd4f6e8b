// libFuzzer entry for the tag language: any text must parse or fail cleanly,
// and what parses must describe its datagram size exactly.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/base/clock.h"
#include "engine/base/fatal.h"
#include "engine/device/tavik/special_junk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = orvane::tavik::Parse("i1", input);
  if (!parsed.ok()) {
    (void)parsed.error().Text();
    return 0;
  }
  int64_t sum = 0;
  bool waits = false;
  for (const auto& g : parsed->generators) {
    sum += g->Size();
    waits = waits || dynamic_cast<const orvane::tavik::WaitTimeoutGenerator*>(g.get()) != nullptr;
  }
  if (sum != parsed->packetSize || parsed->tagValue != input) {
    orvane::base::Fatal("tag parser: inconsistent description");
  }
  // "wt" would really sleep on the system clock; its parsing is what matters.
  if (!waits) {
    std::atomic<uint64_t> counter{0};
    const auto packet = parsed->generatePacket({orvane::base::DefaultClock(), counter});
    if (static_cast<int64_t>(packet.size()) != parsed->packetSize) {
      orvane::base::Fatal("tag parser: generated size differs from description");
    }
  }
  return 0;
}
