// Windows: the platform's reader/writer lock stands as it is; it does not
// admit nested shared holds either, which is what the Linux build checks.
#include "engine/base/mutex.h"

namespace orvane::base {

RWMutex::RWMutex() = default;

}  // namespace orvane::base
