// libFuzzer target for the undo record the next start reads: any text must
// parse or be refused cleanly, and an entry either plan accepts must be
// exactly the removal it rebuilds (nothing of the text but checked fields
// reaches a command).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "apps/desktop/helper/hostnet/ip_plan.h"
#include "apps/desktop/helper/hostnet/netsh_plan.h"
#include "apps/desktop/helper/hostnet/undo_record.h"
#include "apps/desktop/helper/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::helper;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ParsedUndoRecord record = ParseUndoRecord(text);
  for (const std::string& line : record.unreadable) {
    if (QuoteShort(line).size() > 4 * LoggedPrefixBytes + 5) std::abort();
  }
  for (const UndoCommand& c : record.outstanding) {
    for (const std::optional<UndoCommand>& rebuilt :
         {IpPlan::ParseRemoval(c, "Orvane"), NetshPlan::ParseRemoval(c, "Orvane")}) {
      if (rebuilt && *rebuilt != c) std::abort();
    }
  }
  return 0;
}
