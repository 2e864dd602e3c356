/*
 * Reports a fixed system version, 14.5.0, without querying the system.
 */
#include "vesk/platform/process_info.hpp"

namespace vesk::platform {

OperatingSystemVersion operatingSystemVersion() { return {14, 5, 0}; }

}  // namespace vesk::platform
