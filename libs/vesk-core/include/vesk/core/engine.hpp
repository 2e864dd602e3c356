#pragma once

// The sync engine: the handle the core facade opens once per process on an account's state
// directory and the sync loop drives. It records local changes durably in the journal and the
// content cache, replays the journal against the service, hydrates file contents, applies the
// service's changes and keeps the plan gate; it answers the facade's reads from the state
// database without network.
//
//   EngineConfig config(data_dir, "https://api.example");
//   auto engine = co_await Engine::open(std::move(config), tokens);
//   if (!engine) co_return std::unexpected(engine.error());
//   auto kids = engine->children(folder_id);   // from the database, no request
//
// `Engine` is a cheap shared handle: copies share one inner state, which lives until the last
// copy is gone. Operations that talk to the service make their requests first, holding no
// engine lock, then store what they received in one transaction.
//
// Locks, in the order they may be taken (a lock further down is never held while waiting for
// one further up):
//   1. the journal-pass lock (one permit, asynchronous), held across a whole pass and its waits;
//   2. a transfer slot, held per upload or download through its transfers and its commit;
//   3. the content cache's lock (one permit), held for an install together with the
//      transaction that registers it, and for each trim or sweep;
//   4. the state database's lock, for every read and transaction.
// The plan gate's mutex and the fault slot's mutex are held only for field reads and writes,
// never across a database call, a wait or a request, and never with the database lock held.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/core/api.hpp"
#include "vesk/core/cache.hpp"
#include "vesk/core/chunked.hpp"
#include "vesk/core/error.hpp"
#include "vesk/core/fault.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/core/meta.hpp"
#include "vesk/core/plan.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/core/state.hpp"
#include "vesk/core/transfers.hpp"
#include "vesk/types/fs.hpp"
#include "vesk/types/uploads.hpp"
#include "vesk/types/versions.hpp"

// The sync loop's settings and handle (vesk/core/sync.hpp, which a caller of start_sync
// includes).
namespace vesk::core::sync {
struct SyncConfig;
class SyncHandle;
}  // namespace vesk::core::sync

namespace vesk::core::engine {

using meta::EntryMeta;
using meta::WorkspaceInfo;
using state::Id;

// How the engine is opened. The facade replaces `user_agent` and `cache_max_bytes`; nothing in
// the shipped client sets `fault` or `session`.
struct EngineConfig {
  std::filesystem::path data_dir;  // the account's state directory (database and cache)
  std::string api_url;             // base URL of the service's API
  std::string user_agent = "VeskCore/0.1.2";
  std::optional<FaultPoint> fault;  // a test fault point armed at opening
  transfers::RetryPolicy retry;     // retry timing of calls and of journal entries
  // How long a newly placed plan hold lasts.
  std::chrono::nanoseconds plan_hold = std::chrono::seconds(900);
  std::uint64_t cache_max_bytes = 10ull * 1024 * 1024 * 1024;
  std::uint32_t transfer_slots = 4;  // uploads and downloads at once (0 admits one)
  std::uint32_t parallelism = 4;     // parts or chunks of one upload at once (0 means 1)
  // A request to the service or to storage (the event stream excepted) that moves no byte for
  // this long fails as a network error, so a frozen service is reported offline.
  std::chrono::seconds stall_limit = http::kStallLimit;
  // The agent session on whose behalf changes are recorded and sent.
  std::optional<Id> session;

  // Every other field at its default.
  EngineConfig(std::filesystem::path data_dir, std::string api_url)
      : data_dir(std::move(data_dir)), api_url(std::move(api_url)) {}
};

// The state database in an engine's data directory (open.cpp). Another process may read it
// through a read-only connection while the engine runs: write-ahead logging lets readers in.
std::filesystem::path state_db_path(const std::filesystem::path& data_dir);

// One slice of a workspace's local change feed.
struct LocalChanges {
  std::int64_t anchor = 0;         // the feed counter when read: the next `since`
  std::vector<EntryMeta> entries;  // changed after `since`, by change number, deleted included
  std::vector<Id> removed;         // ids removed after `since`, by change number

  friend bool operator==(const LocalChanges&, const LocalChanges&) = default;
};

// A change that ended as a branch for review and is not acknowledged yet.
struct ConflictNotice {
  Id journal_id;
  Id workspace_id;
  Id entry_id;  // the service's id once the entry has one
  // The entry's current name; the journal's own name when the entry's row is gone.
  std::optional<std::string> name;
  std::optional<std::int64_t> base_version;
  std::optional<Id> branch_id;
  std::optional<Id> conflict_id;
  JournalOp op = JournalOp::Write;

