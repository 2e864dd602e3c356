#pragma once

// What the single-object, part and chunked uploads share: how the service's refusals steer
// their repairs, the journal writes both make, and the window that keeps a bounded number of
// part or chunk uploads running on one task (upload.cpp).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "vesk/core/error.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/core/state.hpp"
#include "vesk/types/error.hpp"

namespace vesk::core::engine::upload {

// The service's error code of a refusal (CoreError::Api or CoreError::Plan); none for any
// other failure.
std::optional<types::ErrorCode> refusal_code(const CoreError& error);
// "parts_incomplete", "object_missing", "size_mismatch": the upload exists but the service
// lacks some of its bytes.
bool missing_bytes(const CoreError& error);
// "upload_not_found", "upload_expired", "upload_not_open": the upload can no longer be
// committed.
bool lost_upload(const CoreError& error);

// The journal's upload id of the operation `journal_id` (none clears it), in a transaction of
// its own.
Result<void> record_upload_id(const state::StateDb& db, const state::Id& journal_id,
                              std::optional<state::Id> upload_id);
// Moves the row from `from` to `to` in a transaction of its own, and with `forget_upload` clears
// its upload id in the same transaction. Whether the row was still in `from` is not examined.
Result<void> move_row(const state::StateDb& db, const JournalEntry& row, JournalState from,
                      JournalState to, bool forget_upload = false);

// One job of a window: the job with this index, as a fresh task.
using Job = std::function<runtime::Task<Result<void>>(std::size_t index)>;

// Runs jobs 0 to count - 1 in order on the caller's executor (a strand, as every task of the
// runtime has), at most `limit` (at least 1) at once, starting the next whenever one succeeds. The
// first failure ends the window: no further job starts, the running ones are cancelled (their
// requests dropped) and awaited, and that failure is returned. No job outlives the call.
runtime::Task<Result<void>> run_window(std::size_t count, std::size_t limit, Job job);

}  // namespace vesk::core::engine::upload
