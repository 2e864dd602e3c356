/*
 * Stands in for the core behind the extension and keeps both its answers and its call log under
 * one mutex. Most operations go through a single private helper, which logs the call, returns a
 * planned failure if there is one and otherwise builds the answer from the public fields. Tests
 * set those fields directly before other threads start and through update() afterwards, then read
 * the log to see what was asked. The mutex is not recursive, so code run under it, such as an
 * update or afterFetch callback, must use the fields and not the locking methods.
 */
#pragma once

// A substitute of the core's client for the extension's tests: answers from fields the test
// sets, records every call in order, and lets a test wait for conditions that other threads
// bring about.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vesk/provider/ffi_client.hpp"

namespace vesk::provider::testing {

// Waits until `condition` holds, checking it again whenever a little time has passed; fails
// the test after a generous limit.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds limit = std::chrono::seconds(120)) {
  // The condition is tested before the clock, so one that already holds returns at once, even with
  // a zero limit. Reaching the limit only returns false, which the caller has to assert on. No
  // lock is held around the condition, so it must read shared state through locking methods such
  // as count().
  auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The fixed size and the versions "v1" and "m1" are what tests compare against; modify answers
// with "m2" so that a change can be told apart.
inline Item fileItem(std::string id, std::optional<std::string> parent, std::string name) {
  return Item{.id = std::move(id),
              .parentId = std::move(parent),
              .workspaceId = "ws",
              .name = std::move(name),
              .isDir = false,
              .isRoot = false,
              .size = 3,
              .contentVersion = "v1",
              .metadataVersion = "m1",
              .deleted = false,
              .syncing = false,
              .held = std::nullopt};
}

// Starts from a file so that the other defaults stay the same, then clears the size, which a
// folder doesn't have.
inline Item folderItem(std::string id, std::optional<std::string> parent, std::string name) {
  Item item = fileItem(std::move(id), std::move(parent), std::move(name));
  item.isDir = true;
  item.size.reset();
  return item;
}

// A plan with nothing held and no message, the starting state of every FakeClient.
inline PlanRecord activePlan() {
  return PlanRecord{.state = "active",
                    .headline = "",
                    .message = std::nullopt,
                    .held = 0,
                    .plan = std::nullopt,
                    .deletionAt = std::nullopt,
                    .billingUrl = "https://billing"};
}

class FakeClient final : public VeskClientProtocol {
 public:
  // ---- what the client answers (set before the calls; guarded by the same lock)
  WorkspaceRecord workspace{"ws", "Team", "root"};
  // An id missing here makes itemFor and modify answer NotFound.
  std::map<std::string, Item> items;                    // itemFor, by id
  std::map<std::string, std::vector<Item>> childrenOf;  // children, by parent id
  std::vector<Item> all;                                // allItems
  std::int64_t currentAnchor = 0;
  // Returned whatever anchor the caller passes. The argument shows up only in the log, as in
  // "changes(ws,5)".
  Changes changesAnswer{{}, {}, 0};
  std::string fetchPath;  // fetch's answer
  // Runs (under the lock) once fetch has answered: what the core did meanwhile.
  std::function<void(FakeClient&)> afterFetch;
  // Also the source for plan, refreshPlan and queueCounts, so these can't disagree with status.
  // Its paused flag is separate from the field below; a test that sets one by hand should set
  // both.
  StatusRecord statusAnswer{0, 0, {}, 0, 10, true, activePlan()};
  std::vector<ConflictRecord> conflictList;
  bool paused = true;  // a new client is paused until its loop starts
  // Failures by operation name ("attach", "pull", "itemFor", "refreshPlan", "status", ...).
  std::map<std::string, CallError> failures;

