/*
 * Fatal writes the message and a newline to stderr as one buffer, then aborts.
 */
#include "engine/base/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvane::base {

void Fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace orvane::base
