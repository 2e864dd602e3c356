// The status line: what a signed-out device shows, and the replica's own counts after the rest.

#include "vesk/driver/status_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::driver {
namespace {

using provider::VeskShared;

// Each row of a table pairs a service status with local counts, and status_line must turn the pair
// into exactly the expected text. This helper builds the status half from the three fields the
// rows vary; some rows then pass it through signed_out before it is stored. The rows share no
// state, so their order doesn't matter.
VeskShared::Status status(std::string state, std::optional<std::string> reason = std::nullopt,
                          std::int64_t queued = 0) {
  // Fields not set below keep their defaults, which the expected lines show as 0 failed, 0
  // conflicts and a cache of 0 B of 0 B.
  VeskShared::Status s;
  s.state = std::move(state);
  s.reason = std::move(reason);
  s.queued = queued;
  return s;
}

TEST(StatusLine, SaysWhatTheUserMustActOn) {
  struct Case {
    const char* what;
    VeskShared::Status status;
    // A count of zero leaves its part out: unreadable 1 with pending 0 gives "1 unreadable" and no
    // "waiting".
    LocalCounts local;
    std::string line;
  };
  // Designated initializers must follow the declaration order of LocalCounts, unreadable before
  // pending, though the line prints waiting first. The offline row expects signed_out to keep "no
  // network" out of the line.
  const std::vector<Case> cases = {
      {"the service refused the session",
       status("signin", "the session was revoked"),
       {},
       "status: signed out — sign in to go on: the session was revoked (0 queued, 0 failed, 0 "
       "conflicts, cache 0 B of 0 B)"},
      {"signed out here while paused",
       signed_out(status("paused", std::nullopt, 4)),
       {},
       "status: signed out — sign in to go on (4 queued, 0 failed, 0 conflicts, cache 0 B of 0 "
       "B)"},
      {"signed out here while offline",
       signed_out(status("offline", "no network")),
       {},
       "status: signed out — sign in to go on (0 queued, 0 failed, 0 conflicts, cache 0 B of 0 "
       "B)"},
      {"local changes waiting, with their reason, and unreadable files",
       status("ok"),
       {.unreadable = 2, .pending = 3, .pending_reason = "disk full: /home/u/Vesk/.vesk"},
       "status: ok (0 queued, 0 failed, 0 conflicts, cache 0 B of 0 B, 3 waiting (disk full: "
       "/home/u/Vesk/.vesk), 2 unreadable)"},
      {"local changes waiting without a reason",
       status("ok"),
       {.unreadable = 0, .pending = 1, .pending_reason = ""},
       "status: ok (0 queued, 0 failed, 0 conflicts, cache 0 B of 0 B, 1 waiting)"},
      {"what the replica doesn't sync, with why one of them isn't, after the rest",
       status("ok"),
       {.unreadable = 1,
        .pending = 0,
        .pending_reason = "",
        .not_synced = 3,
        .not_synced_reason = "a symbolic link: /home/u/Vesk/link"},
       "status: ok (0 queued, 0 failed, 0 conflicts, cache 0 B of 0 B, 1 unreadable, 3 not "
       "synced (a symbolic link: /home/u/Vesk/link))"},
      {"nothing of the replica's own",
       status("syncing", std::nullopt, 1),
       {},
       "status: syncing (1 queued, 0 failed, 0 conflicts, cache 0 B of 0 B)"},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one mismatch doesn't hide the rows after it.
    EXPECT_EQ(status_line(c.status, c.local), c.line) << c.what;
  }
}

}  // namespace
}  // namespace vesk::driver
