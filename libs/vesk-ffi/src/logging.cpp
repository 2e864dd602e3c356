#include <cstdlib>
#include <mutex>

#include "vesk/core/log.hpp"
#include "vesk/ffi/client.hpp"

namespace vesk::ffi {

namespace log = core::log;

void init_logging(const std::string& log_file) {
  // The first caller sets logging up; concurrent first callers wait for it, later ones find
  // it done, also when the file could not be opened.
  static std::once_flag once;
  std::call_once(once, [&] {
    const char* env = std::getenv("VESK_LOG");
    std::optional<log::Filter> filter = env ? log::Filter::parse(env) : std::nullopt;
    if (!filter) filter = log::Filter::parse("info");
    log::Sink sink = log::file_sink(log_file, std::move(*filter));
    if (sink) log::install_sink(std::move(sink));
  });
}

}  // namespace vesk::ffi