  friend bool operator==(const ConflictNotice&, const ConflictNotice&) = default;
};

// The queue as a status shows it (Engine::queue_status).
struct QueueStatus {
  CacheSize cache;
  std::uint64_t active = 0;  // pending, uploading and committing operations
  std::uint64_t failed = 0;
  std::vector<ConflictNotice> conflicts;
};

// ----- local changes: what a save is for, and what every local change answers (local.cpp) -----

// Which service version new contents of an existing file derive from.
struct SaveBase {
  // The version this device hydrated, or, while the entry has an active journal entry,
  // whatever that entry derives from.
  struct Hydrated {
    friend bool operator==(const Hydrated&, const Hydrated&) = default;
  };
  // An explicit version number. One that only this device's own changes have moved on from
  // since (a caller that missed their answers) is taken as the hydrated copy is.
  struct Version {
    std::int64_t number = 0;
    friend bool operator==(const Version&, const Version&) = default;
  };
  std::variant<Hydrated, Version> value;

  friend bool operator==(const SaveBase&, const SaveBase&) = default;
};

// The file a save is for: a new file in a folder, or an entry the engine knows. Ids may be
// local ids or the service's.
struct SaveTarget {
  struct New {
    Id workspace_id;
    Id parent_id;
    std::string name;
  };
  struct Existing {
    Id id;
    SaveBase base;
  };
  std::variant<New, Existing> value;
};

// The answer of every recorded local change.
struct LocalChange {
  Id journal_id;  // the journal entry written or rewritten
  Id entry_id;    // the entry concerned; a fresh local id for a new file or folder

  friend bool operator==(const LocalChange&, const LocalChange&) = default;
};

// CoreError::Invalid "invalid name \"…\"" for a name of 0 or more than 255 bytes, "." or
// "..", or one holding a control character (U+0000 to U+001F, U+007F to U+009F), "/" or
// bytes that are not UTF-8. Nothing else is checked (not even whether the name is free).
Result<void> check_name(std::string_view name);
// Inside the caller's transaction: the entry an id names (through the aliases), refused as
// CoreError::NotFound "entry {id}" when unknown and CoreError::Invalid "{name} is deleted".
Result<EntryMeta> live_entry(state::Connection& c, const Id& id);
// The same, and CoreError::Invalid "{name} is not a folder" for a file.
Result<EntryMeta> live_folder(state::Connection& c, const Id& id);
// What a move or delete of the entry is based on: the version and the earlier journal entry
// it waits for. CoreError::Invalid "{name} has no known version yet" when there is neither.
Result<std::pair<std::optional<std::int64_t>, std::optional<Id>>> base_for_metadata(
    state::Connection& c, const EntryMeta& entry);
// What a move or delete the user asked for is based on, given the version the user was shown
// when the system passes one: that version, unless only this device's own changes came after
// it; otherwise, and without one, base_for_metadata.
Result<std::pair<std::optional<std::int64_t>, std::optional<Id>>> base_for_request(
    state::Connection& c, const EntryMeta& entry, std::optional<std::int64_t> shown);
// Inside the caller's transaction: the pending delete `journal_id` of a folder below which
// entries changed elsewhere after the user deleted it (arrived or edited, newer than the
// folder's delete mark) is replaced by the deletes of what the user was shown in it, and the
// folder shows again, holding the newer entries. False, changing nothing, for any other
// journal entry.
Result<bool> keep_newer_below(state::Connection& c, const Id& journal_id);
// Inside the caller's transaction: a file, or an empty folder, that only this device holds
// because the service refused its creation, with nothing of it queued, goes with its failed
// journal entries; the answer names the failed creation. None (and nothing changes) for any
// other entry.
Result<std::optional<LocalChange>> forget_refused_creation(state::Connection& c,
                                                           const EntryMeta& entry);

// ----- targets: how journal entries name what they change (targets.cpp) -------------------

// What a journal entry concerns, each id the service's id when an alias exists.
struct OpTargets {
  Id entry_id;
  std::optional<Id> parent_id;       // when the journal entry names a parent
  std::optional<Id> destination_id;  // when it names a new parent

  friend bool operator==(const OpTargets&, const OpTargets&) = default;
};

// How an agent session names an entry: by the service's id, or by the session change under
// which the session recorded an entry that exists only there.
struct SessionRef {
  struct Entry {
    Id id;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  struct Change {
    Id id;
    friend bool operator==(const Change&, const Change&) = default;
  };
  std::variant<Entry, Change> value;

