#pragma once

// The one line the driver prints for each new status the extension publishes.

#include <optional>
#include <string>
#include <string_view>

#include "vesk/driver/local_counts.hpp"
#include "vesk/provider/shared.hpp"
#include "vesk/types/utf8.hpp"

namespace vesk::driver {

// "status: syncing (3 queued, 0 failed, 1 conflict, cache 1.2 MB of 10.0 GB, plan active)";
// an offline or sign-in reason follows the state word after a colon; the plan's headline
// follows its state when it is not active. The moment of the status is left out, so two
// statuses that differ only in it give the same line. A device that must sign in again
// (state "signin") shows "signed out — sign in to go on".
// The replica's own counts follow the rest: ", 3 waiting (disk full: /path), 2 unreadable,
// 1 not synced (a symbolic link: /path)".
std::string status_line(const provider::VeskShared::Status& status, const LocalCounts& local = {});

// The status as it stands once the device has no session: it can do nothing until the user
// signs in again, whatever the extension published last.
provider::VeskShared::Status signed_out(provider::VeskShared::Status status);

// Every line the programs print goes through it.
using types::utf8::printable;

// Bytes for people: "512 B", "1.2 kB", "3.4 MB", "10.0 GB" (powers of 1000).
std::string human_bytes(std::uint64_t bytes);

}  // namespace vesk::driver
