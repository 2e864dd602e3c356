#pragma once

// The client object through which the extension drives the core: opening (the process's
// logging and runtime, the token source and the engine), control of the background sync loop
// with its notices to a listener, the synchronous queries of local state and the asynchronous
// operations.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/core/engine.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/ffi/records.hpp"

namespace vesk::ffi {

template <class T>
using FfiResult = std::expected<T, FfiError>;

// The receiver of the sync loop's notices. `notice` is called on a runtime worker thread, one
// notice at a time in the order the loop sent them; it may call back into the client.
class SyncListener {
 public:
  virtual ~SyncListener() = default;
  virtual void notice(SyncNotice notice) = 0;
  // For a listener that lives on the extension's side, a second handle of its object; none
  // for a listener of the core.
  virtual std::optional<std::uint64_t> foreign_handle() = 0;
};

// The process-wide task runtime of the facade: two "vesk-core" workers, built at first use.
// A build failure is kept as text and fails every later call with FfiError::Other.
FfiResult<core::runtime::Runtime*> runtime();

// Sets up logging to `log_file` once per process; later calls change nothing.
void init_logging(const std::string& log_file);

// The running sync loop of a client and what it needs to stop it (client.cpp).
struct SyncRun;

class VeskClient : public std::enable_shared_from_this<VeskClient> {
  struct Private {};

 public:
  // ----- client object and opening -------------------------------------------------------

  // Sets up logging (once per process), the runtime, the device session's token source and
  // the engine, and blocks until the engine has opened its local state; no request is sent.
  // Must not be called from a runtime worker. The new client is paused.
  static FfiResult<std::shared_ptr<VeskClient>> open(ClientConfig config,
                                                     std::string session_token);

  VeskClient(Private, std::string web_url, core::engine::Engine engine);
  ~VeskClient();
  VeskClient(const VeskClient&) = delete;
  VeskClient& operator=(const VeskClient&) = delete;

  const core::engine::Engine& engine() const { return engine_; }
  const std::string& web_url() const { return web_url_; }

  // ----- sync control and notice forwarding -----------------------------------------------

  // Saves the listener (it replaces the one saved before) and starts the sync loop with a
  // task that forwards the loop's events to it as notices. A loop that runs already goes on
  // unchanged, still forwarding to the listener it was started with.
  FfiResult<void> start_sync(std::shared_ptr<SyncListener> listener);
  // Takes the running loop away at once (the client is paused from here on) and completes
  // when the loop has stopped; the saved listener stays. Never fails.
  core::runtime::Task<void> pause();
  // Starts the loop again with the saved listener; without one it does nothing.
  FfiResult<void> resume();
  // Makes held changes, a journal pass and a pull due now; nothing while paused.
  void sync_now();
  bool is_paused() const;
  // Makes the plan-held changes due and wakes the loop.
  FfiResult<void> retry_held_changes();

  // ----- item, change, conflict and status queries ----------------------------------------

  FfiResult<StatusRecord> status() const;
  // Active and failed journal entries, in that order.
  FfiResult<std::vector<std::uint64_t>> queue_counts() const;
  FfiResult<PlanRecord> plan() const;
  FfiResult<std::int64_t> anchor() const;
  // The most changes one call of `changes` gives.
  static constexpr std::int64_t kChangesPage = 10000;
  // The workspace's changes after `since`, the first kChangesPage of them (changed and
  // removed entries together) by change number. When more follow, the anchor is the change
  // number of the last one given, below the current one, and the next call goes on from it.
  FfiResult<Changes> changes(std::string_view workspace_id, std::int64_t since) const;
  FfiResult<std::vector<Item>> all_items(std::string_view workspace_id) const;
  FfiResult<std::vector<ConflictRecord>> conflicts() const;
  // Marks a conflict notice acknowledged; a failed change named instead is dismissed (it is
  // no longer listed or counted, and what it did on this device stays).
  FfiResult<void> acknowledge_conflict(std::string_view journal_id) const;