  friend bool operator==(const SessionRef&, const SessionRef&) = default;
};

// Inside the caller's read: the session's name for an entry. CoreError::NotFound "entry {id}"
// when unknown; an entry only on this device that the session never recorded is refused as
// the service would refuse it (CoreError::Api, HTTP status 0, "not_found",
// "parent_not_created").
Result<SessionRef> session_ref(state::Connection& c, const Id& id);

// What one pull of a workspace's change feed did.
struct ChangesApplied {
  std::uint64_t received = 0;  // changes received, those older than the stored state included
  std::int64_t cursor = 0;     // the last page's `next_since`

  friend bool operator==(const ChangesApplied&, const ChangesApplied&) = default;
};

// The plan as reported to the sync loop and the facade.
struct PlanStatus {
  plan::PlanState state = plan::PlanState::Active;
  std::optional<plan::Entitlement> entitlement;
  std::optional<std::string> message;  // the first present hold's message, unless empty
  // The latest hold's time, while the state is not active and a hold is present.
  std::optional<std::int64_t> retry_at;
  // Active journal entries while the state is not active, else 0.
  std::uint64_t held = 0;

  friend bool operator==(const PlanStatus&, const PlanStatus&) = default;
};

// ----- settling: what one journal entry's run ended as (settle.cpp) ------------------------

// What running one journal entry ended with: the service's answer, or the error that stopped
// the run.
using RunOutcome = Result<types::CommitResponse>;

// A journal entry that reached "done", "branched" or "failed".
struct JournalOutcome {
  std::optional<std::int64_t> version_number;  // the version the service gave
  Id journal_id;
  // The entry, under the service's id when this operation created it.
  Id entry_id;
  std::optional<Id> branch_id;
  std::optional<Id> conflict_id;
  std::optional<Id> existing_entry_id;
  JournalOp op = JournalOp::Write;
  JournalState state = JournalState::Done;
  types::Status status = types::Status::Ok;  // as recorded in the journal
  std::optional<types::ErrorCode> code;

  friend bool operator==(const JournalOutcome&, const JournalOutcome&) = default;
};

// What settling one journal entry yields: its outcome when it reached a final state, nothing
// when it stays active (deferred for a retry or held by the plan gate).
using Step = std::optional<JournalOutcome>;

// The body of the cache is gone for good: CoreError::Integrity "journal content {sha256} is
// missing". Settling ends the entry failed instead of retrying it.
CoreError content_missing(std::string_view sha256);
bool is_content_missing(const CoreError& error);

// ----- journal pass: what one pass did (pass.cpp) -------------------------------------------

// What one journal pass did: the outcome of every operation that reached a final state, in
// the order they were collected, and the error that ended the pass, if one did. Outcomes
// collected before an error are kept: their journal rows are final already, so the sync loop
// reports them first and then handles the error.
struct JournalPass {
  std::vector<JournalOutcome> outcomes;
  std::optional<CoreError> error;
};

// The state behind every handle (src/engine/inner.hpp).
struct Inner;

class Engine {
 public:
  // An empty handle, only a placeholder (a task's result must have one); every operation needs
  // a handle from `open`.
  Engine() = default;

  // ----- configuration and opening (open.cpp) -----------------------------------------------

  // Opens the engine on `config.data_dir`: the private directory, the state database, the
  // content cache and its start-up sweep, every active journal entry made due, the persisted
  // plan holds, the API client and the transfer slots. Sends no request and fetches no
  // token, so it succeeds offline; a failed step leaves nothing open. `clock` times the
  // engine's waits (tests pass a manual one).
  static runtime::Task<Result<Engine>> open(
      EngineConfig config, std::shared_ptr<api::TokenSource> tokens,
      std::shared_ptr<runtime::Clock> clock = runtime::system_clock());

  // The shared state, for the engine's own sources and white-box tests.
  const std::shared_ptr<Inner>& inner() const { return inner_; }

  // ----- queries (queries.cpp) --------------------------------------------------------------
  // Each is one read of the state database: no request, no write. An id that names nothing
  // gives none, an empty list or the id itself.

