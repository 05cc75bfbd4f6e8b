// libFuzzer target for the configuration file reader and the key decoder:
// any input must parse or fail cleanly, and a parsed record must render
// one line per value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/desktop/helper/conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::helper;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)b64hex(text);
  orvane::base::Result<parsed> p = parseConf(text);
  if (!p.ok()) {
    return 0;
  }
  if (p->allowed.empty() || p->privateKey.empty() || p->address.empty()) {
    std::abort();
  }
  orvane::base::Result<std::string> rendered = p->uapi();
  if (rendered.ok()) {
    size_t lines = 0;
    for (char c : *rendered) {
      lines += c == '\n' ? 1 : 0;
    }
    // Values never carry a line break: the reader splits lines first.
    if (lines != 14 + p->allowed.size()) {
      std::abort();
    }
    WipeString(*rendered);
  }
  return 0;
}
