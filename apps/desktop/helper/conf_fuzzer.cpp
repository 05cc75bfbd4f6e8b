// libFuzzer target for the configuration file reader and the key decoder:
// any input must parse or fail cleanly, its notes must be few, short and
// free of raw control characters (they go to the log), and a parsed record
// must render one line per value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/desktop/helper/conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::helper;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)b64hex(text);
  ConfReading read = parseConf(text);
  // Line notes, their summary, the file's encoding and length, four
  // missing values or three bad keys.
  if (read.notes.size() > MaxLineNotes + 1 + 2 + 4) std::abort();
  for (const std::string& note : read.notes) {
    if (note.size() > 600) std::abort();
    for (char c : note) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7f) std::abort();
    }
  }
  if (!read.conf.ok()) {
    return 0;
  }
  const parsed& p = *read.conf;
  if (p.allowed.empty() || p.privateKey.empty() || p.address.empty()) {
    std::abort();
  }
  orvane::base::Result<std::string> rendered = p.uapi();
  if (rendered.ok()) {
    size_t lines = 0;
    for (char c : *rendered) {
      lines += c == '\n' ? 1 : 0;
    }
    // Values never carry a line break: the reader splits lines first.
    if (lines != 14 + p.allowed.size() + (p.presharedKey.empty() ? 0 : 1)) {
      std::abort();
    }
    WipeString(*rendered);
  }
  return 0;
}