  // The entry an id names (a local id finds the row stored under the service's id), deleted
  // or not.
  Result<std::optional<EntryMeta>> entry(const Id& id) const;
  // The live children, ordered by lower-case name, then name.
  Result<std::vector<EntryMeta>> children(const Id& parent) const;
  // The workspace's live entries by change number.
  Result<std::vector<EntryMeta>> cached_entries(const Id& workspace_id) const;
  Result<std::optional<WorkspaceInfo>> workspace(const Id& workspace_id) const;
  // In attaching order.
  Result<std::vector<WorkspaceInfo>> workspaces() const;
  // The service's id for a local id, else the id itself.
  Result<Id> resolve_id(const Id& id) const;
  // The local id recorded first for a service id, else the id itself.
  Result<Id> adapter_id(const Id& id) const;
  // adapter_id of each id, in order, in one read.
  Result<std::vector<Id>> adapter_ids(std::span<const Id> ids) const;
  Result<std::int64_t> local_anchor() const;
  // The workspace's changes after `since`; the anchor is read first, so passing it back as
  // the next `since` loses nothing.
  Result<LocalChanges> local_changes(const Id& workspace_id, std::int64_t since) const;
  // The same, at most `limit` changed and removed entries together (at least one), those with
  // the lowest change numbers. When that leaves changes out, the anchor is the change number
  // of the last one given, and passing it back as `since` reads on from there.
  Result<LocalChanges> local_changes(const Id& workspace_id, std::int64_t since,
                                     std::int64_t limit) const;
  Result<CacheUsage> cache_usage() const;
  // The cache's size and limit without what eviction may not remove: cheap enough for a
  // status read after every change.
  Result<CacheSize> cache_size() const;
  // Pending, uploading and committing operations, in journal order.
  Result<std::vector<JournalEntry>> pending() const;
  Result<std::vector<JournalEntry>> failed() const;
  Result<std::optional<JournalEntry>> journal_entry(const Id& journal_id) const;
  Result<std::optional<EntryMeta>> session_change_entry(const Id& session_change_id) const;
  // Branched changes not acknowledged yet, in journal order; fails as a whole.
  Result<std::vector<ConflictNotice>> conflicts() const;
  // What a status shows, read together in one read: cache_size, the numbers of pending() and
  // failed() operations, and conflicts().
  Result<QueueStatus> queue_status() const;
  // The names below the workspace root joined with "/" ("" for the root); none when the
  // entry or an ancestor has no row; CoreError::Integrity "folder cycle in the cache" when
  // the chain does not reach a root within 4,096 names.
  Result<std::optional<std::string>> path_of(const Id& id) const;

  // ----- cache trimming (evict.cpp) ---------------------------------------------------------

  // Trims the content cache to its byte limit under the cache lock.
  runtime::Task<Result<void>> evict() const;
  // The same; a failure is logged as a warning and not returned.
  runtime::Task<void> evict_quietly() const;

  // ----- fault points (fault.cpp) -----------------------------------------------------------

  // CoreError::Fault(point) when exactly `point` is armed; the slot is then empty.
  Result<void> fault(const FaultPoint& point) const;
  // CoreError::Fault(AfterParts(n)) when AfterParts(n) is armed and `count` >= n.
  Result<void> fault_after_parts(std::uint32_t count) const;
  bool has_fault() const;

  // ----- local changes (local.cpp) ----------------------------------------------------------
  // Each change is checked and recorded in one transaction that also updates the local entry
  // rows; the journal runner is woken only after it committed. A failed check changes nothing.

  // Copies `source` (only read) into the content cache and records it in one durable
  // transaction: the cached body, a pending "create_file" or "write" journal entry (or the
  // new contents of a pending one not yet claimed) and the entry's unsynced local content.
  // The upload happens later, when the journal runner replays the entry.
  runtime::Task<Result<LocalChange>> save_local(std::filesystem::path source,
                                                SaveTarget target) const;
  // Every active journal entry becomes due at once; the journal runner is woken.
  Result<void> wake_journal() const;
  // A new local-only folder and its "create_folder" journal entry.
  Result<LocalChange> create_folder(const Id& workspace_id, const Id& parent_id,
                                    std::string_view name) const;
  // A move, a rename or both; the local row shows it at once. A workspace root, a move into
  // another workspace and a folder moved into itself or below itself are refused. `shown`:
  // the version the user acted on, when known (base_for_request).
  Result<LocalChange> move_entry(const Id& id, const std::optional<Id>& new_parent_id,
                                 const std::optional<std::string>& new_name,
                                 std::optional<std::int64_t> shown = std::nullopt) const;
  // Marks the entry (only it, not what lies below a folder) deleted and journals the delete.
  // A workspace root is refused. A file or empty folder that only this device holds because
  // the service refused its creation goes at once with its failed changes, journaling
  // nothing; the answer names the failed creation. `shown` as for move_entry.
  Result<LocalChange> delete_entry(const Id& id,
                                   std::optional<std::int64_t> shown = std::nullopt) const;
  // Pinned entries' cached bodies are never evicted. CoreError::NotFound "entry {id}".
  Result<void> pin(const Id& id) const;
  Result<void> unpin(const Id& id) const;
  Result<void> set_pin(const Id& id, bool pinned) const;
  // Stamps a branched journal entry as seen; CoreError::NotFound "no open conflict notice for
  // journal op {id}" when there is no such entry.
  Result<void> acknowledge_conflict(const Id& journal_id) const;
  // Removes a failed journal entry: it is no longer listed or counted. What the change did on
  // this device stays: a new file or folder stays as a local-only entry (under the first free
  // name "name 2.txt", "name 3.txt"… when another entry of its folder holds its name), new
  // contents stay the entry's unsynced content (in the cache, and shown), a move keeps its
  // name and place, a failed delete has shown the entry again already. Unsynced contents
  // whose body is gone from the cache are not kept: a new file of which nothing is left goes
  // with its failed changes (as a delete of it would), an edit's entry shows the service's
  // contents again. CoreError::NotFound "journal op {id}"; CoreError::Invalid for an entry in
  // another state.
  Result<void> dismiss(const Id& journal_id) const;

