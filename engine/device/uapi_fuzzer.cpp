// Feeds arbitrary configuration text to a device over the memory transport
// and adapter: no input may crash it, and a get must work afterwards.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/base/logger.h"
#include "engine/base/netip.h"
#include "engine/device/device.h"
#include "testing/manual_clock.h"
#include "testing/memory_bind.h"
#include "testing/memory_tun.h"

namespace {

struct Fixture {
  Fixture()
      : bind(std::make_shared<orvane::testing::MemoryBind>(network, *orvane::base::Addr::Parse("10.0.0.1"))),
        tun(std::make_shared<orvane::testing::MemoryTun>()) {
    device = orvane::device::NewDevice(tun, bind, orvane::base::Logger(nullptr, nullptr), clock);
  }
  orvane::testing::ManualClock clock;
  orvane::testing::MemoryNetwork network;
  std::shared_ptr<orvane::testing::MemoryBind> bind;
  std::shared_ptr<orvane::testing::MemoryTun> tun;
  std::unique_ptr<orvane::device::Device> device;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One device per input keeps inputs independent: the message types and
  // the packet counter live in its own wire state.
  Fixture f;
  (void)f.device->IpcSet(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)f.device->IpcGet();
  f.device->Close();
  return 0;
}
