#include "engine/conn/conn.h"

#include "engine/base/format.h"

namespace orvane::conn {

std::string ReceiveFunc::PrettyName() const {
  auto endsWith = [this](std::string_view suffix) {
    return name.size() >= suffix.size() && std::string_view(name).substr(name.size() - suffix.size()) == suffix;
  };
  if (endsWith("IPv4")) return "v4";
  if (endsWith("IPv6")) return "v6";
  if (name.empty()) return base::Sprintf("%p", static_cast<const void*>(this));
  size_t cut = name.find_last_of(".:");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

}  // namespace orvane::conn