  // ---- what was asked, in order: "name(arg,arg)"
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Compares the whole name before the parenthesis, so "plan" doesn't count "refreshPlan()". Calls
  // that were made to fail are counted too.
  std::size_t count(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.substr(0, c.find('(')) == name;
    return n;
  }
  // The latest call of the operation `name`, or "".
  std::string last(std::string_view name) const {
    std::lock_guard lock(mu_);
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      if (it->substr(0, it->find('(')) == name) return *it;
    }
    return {};
  }
  // Sets fields under the lock while other threads may be calling.
  template <class F>
  void update(F change) {
    std::lock_guard lock(mu_);
    change(*this);
  }
  // Null until startSync has succeeded. The copy lets a test call the listener without holding the
  // lock, so the listener may call back into this client.
  std::shared_ptr<SyncListener> listener() const {
    std::lock_guard lock(mu_);
    return listener_;
  }

  CallOutcome<void> acknowledgeConflict(const std::string& journalId) override {
    return answer<void>("acknowledgeConflict(" + journalId + ")", [] {});
  }
  CallOutcome<std::vector<Item>> allItems(const std::string& workspaceId) override {
    return answer<std::vector<Item>>("allItems(" + workspaceId + ")", [&] { return all; });
  }
  CallOutcome<std::int64_t> anchor() override {
    return answer<std::int64_t>("anchor()", [&] { return currentAnchor; });
  }
  // Like the other awaitable operations, this runs only once it is awaited, so a call that is made
  // but not awaited leaves no entry in the log. Arguments are taken by value because the coroutine
  // may start after the caller's originals are gone.
  asio::awaitable<CallOutcome<WorkspaceRecord>> attach(std::string workspaceId) override {
    co_return answer<WorkspaceRecord>("attach(" + workspaceId + ")", [&] { return workspace; });
  }
  CallOutcome<Changes> changes(const std::string& workspaceId, std::int64_t since) override {
    return answer<Changes>(fmt::format("changes({},{})", workspaceId, since),
                           [&] { return changesAnswer; });
  }
  // A parent without an entry gives an empty list and not an error, since operator[] adds one.
  asio::awaitable<CallOutcome<std::vector<Item>>> children(std::string parentId) override {
    co_return answer<std::vector<Item>>("children(" + parentId + ")",
                                        [&] { return childrenOf[parentId]; });
  }
  CallOutcome<std::vector<ConflictRecord>> conflicts() override {
    return answer<std::vector<ConflictRecord>>("conflicts()", [&] { return conflictList; });
  }
  asio::awaitable<CallOutcome<Item>> create(std::string workspaceId, std::string parentId,
                                            std::string name, bool isDir,
                                            std::optional<std::string> contents) override {
    {
      // Taken in a separate block because answer() locks the same mutex. It comes first, so a test
      // that has seen "create" in the log finds these fields set, and they are filled even if the
      // call is made to fail. Existence is checked now because the caller may delete its file
      // afterwards.
      std::lock_guard lock(mu_);
      createdContents = contents;
      createdContentsExisted = contents && std::filesystem::exists(*contents);
    }
    co_return answer<Item>(fmt::format("create({},{},{},{},{})", workspaceId, parentId, name, isDir,
                                       contents ? "path" : "none"),
                           [&] {
                             Item made = isDir ? folderItem("new", parentId, name)
                                               : fileItem("new", parentId, name);
                             return made;
                           });
  }
  // Logged as "delete", without the underscore, which is therefore also the name to use in
  // failures and count().
  asio::awaitable<CallOutcome<void>> delete_(std::string id, std::string baseVersion) override {
    co_return answer<void>(fmt::format("delete({},{})", id, baseVersion), [] {});
  }
  asio::awaitable<CallOutcome<std::string>> fetch(std::string id,
                                                  std::optional<std::int64_t> version) override {
    co_return answer<std::string>(
        fmt::format("fetch({},{})", id, version ? std::to_string(*version) : "none"), [&] {
          // The hook runs before fetchPath is copied, so a path it sets is already this call's
          // answer. It doesn't run when fetch is made to fail.
          if (afterFetch) afterFetch(*this);
          return fetchPath;
        });
  }
  // Takes the lock itself, as pause and syncNow do, because it has no failure to return: entries
  // in failures have no effect on these three.
  bool isPaused() override {
    std::lock_guard lock(mu_);
    calls_.push_back("isPaused()");
    return paused;
  }
  asio::awaitable<CallOutcome<Item>> itemFor(std::string id) override {
    co_return answer<Item>("itemFor(" + id + ")", [&]() -> CallOutcome<Item> {
      if (auto it = items.find(id); it != items.end()) return it->second;
      return std::unexpected(FfiError{FfiError::Kind::NotFound, "no item " + id});
    });
  }
  asio::awaitable<CallOutcome<Item>> modify(std::string id, std::string baseVersion,
                                            std::optional<std::string> newParentId,
                                            std::optional<std::string> newName,
                                            std::optional<std::string> contents) override {
    co_return answer<Item>(
        fmt::format("modify({},{},{},{},{})", id, baseVersion, newParentId.value_or("none"),
                    newName.value_or("none"), contents ? "path" : "none"),
        [&]() -> CallOutcome<Item> {
          auto it = items.find(id);
          if (it == items.end())
            return std::unexpected(FfiError{FfiError::Kind::NotFound, "no item " + id});
          // Works on a copy, so items keeps the old version and a later itemFor still returns it
          // unless the test stores the new one. The base version isn't checked, and new contents
          // leave size and content version as they were.
          Item changed = it->second;
          if (newName) changed.name = *newName;
          if (newParentId) changed.parentId = newParentId;
          changed.metadataVersion = "m2";
          return changed;
        });
  }
  asio::awaitable<void> pause() override {
    std::lock_guard lock(mu_);
    calls_.push_back("pause()");
    paused = true;
    statusAnswer.paused = true;
    co_return;
  }
  CallOutcome<PlanRecord> plan() override {
    return answer<PlanRecord>("plan()", [&] { return statusAnswer.plan; });
  }
  asio::awaitable<CallOutcome<void>> pull(std::string workspaceId) override {
    co_return answer<void>("pull(" + workspaceId + ")", [] {});
  }
  CallOutcome<std::vector<std::uint64_t>> queueCounts() override {
    return answer<std::vector<std::uint64_t>>("queueCounts()", [&] {
      // The order matters, as the counts have no names: queued first, then failed.
      return std::vector<std::uint64_t>{statusAnswer.queued, statusAnswer.failed};
    });
  }
  asio::awaitable<CallOutcome<PlanRecord>> refreshPlan() override {
    co_return answer<PlanRecord>("refreshPlan()", [&] { return statusAnswer.plan; });
  }
  CallOutcome<void> resume() override {
    return answer<void>("resume()", [&] {
      paused = false;
      statusAnswer.paused = false;
    });
  }
  CallOutcome<void> retryHeldChanges() override {
    return answer<void>("retryHeldChanges()", [] {});
  }
  CallOutcome<void> startSync(std::shared_ptr<SyncListener> listener) override {
    return answer<void>("startSync()", [&] {
      // Reached only if no failure is planned for "startSync"; otherwise the client stays paused
      // and listener() keeps its former value.
      listener_ = std::move(listener);
      paused = false;
      statusAnswer.paused = false;
    });
  }
  CallOutcome<StatusRecord> status() override {
    return answer<StatusRecord>("status()", [&] { return statusAnswer; });
  }
  void syncNow() override {
    std::lock_guard lock(mu_);
    calls_.push_back("syncNow()");
  }

  // What create was handed as contents, and whether that file existed during the call.
  std::optional<std::string> createdContents;
  bool createdContentsExisted = false;

 private:
  // The name is cut out before the text is moved into the log: "fetch(a,none)" gives "fetch", the
  // key for failures. Logging comes before the failure check, so failed calls are visible. An
  // entry stays in force until the test removes it. `make` runs under the lock and may return
  // either a plain value or a CallOutcome with its own error.
  template <class T, class F>
  CallOutcome<T> answer(std::string call, F make) {
    std::lock_guard lock(mu_);
    std::string name = call.substr(0, call.find('('));
    calls_.push_back(std::move(call));
    if (auto it = failures.find(name); it != failures.end()) return std::unexpected(it->second);
    if constexpr (std::is_void_v<T>) {
      make();
      return {};
    } else {
      return CallOutcome<T>(make());
    }
  }

  // Mutable so that the const readers of the log can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::shared_ptr<SyncListener> listener_;
};

}  // namespace vesk::provider::testing
