// Feeds arbitrary text to the configuration protocol's lines (reader and
// parser) and its whole-text check, without a device: no input may crash
// them, each operation must be the one its key names, and the check must
// refuse any text with a line the parser refuses.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <optional>
#include <string_view>
#include <variant>

#include "engine/conn/std_net_bind.h"
#include "engine/device/tavik/protocol.h"
#include "engine/device/uapi_parse.h"

namespace uapi = orvane::device::uapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  uapi::TextStreamBuf buf(text);
  std::istream r(&buf);
  uapi::SetLines lines(r);
  orvane::tavik::Protocol pass;
  bool refused = false;
  while (std::optional<uapi::Line> parsed = lines.Next()) {
    if (!parsed->op.ok()) {
      refused = true;
      break;
    }
    if (static_cast<size_t>(parsed->key) != parsed->op->index() + 1) std::abort();
    std::visit(
        [&pass](auto& op) {
          if constexpr (requires { uapi::AddToPass(pass, op); }) uapi::AddToPass(pass, op);
        },
        *parsed->op);
  }
  // Never opened: it only parses endpoints.
  orvane::conn::StdNetBind bind;
  if (refused && !uapi::CheckSet(text, bind)) std::abort();
  return 0;
}