  // ----- journal pass (pass.cpp) ------------------------------------------------------------

  // One pass over the journal: every operation that may run now and that the plan gate lets
  // through runs, each content operation as a task of its own and each workspace's metadata
  // operations as one task (batches of 200, a lone operation as a single call, one by one for
  // an agent session). The pass cycles again at once while a cycle finished something, so
  // operations that waited on others run in the same pass. One pass at a time: a second call
  // waits for the first. A task's failure ends the pass once every task of its cycle ended.
  // The entry that took the name of a change refused as "name_taken" is read from the service
  // (refresh_entry) before the pass goes on, so that it shows at once.
  runtime::Task<JournalPass> process_journal() const;
  // 2 to 200 metadata operations of one workspace as one batch request: each is claimed, one
  // that cannot be sent is settled at once, the rest go in one request and are settled in
  // order. The steps of those never sent come first, then the batch's in batch order.
  runtime::Task<Result<std::vector<Step>>> run_metadata_batch(
      std::vector<JournalEntry> entries) const;

  // ----- running one operation (run.cpp) ----------------------------------------------------

  // Claims the entry, sends it by the path its operation calls for (a single metadata call,
  // an agent-session change or an upload) and settles whatever came back. A failed claim
  // returns its error and settles nothing.
  runtime::Task<Result<Step>> run_op(JournalEntry entry) const;
  // One transaction: a pending entry moves to "uploading" (content) or "committing"
  // (metadata) and comes back as stored; an entry past pending comes back unchanged.
  // CoreError::NotFound "journal op {id}" when the row is gone.
  Result<JournalEntry> claim(const JournalEntry& entry) const;

  // ----- settling (settle.cpp) --------------------------------------------------------------
  // Each ending is one transaction; a failed one rolls back and leaves the entry active.

  // Records how the run of a claimed entry ended: an answer "ok" lands it ("done"),
  // "branched" keeps it as a branch, any other status fails it; transient errors (network,
  // integrity, an unexpected answer, HTTP 408, 429 and 500 and above) defer it with a
  // growing delay; a plan refusal holds it; a refusal of the service, an invalid operation
  // and a body missing from the cache fail it. Other errors are returned, after the entry's
  // next attempt was put back by the same delay (a fault point's or a lost sign-in's error
  // leaves the entry as it is). Every answer lifts the plan holds it disproves.
  Result<Step> settle(const JournalEntry& entry, RunOutcome outcome) const;
  // Ends the entry failed with the error's status, code and text; the entries waiting on it
  // run with the base they have; a deleted entry shows again. A failed creation of a file or
  // empty folder whose delete is queued behind it goes at once, with everything queued behind
  // it and its failed entries (forget_refused_creation): nothing is left failed.
  Result<Step> fail(const JournalEntry& entry, const CoreError& error) const;
  // Ends the entry "done" or "branched" with the answer: a created entry takes the service's
  // id, the version is recorded, the entries waiting on it are released and local content
  // that still names it is cleared.
  Result<JournalOutcome> finish(const JournalEntry& entry, JournalState state,
                                const types::CommitResponse& answer) const;
  // Ends the entry "done" for an agent session: the session's change id is recorded.
  Result<JournalOutcome> finish_session(const JournalEntry& entry,
                                        const types::CommitResponse& answer) const;
  // Counts a failed attempt: the entry stays in its state, due again after the journal's
  // delay for that attempt (2 s, doubling, at most the configured cap) or at `at` when given.
  Result<void> retry_later(const JournalEntry& entry, const CoreError& error,
                           std::optional<std::int64_t> at = std::nullopt) const;
  // Deletes done entries, and acknowledged branched ones, last changed more than `age` ago;
  // how many. Failed entries stay until dismissed.
  Result<std::int64_t> prune_journal(std::chrono::nanoseconds age) const;

