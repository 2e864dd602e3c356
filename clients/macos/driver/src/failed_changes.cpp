#include "vesk/driver/failed_changes.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <system_error>

#include "vesk/core/engine.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/core/meta.hpp"
#include "vesk/core/state.hpp"

namespace vesk::driver {

namespace fs = std::filesystem;
using core::journal::JournalState;
using core::state::Connection;

namespace {

// What the change names: the entry as this device shows it, else the name the change gave.
core::Result<std::string> name_of(Connection& c, const core::journal::JournalEntry& op) {
  auto id = core::meta::resolve(c, op.entry_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto row = core::meta::get(c, *id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row) return (*row)->name;
  return op.new_name.value_or(op.name.value_or("?"));
}

core::Result<std::vector<FailedChange>> read(Connection& c) {
  auto failed = core::journal::with_state(c, JournalState::Failed);
  if (!failed) return std::unexpected(std::move(failed.error()));
  std::vector<FailedChange> out;
  out.reserve(failed->size());
  for (const auto& op : *failed) {
    auto name = name_of(c, op);
    if (!name) return std::unexpected(std::move(name.error()));
    out.push_back({op.id.to_string(), std::move(*name), op.last_error.value_or("no reason given")});
  }
  return out;
}

}  // namespace

std::expected<std::vector<FailedChange>, std::string> failed_changes(const fs::path& state_dir) {
  const fs::path path = core::engine::state_db_path(state_dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::vector<FailedChange>{};
  auto conn = Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::unexpected(conn.error().message());
  Connection& c = **conn;
  // A reader waits while the extension checkpoints, as the extension waits for its own locks.
  sqlite3_busy_timeout(c.raw(), 5000);
  // One snapshot for the list and its names.
  if (auto begun = c.execute_batch("BEGIN"); !begun) {
    return std::unexpected(begun.error().message());
  }
  auto listed = read(c);
  c.rollback_if_open();
  if (!listed) return std::unexpected(listed.error().message());
  return std::move(*listed);
}

std::string failed_line(const FailedChange& change) {
  return fmt::format("failed {}: {}: {}", change.journal_id, change.name, change.reason);
}

}  // namespace vesk::driver
