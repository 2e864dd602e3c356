/*
 * Turns the provider's status and the local counts into one line of text for people to read, with
 * sizes shortened to decimal units.
 */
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
  // Moves up a unit at 999.95, where one decimal would round to 1000.0: 999949 bytes give "999.9
  // kB" and 999950 give "1.0 MB". PB is the last unit, so larger values just grow.
  for (value /= 1000; value >= 999.95 && unit + 1 < units.size(); value /= 1000) ++unit;
  return fmt::format("{:.1f} {}", value, units[unit]);
}

std::string status_line(const provider::VeskShared::Status& s, const LocalCounts& local) {
  std::string line = "status: ";
  line += s.state == "signin" ? "signed out — sign in to go on" : s.state;
  if (s.reason) line += ": " + *s.reason;
  const auto n = s.conflicts.size();
  // The bracket opened here is closed at the very end, so each part between starts with a comma.
  line +=
      fmt::format(" ({} queued, {} failed, {} conflict{}, cache {} of {}", s.queued, s.failed, n,
                  n == 1 ? "" : "s", human_bytes(s.cacheBytes), human_bytes(s.cacheMaxBytes));
  if (s.plan) {
    line += ", plan " + s.plan->state;
    if (!s.plan->active()) line += ": " + s.plan->headline;
    if (s.plan->held > 0) line += fmt::format(", {} held", s.plan->held);
  }
  // A count of zero adds nothing; 3 with a reason "offline" adds ", 3 waiting (offline)".
  const auto count = [&](std::size_t n, std::string_view what, const std::string& reason) {
    if (n == 0) return;
    line += fmt::format(", {} {}", n, what);
    if (!reason.empty()) line += fmt::format(" ({})", reason);
  };
  count(local.pending, "waiting", local.pending_reason);
  count(local.unreadable, "unreadable", {});
  count(local.not_synced, "not synced", local.not_synced_reason);
  line += ")";
  return line;
}

provider::VeskShared::Status signed_out(provider::VeskShared::Status status) {
  status.state = "signin";
  // An old reason would otherwise follow the sign-in text.
  status.reason.reset();
  return status;
}

}  // namespace vesk::driver