  // ----- metadata calls (metadata.cpp) ------------------------------------------------------
  // Calls hold no engine lock and take no transfer slot; transient failures are retried
  // (Transfers::retry) with the same idempotency key.

  // The entry's single call ("create_folder", "move" or "delete") with its resolved ids and
  // expected version, retried as "metadata commit". A delete of an entry the service already
  // deleted counts as done. An operation that cannot be sent is CoreError::Invalid ("content
  // op on the metadata path", "create without parent", "move without base", "delete without
  // base") and sends nothing.
  runtime::Task<RunOutcome> run_metadata(JournalEntry entry, OpTargets targets,
                                         std::optional<std::int64_t> expected_version) const;
  // The entry as one item of a batch, with its resolved ids, expected version and
  // idempotency key; CoreError::Invalid as above ("content op in a metadata batch").
  Result<types::BatchOp> batch_op(const JournalEntry& entry) const;
  // One batch request retried as "metadata batch": the results in the order of `ops`.
  // CoreError::Unexpected "batch answered {} results for {} operations" when the counts
  // differ (not retried).
  runtime::Task<Result<std::vector<types::CommitResponse>>> send_batch(
      std::vector<types::BatchOp> ops) const;
  // What one result of a batch means for its entry: the answer to settle with, or the error
  // (a plan refusal, HTTP 500 for "internal", HTTP 409 for any other refusal). A delete
  // answered "entry_deleted" counts as done. Fails only when the entry's id cannot be read.
  Result<RunOutcome> batch_outcome(const JournalEntry& entry, types::CommitResponse result) const;

  // ----- uploads (upload.cpp, chunked_upload.cpp) ------------------------------------------
  // A content operation's upload id is recorded as soon as the service has created the upload;
  // "committing" means its bytes were complete; a later attempt asks the service and sends only
  // what is missing. None of these settles the operation: the caller records the result.

  // Uploads the cached content of a claimed "create_file" or "write" operation and commits it:
  // up to 1,048,575 bytes as one object or in parts, larger contents in chunks. A row found
  // "committing" with an upload is committed first. Returns the commit's answer.
  runtime::Task<Result<types::CommitResponse>> run_content(JournalEntry entry) const;
  // Sends the cached body at `path` for `upload` after checking its size and part plan: one
  // PUT, or the parts the service does not list as uploaded, presigned 100 at a time and sent
  // `parallelism` at once (one at a time while a fault point is armed). Returns the upload the
  // bytes went to, which a repeated begin of a single PUT may have replaced. `size`: the
  // body's size as the caller has just found it, so that it is not read again.
  runtime::Task<Result<types::UploadResponse>> send_bytes(
      JournalEntry entry, types::BeginUpload begin, types::UploadResponse upload,
      std::filesystem::path path, std::optional<std::uint64_t> size = std::nullopt) const;
  // The single PUT, with its own retries; an upload without a PUT request (one read back) is
  // begun again under the operation's key for one.
  runtime::Task<Result<types::UploadResponse>> put_single(JournalEntry entry,
                                                          types::BeginUpload begin,
                                                          types::UploadResponse upload,
                                                          std::filesystem::path path) const;
  // Begins an upload under the operation's idempotency key (the same key on every attempt) and
  // records its id in the journal before returning.
  runtime::Task<Result<types::UploadResponse>> begin(JournalEntry entry,
                                                     types::BeginUpload request) const;
  // Commits the upload and returns the service's answer; a "name_conflict" refusal aborts the
  // upload (one DELETE, its answer ignored) and is returned.
  runtime::Task<Result<types::CommitResponse>> commit(JournalEntry entry, Id upload_id) const;
  // The chunked upload of run_content: cuts the body, records its chunk locations and manifest,
  // begins with the chunk list, sends the chunks the service asks for and commits.
  runtime::Task<Result<types::CommitResponse>> run_content_chunked(JournalEntry entry,
                                                                   types::BeginUpload begin,
                                                                   std::filesystem::path path,
                                                                   std::string sha256) const;
  // Presigns the chunks asked for without a request (500 at a time), pairs each with the first
  // local chunk of its digest and sends them, max(4, parallelism) at once.
  runtime::Task<Result<void>> send_chunks(Id upload_id,
                                          std::vector<types::ChunkUpload> chunk_uploads,
                                          std::vector<chunked::LocalChunk> chunks,
                                          std::filesystem::path path) const;

