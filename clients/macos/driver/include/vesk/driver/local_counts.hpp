#pragma once

// What the replica counts of its own, beside the status the extension publishes: the driver
// program writes it to the group container whenever it changes, and the host command's status
// shows it with the rest.
//
//   replica.json   LocalCounts   vesk-provider-driver writes, vesk-host reads
//
// Like the extension's status it is the last one written: it stays after the driver stops (what
// waited then still waits for its next start), and each start of the driver writes it afresh.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "vesk/types/json.hpp"

namespace vesk::driver {

// Local changes the replica could not hand to the extension yet (and why one of them could
// not go), local files it can't read, and what it leaves out: local entries it doesn't send
// and items of the service it can't show (and why one is).
struct LocalCounts {
  std::size_t unreadable = 0;
  std::size_t pending = 0;
  std::string pending_reason;  // "disk full: /path"; empty when there is nothing to say
  std::size_t not_synced = 0;
  std::string not_synced_reason = {};  // "a symbolic link: /path"; empty: nothing to say

  static constexpr auto json() {
    namespace j = types::json;
    using R = LocalCounts;
    return j::record<R>(
        "LocalCounts", j::field("unreadable", &R::unreadable), j::field("waiting", &R::pending),
        j::field("waitingReason", &R::pending_reason), j::field("notSynced", &R::not_synced),
        j::field("notSyncedReason", &R::not_synced_reason));
  }
  friend bool operator==(const LocalCounts&, const LocalCounts&) = default;
};

// Replaces replica.json in one step (a reader sees the old counts or the new), without waiting
// for the disk: a crash costs at most counts the next start writes again.
std::expected<void, std::string> save_local_counts(const LocalCounts& counts);

// None when there is no container or no such file, or it is no JSON object of the counts (it
// is read like the extension's shared files: a regular file, a link not followed).
std::optional<LocalCounts> load_local_counts();

}  // namespace vesk::driver
