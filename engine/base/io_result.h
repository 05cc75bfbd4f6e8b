// The outcome of a batch call on a transport or an adapter: how many
// datagrams or packets were handled, and the error that came with them. Both
// matter: a partial count can come with an error. A plain value.
#pragma once

#include "engine/base/error.h"

namespace orvane::base {

struct IOResult {
  int n = 0;
  Error err;
};

}  // namespace orvane::base
