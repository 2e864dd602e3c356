#pragma once

// The change journal: the ordered, durable list of local changes still to reach the service
// (or recently landed), their state machine, and the choice of which may run now.
//
// Free functions over the connection of a StateDb::read (reads) or StateDb::tx (writes)
// closure; none locks, begins or commits.
//
//   auto op = db.tx([&](state::Connection& c) {
//     return journal::insert(c, JournalOp::Write, NewOp{.workspace_id = ws, .entry_id = id});
//   });
//   auto ready = db.read([&](state::Connection& c) -> Result<std::vector<JournalEntry>> {
//     auto active = journal::active(c);
//     if (!active) return active;
//     return journal::runnable(std::move(*active), now, [&](const Id& id) {
//       return meta::resolve(c, id).value_or(id);
//     });
//   });

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/core/error.hpp"
#include "vesk/core/state.hpp"
#include "vesk/types/error.hpp"

namespace vesk::core::journal {

using state::Connection;
using state::Id;

// Stored as its word: "create_file", "write", "create_folder", "move", "delete".
enum class JournalOp : std::uint8_t { CreateFile, Write, CreateFolder, Move, Delete };
// Stored as its word: "pending", "uploading", "committing" (the active states), "done",
// "branched", "failed".
enum class JournalState : std::uint8_t { Pending, Uploading, Committing, Done, Branched, Failed };

std::string_view word(JournalOp op);
std::string_view word(JournalState s);
// Exactly the words above (case-sensitive, no blanks).
std::optional<JournalOp> parse_op(std::string_view word);
std::optional<JournalState> parse_state(std::string_view word);
// create_file and write carry content; the others are metadata operations.
constexpr bool is_content(JournalOp op) {
  return op == JournalOp::CreateFile || op == JournalOp::Write;
}
constexpr bool is_active(JournalState s) {
  return s == JournalState::Pending || s == JournalState::Uploading ||
         s == JournalState::Committing;
}

// One row of the journal.
struct JournalEntry {
  std::int64_t ord = 0;  // replay order, never reused
  Id id;
  Id workspace_id;
  JournalOp op = JournalOp::Write;
  Id entry_id;
  std::optional<Id> parent_id;
  std::optional<std::string> name;
  std::optional<Id> new_parent_id;
  std::optional<std::string> new_name;
  std::optional<std::int64_t> base_version;
  std::optional<Id> base_journal_id;
  std::optional<std::string> content_sha256;
  std::optional<std::int64_t> size;
  JournalState state = JournalState::Pending;
  std::string idempotency_key;
  std::optional<Id> upload_id;
  std::int64_t attempts = 0;
  std::int64_t next_attempt_at = 0;
  std::optional<std::string> last_error;
  std::optional<types::Status> result_status;
  std::optional<types::ErrorCode> result_code;
  std::optional<Id> result_entry_id;
  std::optional<std::int64_t> result_version_number;
  std::optional<Id> result_version_id;
  std::optional<std::int64_t> result_seq;
  std::optional<Id> branch_id;
  std::optional<Id> conflict_id;
  std::optional<Id> existing_entry_id;

  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

// The caller-filled columns of a new operation. (Every field has an initializer, so
// designated initialisation that names only some of them stays free of warnings.)
struct NewOp {
  Id workspace_id{};
  Id entry_id{};
  std::optional<Id> parent_id{};
  std::optional<std::string> name{};
  std::optional<Id> new_parent_id{};
  std::optional<std::string> new_name{};
  std::optional<std::int64_t> base_version{};
  std::optional<Id> base_journal_id{};
  std::optional<std::string> content_sha256{};
  std::optional<std::int64_t> size{};
};

// The service's result of one operation as `finish` stores it.
struct OpResult {
  types::Status status = types::Status::Ok;
  std::optional<types::ErrorCode> code{};
  std::optional<Id> entry_id{};
  std::optional<std::int64_t> version_number{};
  std::optional<Id> version_id{};
  std::optional<std::int64_t> seq{};
  std::optional<Id> branch_id{};
  std::optional<Id> conflict_id{};
  std::optional<Id> existing_entry_id{};
};

// The select list of every read: the 28 fields in declaration order.
extern const std::string_view kColumns;

// Maps a row that selects kColumns. An unknown op, state or status word fails the row; an
// unknown error-code word reads as no code.
Result<JournalEntry> from_row(const state::Row& row);
// The database error for a stored word that is not one of ours: "unknown {what} \"{text}\"".
CoreError bad(std::string_view what, std::string_view text);

// --- reads ---------------------------------------------------------------------------------

Result<std::optional<JournalEntry>> get(Connection& c, const Id& id);
// Pending, uploading and committing operations, in journal order.
Result<std::vector<JournalEntry>> active(Connection& c);
Result<std::vector<JournalEntry>> with_state(Connection& c, JournalState state);
// How many operations are pending, uploading or committing; how many are in `state`.
Result<std::uint64_t> count_active(Connection& c);
Result<std::uint64_t> count_with_state(Connection& c, JournalState state);
// The newest active operation of an entry.
Result<std::optional<JournalEntry>> latest_active_for(Connection& c, const Id& entry_id);
Result<std::vector<JournalEntry>> unacknowledged_branched(Connection& c);

// --- writes --------------------------------------------------------------------------------

// Records a pending operation with a new id and idempotency key; returns it as stored.
Result<JournalEntry> insert(Connection& c, JournalOp op, const NewOp& fields);

// Whether an operation of kind `op` may go from `from` to `to`.
bool allowed(JournalOp op, JournalState from, JournalState to);
// Compare-and-set of the state: true when the row was in `from` and now is in `to`, false
// (nothing written) when it was not in `from`. A move `allowed` refuses is
// CoreError::Invalid, before the database is touched.
Result<bool> transition(Connection& c, const JournalEntry& entry, JournalState from,
                        JournalState to);
Result<void> set_upload(Connection& c, const Id& id, const std::optional<Id>& upload_id);
// Not before `until` (a later time already set stays); no attempt is counted.
Result<void> hold(Connection& c, const Id& id, std::string_view message, std::int64_t until);
// Counts a failed attempt and sets the next attempt time.
Result<void> defer(Connection& c, const Id& id, std::string_view message,
                   std::int64_t next_attempt_at);
// Records the end: a terminal state and the service's result; `last_error` replaces the
// stored text only when given.
Result<void> finish(Connection& c, const Id& id, JournalState state, const OpResult& result,
                    const std::optional<std::string>& last_error);
// Replaces an entry id by another wherever the journal names an entry or folder.
Result<void> rewrite_id(Connection& c, const Id& from, const Id& to);
// Releases the operations recorded behind `journal_id`, with the version it landed as.
Result<void> resolve_dependents(Connection& c, const Id& journal_id,
                                std::optional<std::int64_t> base_version);
// True when a branched, not yet acknowledged operation was acknowledged.
Result<bool> acknowledge(Connection& c, const Id& id);
// Every active operation becomes due at once.
Result<void> wake_all(Connection& c);
// Deletes done and acknowledged branched rows last updated before `cutoff`; how many.
Result<std::int64_t> prune(Connection& c, std::int64_t cutoff);

// --- runnable selection --------------------------------------------------------------------

// Maps an entry id to its current id (the engine passes meta::resolve, falling back to the
// id itself); never fails.
using Resolver = std::function<Id(const Id&)>;

// Maps a resolved entry id to the resolved id of the folder it is in (deleted or not); none
// for a workspace's root or an unknown entry.
using ParentOf = std::function<std::optional<Id>(const Id&)>;

// The operations of `ops` (active, ascending `ord`) that may run at `now`, in their order:
// due, and not held back by an earlier active operation on the same entry, on a folder they
// name, inside a folder a delete removes, or by a move or delete of their workspace (a delete:
// by a waiting move of its workspace, which may take its entry out of the folder). With
// `parent_of`, "inside" reaches every level below the deleted folder (a folder named by an
// earlier operation and each of its ancestors); without it, only the folder's own children.
// Takes `ops` by value and hands back the selected ones in the same vector (pass the result
// of `active` with std::move: no record is copied).
std::vector<JournalEntry> runnable(std::vector<JournalEntry> ops, std::int64_t now,
                                   const Resolver& resolve, const ParentOf& parent_of = {});

}  // namespace vesk::core::journal

namespace vesk::core {
using journal::JournalEntry;
using journal::JournalOp;
using journal::JournalState;
using journal::NewOp;
using journal::OpResult;
}  // namespace vesk::core