  // The cached entry of `id` (a local id is mapped to the service's first); none when unknown.
  FfiResult<std::optional<core::engine::EntryMeta>> entry(std::string_view id) const;
  // `entry` as an item, held as the current plan state says when busy.
  FfiResult<Item> item(const core::engine::EntryMeta& entry) const;
  FfiResult<Item> item_held(const core::engine::EntryMeta& entry,
                            std::optional<PlanHold> hold) const;
  // The entries as items, in order, with one read of the plan state.
  FfiResult<std::vector<Item>> items(const std::vector<core::engine::EntryMeta>& entries) const;

  // ----- asynchronous operations ----------------------------------------------------------
  // Each checks its identifiers first, in argument order ("not an id: {}"), so a bad one
  // starts nothing; then runs its main work as one task on the runtime and converts what the
  // task left. A started task runs to its end even when the caller stops waiting. Each holds
  // a reference to the client until it has finished.

  // The workspace's stored row, asking the service only when it is not attached yet.
  core::runtime::Task<FfiResult<WorkspaceRecord>> attach(std::string workspace_id) const;
  // Follows the workspace's change feed; a refused cursor re-lists the workspace, and a
  // failure that counts as offline is no failure.
  core::runtime::Task<FfiResult<void>> pull(std::string workspace_id) const;
  // The folder's live children: from the cache for a folder only this device knows and when
  // the service can't be reached, else listed on the service.
  core::runtime::Task<FfiResult<std::vector<Item>>> children(std::string parent_id) const;
  // The cached item, else the one the service knows; FfiError::NotFound "no item {id}".
  core::runtime::Task<FfiResult<Item>> item_for(std::string id) const;
  // The path of the content cache's copy of the current content or of `version`. The file is
  // the cache's own: the caller copies it before handing it on.
  core::runtime::Task<FfiResult<std::string>> fetch(std::string id,
                                                    std::optional<std::int64_t> version) const;
  // Records a new folder (`contents` is ignored) or a new file with the bytes at `contents`.
  core::runtime::Task<FfiResult<Item>> create(std::string workspace_id, std::string parent_id,
                                              std::string name, bool is_dir,
                                              std::optional<std::string> contents) const;
  // Records a move or rename, then new contents based on `base_version` ("v" and a positive
  // number; anything else means the version this device last hydrated).
  core::runtime::Task<FfiResult<Item>> modify(std::string id, std::string base_version,
                                              std::optional<std::string> new_parent_id,
                                              std::optional<std::string> new_name,
                                              std::optional<std::string> contents) const;
  // The base version of `modify`: "v" followed by a decimal number (an optional sign
  // included) that fits 64 bits and is positive; anything else is none.
  static std::optional<std::int64_t> parse_base_version(std::string_view text);
  // Records the delete of the entry (`delete` of the exported interface), based on the version
  // the user was shown when `base_version` names one (`delete_with_base`; the same text as
  // modify's), else on the newest the core holds.
  core::runtime::Task<FfiResult<void>> delete_item(std::string id,
                                                   std::string base_version = {}) const;
  // Reads the organisation's entitlement again and reports the plan it leaves.
  core::runtime::Task<FfiResult<PlanRecord>> refresh_plan() const;

  // ----- sign-in and account --------------------------------------------------------------

 private:
  std::string web_url_;
  core::engine::Engine engine_;
  mutable std::mutex sync_mu_;
  std::unique_ptr<SyncRun> sync_;  // present while a loop runs
  // Never held together with sync_mu_.
  std::mutex listener_mu_;
  std::shared_ptr<SyncListener> listener_;  // the latest start's, kept across pauses
};

// The plan as the host application shows it; the billing link is under `web_url`.
PlanRecord plan_record(const core::engine::PlanStatus& status, std::string_view web_url);

}  // namespace vesk::ffi
