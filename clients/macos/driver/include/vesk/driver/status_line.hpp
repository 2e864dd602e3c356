#pragma once

// The one line the driver prints for each new status the extension publishes.

#include <string>
#include <string_view>

#include "vesk/provider/shared.hpp"
#include "vesk/types/utf8.hpp"

namespace vesk::driver {

// "status: syncing (3 queued, 0 failed, 1 conflict, cache 1.2 MB of 10.0 GB, plan active)";
// an offline or sign-in reason follows the state word after a colon; the plan's headline
// follows its state when it is not active. The moment of the status is left out, so two
// statuses that differ only in it give the same line.
// Local files the replica can't read are counted after the rest: ", 2 unreadable".
std::string status_line(const provider::VeskShared::Status& status, std::size_t unreadable = 0);

// Every line the programs print goes through it.
using types::utf8::printable;

// Bytes for people: "512 B", "1.2 kB", "3.4 MB", "10.0 GB" (powers of 1000).
std::string human_bytes(std::uint64_t bytes);

}  // namespace vesk::driver
