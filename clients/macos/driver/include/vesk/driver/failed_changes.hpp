#pragma once

// The local changes that failed for good, as the host command lists them: read from the core's
// state database of the signed-in account, which the extension may be writing meanwhile.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vesk::driver {

struct FailedChange {
  std::string journal_id;
  std::string name;    // the entry's name as this device shows it; "?" when unknown
  std::string reason;  // the failure's text; "no reason given" when none was kept
};

// The failed changes kept in the state directory `state_dir`, in journal order; none when it
// holds no database yet. The database is opened read-only and never migrated: this process
// reads beside the extension's writes (write-ahead logging lets it in) and changes nothing.
std::expected<std::vector<FailedChange>, std::string> failed_changes(
    const std::filesystem::path& state_dir);

// "failed <journal id>: <name>: <reason>", not yet made printable.
std::string failed_line(const FailedChange& change);

}  // namespace vesk::driver
