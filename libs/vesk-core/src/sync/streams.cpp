// The sync loop's event-stream watchers, one per attached workspace. Not started yet: until
// they are, server changes arrive with the periodic pull and with sync-now.

#include "vesk/core/sync.hpp"

namespace vesk::core::sync {

void Loop::ensure_streams() {}

}  // namespace vesk::core::sync
