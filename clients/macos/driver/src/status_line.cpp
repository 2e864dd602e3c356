#include "vesk/driver/status_line.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "vesk/platform/file_manager.hpp"

namespace vesk::driver {

std::string human_bytes(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  constexpr std::array<const char*, 5> units = {"kB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  for (value /= 1000; value >= 999.95 && unit + 1 < units.size(); value /= 1000) ++unit;
  return fmt::format("{:.1f} {}", value, units[unit]);
}

std::string status_line(const provider::VeskShared::Status& s, const LocalCounts& local) {
  std::string line = "status: ";
  line += s.state == "signin" ? "signed out — sign in to go on" : s.state;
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

namespace {

constexpr std::string_view kCountsFile = "replica.json";
// Far more than the counts and two reasons take.
constexpr std::size_t kCountsBytes = 64 * 1024;

}  // namespace

void save_local_counts(const LocalCounts& counts) {
  if (auto container = provider::VeskShared::container()) {
    [[maybe_unused]] auto written = platform::writeAtomically(
        *container / kCountsFile, types::json::write(counts), platform::Flush::Lazy);
  }
}

std::optional<LocalCounts> load_local_counts() {
  auto container = provider::VeskShared::container();
  if (!container) return std::nullopt;
  // Only a regular file, not a link in its place, and no more than the counts can take.
  const int fd =
      ::open((*container / kCountsFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::size_t got = 0;
    bytes.resize(kCountsBytes + 1);
    for (ssize_t n;
         got < bytes.size() && (n = ::read(fd, bytes.data() + got, bytes.size() - got)) > 0;)
      got += static_cast<std::size_t>(n);
    bytes.resize(got);
  }
  ::close(fd);
  if (bytes.size() > kCountsBytes) return std::nullopt;
  auto counts = types::json::read<LocalCounts>(bytes);
  if (!counts) return std::nullopt;
  return std::move(*counts);
}

provider::VeskShared::Status signed_out(provider::VeskShared::Status status) {
  status.state = "signin";
  status.reason.reset();
  return status;
}

}  // namespace vesk::driver
