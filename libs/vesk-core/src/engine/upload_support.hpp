#pragma once

// What the single-object, part and chunked uploads share: how the service's refusals steer
// their repairs, the journal writes both make, the upload of one part or chunk, and the window
// that keeps a bounded number of them running on one task (upload.cpp).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/core/cache.hpp"
#include "vesk/core/engine.hpp"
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
// Reads the row of `journal_id` and moves it from uploading to committing, in one transaction;
// a row in another state is left as it is.
Result<void> to_committing(const state::StateDb& db, const state::Id& journal_id);

// The cached body of a content operation as ContentCache::present finds it: its path (none
// when the body is not registered, or its file is gone or of another length) and its size.
struct CachedBody {
  std::optional<std::filesystem::path> path;
  std::uint64_t size = 0;
};
Result<CachedBody> find_body(state::Connection& c, const cache::ContentCache& cache,
                             std::string_view sha256);
// Engine::run_content, with the body found already when `body` holds it (the claim looks it up
// in its own transaction); otherwise it is looked up first.
runtime::Task<Result<types::CommitResponse>> run_content_with(
    Engine self, JournalEntry entry, std::optional<Result<CachedBody>> body);

// One part or chunk: `length` bytes at `offset` of the cached body at `path`, sent with
// `request` inside `Transfers::retry` under `label`. Each attempt first checks on a blocking
// thread that the file holds the range (a failure there, CoreError::Io, is not retried), then
// the transport streams the range from the file, so that no copy of the bytes is held in
// memory. After a successful upload the counter is incremented and
// `Engine::fault_after_parts` is asked with its new value.
runtime::Task<Result<void>> send_range(Engine self, std::string label, std::filesystem::path path,
                                       types::StorageRequest request, std::uint64_t offset,
                                       std::uint64_t length,
                                       std::shared_ptr<std::atomic<std::uint32_t>> uploaded);

// One job of a window: the job with this index, as a fresh task.
using Job = std::function<runtime::Task<Result<void>>(std::size_t index)>;

// Runs jobs 0 to count - 1 in order on the caller's executor (a strand, as every task of the
// runtime has), at most `limit` (at least 1) at once, starting the next whenever one succeeds. The
// first failure ends the window: no further job starts, the running ones are cancelled (their
// requests dropped) and awaited, and that failure is returned. No job outlives the call.
runtime::Task<Result<void>> run_window(std::size_t count, std::size_t limit, Job job);

}  // namespace vesk::core::engine::upload
