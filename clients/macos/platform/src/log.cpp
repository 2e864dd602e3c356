/*
 * Turns a message into a stamped line and writes it to standard error. `log` makes the message
 * printable, lets `format` add level, subsystem and category, and puts the UTC time in front.
 */
#include "vesk/platform/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "vesk/types/utf8.hpp"

namespace vesk::platform {

namespace {

std::string_view levelWord(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Notice:
      return "notice";
    case LogLevel::Error:
      return "error";
    case LogLevel::Fault:
      return "fault";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "info";
}

}  // namespace

std::string Logger::format(LogLevel level, std::string_view message) const {
  return fmt::format("{} [{}:{}] {}", levelWord(level), subsystem_, category_, message);
}

void Logger::log(LogLevel level, std::string_view message) const {
  using namespace std::chrono;
  auto now = floor<milliseconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day ymd(day);
  // The time since midnight; rounding down to milliseconds turns 0.1239 seconds into .123.
  hh_mm_ss hms(now - day);
  std::string line =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {}\n", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                  hms.subseconds().count(),
                  format(level, types::utf8::printable(message)));
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A failed write drops the rest of the line, as there is nowhere left to report it.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace vesk::platform