  // ----- hydration (hydrate.cpp) ------------------------------------------------------------

  // The path of the entry's current content in the content cache: its unsynced local body,
  // else a cached body with its current server digest (recorded as hydrated), else a download
  // (in a transfer slot, retried while it fails transiently), installed, recorded and followed
  // by a trim. The body stays out of every trim's reach for ContentCache::kHandOutGrace.
  runtime::Task<Result<std::filesystem::path>> hydrate(Id id) const;
  // The path of one version's content, cached or downloaded; the entry's row is neither read
  // nor changed.
  runtime::Task<Result<std::filesystem::path>> fetch_version(Id id, std::int64_t version) const;
  // The checked temporary file of a download answer: its single request streamed into the
  // cache's staging area, or its chunks assembled.
  runtime::Task<Result<cache::Staged>> stage_download(types::DownloadResponse response) const;

  // ----- chunk sources and chunked downloads (chunks.cpp) -----------------------------------

  // The chunk's bytes from the first cached body recorded as holding it whose bytes there
  // still hash to `sha256` (any letter case; the lookup itself matches the digest exactly);
  // none when no body yields them. Blocking.
  Result<std::optional<std::vector<std::uint8_t>>> local_chunk(std::string_view sha256,
                                                               std::uint64_t size) const;
  // `len` bytes from `start` within the chunk, from the first cached body that yields them,
  // unchecked. Blocking.
  Result<std::optional<std::vector<std::uint8_t>>> local_slice(std::string_view sha256,
                                                               std::uint64_t size,
                                                               std::uint64_t start,
                                                               std::uint64_t len) const;
  // The body of a chunked download answer in a checked temporary file: the chunk list checked
  // first, then up to four chunks obtained at a time and written strictly in list order; the
  // first failure in list order ends it.
  runtime::Task<Result<cache::Staged>> assemble(types::DownloadResponse response) const;
  // One chunk's bytes: from the device when a cached body holds them, else from object storage,
  // read up to the declared size and checked.
  runtime::Task<Result<std::vector<std::uint8_t>>> fetch_chunk(types::ChunkDownload chunk) const;

  // ----- server changes (server.cpp) --------------------------------------------------------
  // Each makes its requests first, without an engine lock, then stores what it received in
  // one transaction; a failure leaves the store as it was. Requests are not retried here.

  // Makes a workspace known at the end of its change feed, with its root entry. An attached
  // workspace is answered as stored, without a request.
  runtime::Task<Result<WorkspaceInfo>> attach_workspace(Id workspace_id) const;
  // Receives the children of a listed folder a slice at a time, with the number of children
  // in all; an error ends the listing with it. Called outside every engine lock, so it may
  // call the engine.
  using ChildSlices = std::function<Result<void>(std::vector<EntryMeta> slice, std::int64_t all)>;
  static constexpr std::int64_t kChildrenSlice = 1000;
  // Lists a folder on the service and makes the stored children match: listed ones stored,
  // vanished ones marked deleted unless local-only or with local work in flight. The pages
  // are staged in the database as they come and applied together in one transaction, which
  // also notes the children as stored then, ordered like `children`; those go to
  // `each_slice` kChildrenSlice at a time, each slice read as stored when it is read. A folder
  // of any size is never held in memory whole. Without `each_slice` nothing is noted or read.
  runtime::Task<Result<void>> refresh_children(Id folder_id, ChildSlices each_slice) const;
  // The same, the children gathered into one list.
  runtime::Task<Result<std::vector<EntryMeta>>> refresh_children(Id folder_id) const;
  // refresh_children's listing under its number, which is staged and noted under it.
  runtime::Task<Result<void>> list_staged(Id folder_id, std::int64_t listing,
                                          ChildSlices each_slice) const;
  // Fetches one entry's metadata; none when the store still has no row for it.
  runtime::Task<Result<std::optional<EntryMeta>>> refresh_entry(Id entry_id) const;
  // Follows the change feed from the stored cursor: each page applied with its cursor in one
  // transaction, then the files whose content changed fetched by stat (a failed stat group
  // is logged and skipped). CoreError::StaleCursor when the service refuses the cursor.
  runtime::Task<Result<ChangesApplied>> apply_changes(Id workspace_id) const;
  // Re-lists the workspace's known folders (a folder the service no longer has is marked
  // deleted) and restarts the cursor at the end of the feed.
  runtime::Task<Result<void>> resync(Id workspace_id) const;

