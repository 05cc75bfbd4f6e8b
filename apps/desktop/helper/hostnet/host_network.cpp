#include "apps/desktop/helper/hostnet/host_network.h"

#include <cstdint>

#include "engine/base/decimal.h"
#include "engine/base/format.h"

namespace orvane::helper {

std::pair<std::string, std::string> cidrToRoute(std::string_view cidr) {
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) {
    return {std::string(cidr), "255.255.255.255"};
  }
  // A decimal integer with an optional sign; anything outside 0..32 skips.
  const base::ParsedInt len = base::ParseInt64(cidr.substr(slash + 1));
  if (len.fault != base::NumFault::None || len.value < 0 || len.value > 32) {
    return {};
  }
  const int n = static_cast<int>(len.value);
  const uint32_t mask = n == 0 ? 0 : ~uint32_t{0} << (32 - n);
  return {std::string(cidr.substr(0, slash)),
          base::Sprintf("%d.%d.%d.%d", mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff,
                        mask & 0xff)};
}

bool isFullTunnel(const std::vector<std::string>& allowed) {
  return allowed.size() == 1 && allowed.front() == "0.0.0.0/0";
}

}  // namespace orvane::helper
