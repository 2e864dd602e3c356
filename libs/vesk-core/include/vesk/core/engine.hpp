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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/core/api.hpp"
#include "vesk/core/cache.hpp"
#include "vesk/core/error.hpp"
#include "vesk/core/fault.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/core/meta.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/core/state.hpp"
#include "vesk/core/transfers.hpp"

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
  // The agent session on whose behalf changes are recorded and sent.
  std::optional<Id> session;

  // Every other field at its default.
  EngineConfig(std::filesystem::path data_dir, std::string api_url)
      : data_dir(std::move(data_dir)), api_url(std::move(api_url)) {}
};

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
  Result<std::int64_t> local_anchor() const;
  // The workspace's changes after `since`; the anchor is read first, so passing it back as
  // the next `since` loses nothing.
  Result<LocalChanges> local_changes(const Id& workspace_id, std::int64_t since) const;
  Result<CacheUsage> cache_usage() const;
  // Pending, uploading and committing operations, in journal order.
  Result<std::vector<JournalEntry>> pending() const;
  Result<std::vector<JournalEntry>> failed() const;
  Result<std::optional<JournalEntry>> journal_entry(const Id& journal_id) const;
  Result<std::optional<EntryMeta>> session_change_entry(const Id& session_change_id) const;
  // Branched changes not acknowledged yet, in journal order; fails as a whole.
  Result<std::vector<ConflictNotice>> conflicts() const;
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

  // ----- journal pass (pass.cpp) ------------------------------------------------------------

  // ----- running one operation (run.cpp) ----------------------------------------------------

  // ----- settling (settle.cpp) --------------------------------------------------------------

  // ----- metadata calls (metadata.cpp) ------------------------------------------------------

  // ----- uploads (upload.cpp) ---------------------------------------------------------------

  // ----- hydration (hydrate.cpp) ------------------------------------------------------------

  // ----- server changes (server.cpp) --------------------------------------------------------

  // ----- plan gate (gate.cpp) ---------------------------------------------------------------

  // ----- agent sessions (session.cpp) -------------------------------------------------------

  // ----- targets (targets.cpp) --------------------------------------------------------------

 private:
  explicit Engine(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Inner> inner_;
};

}  // namespace vesk::core::engine

namespace vesk::core {
using engine::Engine;
using engine::EngineConfig;
}  // namespace vesk::core