  // ----- plan gate (gate.cpp) ---------------------------------------------------------------
  // Each takes the gate's mutex itself, for field reads and writes only; holds are written to
  // `plan_holds` before the gate changes, and removed from it before the gate forgets them.

  // The locked gate, for a caller that needs several fields at once. Hold it briefly, and
  // never while calling the database.
  plan::SharedGate::Locked gate() const;
  plan::PlanState plan_state() const;
  Result<PlanStatus> plan_status() const;
  // Places (or replaces) the hold of that kind.
  Result<void> hold(plan::HoldKind kind, std::string message, std::int64_t until) const;
  // Removes the hold of that kind; false when there was none. Lifting the inactive hold
  // forgets a stored entitlement that is not full.
  Result<bool> lift(plan::HoldKind kind) const;
  // The service refused a change for the plan: holds changes of that kind for the configured
  // lifetime; returns when the hold ends.
  Result<std::int64_t> plan_refused(PlanBlock block, std::string message) const;
  // An operation landed: lifts the holds its success disproves and, if one was lifted, makes
  // every held entry due.
  Result<void> plan_landed(JournalOp op) const;
  // The runnable entries of a pass that may run now, in order: held ones are deferred in the
  // journal to their hold's time; of those a spent hold lets through, only the first runs.
  Result<std::vector<JournalEntry>> through_plan_gate(std::vector<JournalEntry> entries,
                                                      std::int64_t now) const;
  // Every hold due for a probe now, the entitlement to be read again, held entries due.
  Result<void> retry_held_changes() const;
  // Records whether the service refused a read because the plan is inactive.
  void plan_reads(bool refused) const;
  // What a change would meet now: held for an inactive plan, for full storage, or nothing.
  std::optional<PlanBlock> write_block(bool adds_bytes) const;

  // ----- plan refresh (plan/refresh.cpp) ----------------------------------------------------

  // Reads the entitlement and places or lifts the holds it calls for; the status afterwards.
  runtime::Task<Result<PlanStatus>> refresh_plan() const;
  // Whether the sync loop should read the entitlement now.
  bool plan_refresh_due() const;

  // ----- agent sessions (session.cpp) -------------------------------------------------------

  // Records a claimed "create_folder", "move" or "delete" as a change of the engine's agent
  // session, retried as "session change". The answer becomes the outcome to settle, its
  // change id as `session_change_id`; a delete of what the service already deleted counts as
  // made. An entry or parent the session cannot name, and a move or delete of a service entry
  // without a base ("{op} without base"), become the outcome without a request.
  runtime::Task<RunOutcome> run_session_metadata(JournalEntry entry) const;

  // ----- sync loop (sync/loop.cpp) ----------------------------------------------------------

  // Builds the sync loop over a copy of this handle and starts it as one task of the global
  // runtime; the handle stops it, wakes it and hands out receivers of its events. Does no
  // input or output and cannot fail.
  sync::SyncHandle start_sync(const sync::SyncConfig& config) const;

  // ----- targets (targets.cpp) --------------------------------------------------------------
  // Short reads under the database lock; nothing is written.

  // The ids the service knows for the entry, its parent and its destination. A parent, a
  // destination or (for "write", "move" and "delete") the entry that exists only on this
  // device is refused before any request: CoreError::Api with HTTP status 0, "not_found" and
  // "parent_not_created".
  Result<OpTargets> resolve_op(const JournalEntry& entry) const;
  // The version the entry's change is based on: what the journal entry it waited for
  // produced once that landed "ok", else its own base version.
  Result<std::optional<std::int64_t>> base_of(const JournalEntry& entry) const;
  // CoreError::NotFound "journal op {id}" when the row is gone.
  Result<JournalEntry> journal_row(const Id& id) const;
  // The request that opens the upload of a "create_file" or "write" entry.
  Result<types::BeginUpload> begin_request(const JournalEntry& entry, std::int64_t size,
                                           std::string_view sha256) const;

 private:
  explicit Engine(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Inner> inner_;
};

}  // namespace vesk::core::engine

namespace vesk::core {
using engine::Engine;
using engine::EngineConfig;
}  // namespace vesk::core
