#include "vesk/driver/status_line.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>

namespace vesk::driver {

std::string human_bytes(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  constexpr std::array<const char*, 5> units = {"kB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  for (value /= 1000; value >= 999.95 && unit + 1 < units.size(); value /= 1000) ++unit;
  return fmt::format("{:.1f} {}", value, units[unit]);
}

namespace {

// The length of the UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t utf8_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  std::size_t n = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4                                    ? 4
                                                                                    : 0;
  if (n == 0 || s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i)
    if ((b(i) & 0xC0) != 0x80) return 0;
  // No overlong forms, surrogates or code points past U+10FFFF.
  if ((lead == 0xE0 && b(1) < 0xA0) || (lead == 0xED && b(1) > 0x9F) ||
      (lead == 0xF0 && b(1) < 0x90) || (lead == 0xF4 && b(1) > 0x8F))
    return 0;
  return n;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t n = c >= 0x80 ? utf8_length(text.substr(i)) : 0;
    // A C1 control (U+0080 to U+009F) is as much a terminal command as an ESC.
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (n > 0 && !c1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    for (std::size_t k = 0; k < std::max<std::size_t>(n, 1); ++k, ++i) {
      const auto e = static_cast<unsigned char>(text[i]);
      switch (e) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\x{:02x}", e);
      }
    }
  }
  return out;
}

std::string status_line(const provider::VeskShared::Status& s, std::size_t unreadable) {
  std::string line = "status: " + s.state;
  if (s.reason) line += ": " + *s.reason;
  const auto n = s.conflicts.size();
  line +=
      fmt::format(" ({} queued, {} failed, {} conflict{}, cache {} of {}", s.queued, s.failed, n,
                  n == 1 ? "" : "s", human_bytes(s.cacheBytes), human_bytes(s.cacheMaxBytes));
  if (s.plan) {
    line += ", plan " + s.plan->state;
    if (!s.plan->active()) line += ": " + s.plan->headline;
    if (s.plan->held > 0) line += fmt::format(", {} held", s.plan->held);
  }
  if (unreadable > 0) line += fmt::format(", {} unreadable", unreadable);
  line += ")";
  return line;
}

}  // namespace vesk::driver
