/*
 * Builds NetError values and their "op: cause" text, and derives the short label
 * ReceiveFunc::PrettyName gives from a function's name.
 */
#include "engine/conn/conn.h"

#include "engine/base/format.h"

namespace orvane::conn {

base::Error NetError::Make(std::string op, base::Error cause, bool temporary) {
  return base::Error(std::make_shared<const NetError>(std::move(op), std::move(cause), temporary));
}

std::string NetError::Text() const { return op_ + ": " + cause_.Text(); }

std::string ReceiveFunc::PrettyName() const {
  auto endsWith = [this](std::string_view suffix) {
    return name.size() >= suffix.size() && std::string_view(name).substr(name.size() - suffix.size()) == suffix;
  };
  if (endsWith("IPv4")) return "v4";
  if (endsWith("IPv6")) return "v6";
  if (name.empty()) return base::Sprintf("%p", static_cast<const void*>(this));
  // The label is what follows the last '.' or ':', so "testing::MemoryBind::receive" gives
  // "receive", and a name with neither is returned whole.
  size_t cut = name.find_last_of(".:");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

}  // namespace orvane::conn
