// libFuzzer target for the INI form: any input must read or fail cleanly,
// and whatever the writer accepts must read back into the same INI text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/engine/ini_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::engine;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)IsIni(text);
  (void)IniToUapi(text);

  auto ini = UapiToIni(text);
  if (!ini.ok()) return 0;
  auto uapi = IniToUapi(ini->View());
  if (!uapi.ok()) std::abort();
  auto again = UapiToIni(uapi->View());
  if (!again.ok() || again->View() != ini->View()) std::abort();
  return 0;
}
