#include "vesk/ffi/client.hpp"

namespace vesk::ffi {

void init_logging(const std::string& log_file) { (void)log_file; }

}  // namespace vesk::ffi
