// The journal runner: one pass replays every journal entry that may run now. A pass works in
// cycles; a cycle reads the runnable entries, lets them through the plan gate, starts one task
// per content operation and one per workspace for its metadata operations, and collects each
// task's steps as it finishes. A cycle that finished something is followed at once by
// another, so operations that waited on those run in the same pass. After a cycle, the entry
// that took the name of a change refused for it, and the entry of a move or delete kept as a
// branch, are read from the service.
//
// Journal states: the pass itself moves none; it may replace a pending folder delete by pending
// deletes of the folder's entries (keep_newer_in_folders). Its tasks claim entries (pending to uploading
// or committing, Engine::claim) and settle them (to done, branched or failed, or still active
// with a later attempt, Engine::settle); an entry claimed but not settled because its task
// ended early (or the pass was given up) stays uploading or committing and is picked again
// by a later pass.
//
// Locks: the journal-pass lock for the whole pass, its waits included; the state database's
// lock for the runnable read and, inside the tasks, for each claim and settle.

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include "engine/inner.hpp"
#include "vesk/core/log.hpp"

namespace vesk::core::engine {
namespace {

using Steps = std::vector<Step>;

// How a batch's failure reaches each of its entries: network, service and plan refusals keep
// their kind and fields; anything else becomes an unexpected failure with the same text (an
// unexpected failure stays as it is, so its text is not prefixed twice).
CoreError copy_for_entry(const CoreError& error) {
  if (error.is<CoreError::Network>() || error.is<CoreError::Api>() || error.is<CoreError::Plan>() ||
      error.is<CoreError::Unexpected>()) {
    return error;
  }
  return CoreError::Unexpected{error.message()};
}

runtime::Task<Result<Steps>> content_task(Engine self, JournalEntry entry) {
  auto run = self.run_op(std::move(entry));
  auto step = co_await std::move(run);
  if (!step) co_return std::unexpected(std::move(step.error()));
  co_return Steps{std::move(*step)};
}

// The metadata operations of one workspace, in journal order: cut into chunks of at most
// kMaxOps, each chunk a batch, a lone operation a single call, and every operation on its own
// while the engine acts for an agent session. The first error ends the task; the rows settled
// before it keep their new state.
runtime::Task<Result<Steps>> group_task(Engine self, std::vector<JournalEntry> group) {
  constexpr std::size_t kChunk = types::BatchCommit::kMaxOps;
  const bool one_by_one = self.inner()->session.has_value();
  Steps steps;
  steps.reserve(group.size());
  for (std::size_t start = 0; start < group.size(); start += kChunk) {
    const std::size_t end = std::min(group.size(), start + kChunk);
    if (one_by_one || end - start == 1) {
      for (std::size_t i = start; i < end; ++i) {
        auto run = self.run_op(group[i]);
        auto step = co_await std::move(run);
        if (!step) co_return std::unexpected(std::move(step.error()));
        steps.push_back(std::move(*step));
      }
      continue;
    }
    std::vector<JournalEntry> chunk(group.begin() + static_cast<std::ptrdiff_t>(start),
                                    group.begin() + static_cast<std::ptrdiff_t>(end));
    auto batch = self.run_metadata_batch(std::move(chunk));
    auto settled = co_await std::move(batch);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    for (auto& step : *settled) steps.push_back(std::move(step));
  }
  co_return steps;
}

// The entries of this cycle that may run now: runnable in journal order, then through the
// plan gate (which defers the held ones in the journal).
Result<std::vector<JournalEntry>> runnable_now(const Engine& self, std::int64_t now) {
  auto& inner = *self.inner();
  auto ready = inner.db.read([&](state::Connection& c) -> Result<std::vector<JournalEntry>> {
    auto active = journal::active(c);
    if (!active) return active;
    // An id whose lookup fails is taken as it is: the ordering rules then compare it as
    // written, which at worst holds an entry back one more cycle. A folder whose row cannot
    // be read ends the climb to its ancestors.
    auto resolve = [&](const Id& id) { return meta::resolve(c, id).value_or(id); };
    auto parent_of = [&](const Id& id) -> std::optional<Id> {
      auto row = meta::get(c, id);
      if (!row || !*row || !(*row)->parent_id) return std::nullopt;
      return resolve(*(*row)->parent_id);
    };
    return journal::runnable(*active, now, resolve, parent_of);
  });
  if (!ready) return ready;
  return self.through_plan_gate(std::move(*ready), now);
}

// The entries of a cycle's outcomes that are read again from the service: the entry that took
// the name of a refused change (a pull skips an entry whose name this device's own creation was
// on its way to take, so without this it would not show until the workspace is listed afresh),
// and the entry of a move or delete kept as a branch (its row shows this device's change until
// then; on the main line the entry keeps its name, folder and life, and no pull brings them
// back, since nothing changed there).
std::vector<Id> to_read_again(const std::vector<JournalOutcome>& outcomes) {
  std::vector<Id> ids;
  for (const auto& o : outcomes) {
    if (o.state == JournalState::Failed && o.code == types::ErrorCode::NameTaken &&
        o.existing_entry_id)
      ids.push_back(*o.existing_entry_id);
    if (o.state == JournalState::Branched &&
        (o.op == JournalOp::Move || o.op == JournalOp::Delete))
      ids.push_back(o.entry_id);
  }
  return ids;
}

// Reads those entries. A failed read is logged; a later pull or listing brings the entry
// instead.
runtime::Task<void> read_again(Engine self, std::vector<Id> ids) {
  for (auto& id : ids) {
    auto read = self.refresh_entry(id);
    auto found = co_await std::move(read);
    if (!found) {
      log::emit(log::Level::Info, kTarget, "could not read an entry again",
                {{"entry", id.to_string()}, {"error", found.error().message()}});
    }
  }
}

// The folder deletes of a cycle that go out for the first time: their workspaces are pulled
// first, so that what reached the service after the user deleted a folder is known here, and
// a folder below which such entries arrived keeps them (keep_newer_below). True when a delete
// was replaced. A failed pull or check is logged, and the deletes go out as they are.
runtime::Task<bool> keep_newer_in_folders(Engine self, std::vector<JournalEntry> entries) {
  auto& inner = *self.inner();
  const bool any = std::any_of(entries.begin(), entries.end(), [](const JournalEntry& e) {
    return e.op == JournalOp::Delete && e.state == JournalState::Pending;
  });
  if (!any) co_return false;
  std::vector<Id> deletes;
  std::set<Id> workspaces;
  auto read = inner.db.read([&](state::Connection& c) -> Result<void> {
    for (const auto& e : entries) {
      if (e.op != JournalOp::Delete || e.state != JournalState::Pending) continue;
      auto id = meta::resolve(c, e.entry_id);
      if (!id) return std::unexpected(std::move(id.error()));
      auto row = meta::get(c, *id);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row || (*row)->kind != types::EntryKind::Dir) continue;
      deletes.push_back(e.id);
      workspaces.insert(e.workspace_id);
    }
    return {};
  });
  auto warn = [](std::string_view what, const CoreError& error) {
    log::emit(log::Level::Info, kTarget, what, {{"error", error.message()}});
  };
  if (!read) {
    warn("could not read the folder deletes", read.error());
    co_return false;
  }
  for (const Id& ws : workspaces) {
    auto pull = self.apply_changes(ws);
    auto pulled = co_await std::move(pull);
    if (!pulled) warn("could not pull before deleting folders", pulled.error());
  }
  bool replaced = false;
  for (const Id& id : deletes) {
    auto kept = inner.db.tx([&](state::Connection& c) { return keep_newer_below(c, id); });
    if (!kept) {
      warn("could not check a folder delete", kept.error());
      continue;
    }
    if (*kept) {
      log::emit(log::Level::Info, kTarget, "a deleted folder keeps what arrived in it since",
                {{"journal", id.to_string()}});
    }
    replaced = replaced || *kept;
  }
  co_return replaced;
}

// Runs the tasks of one cycle and collects their outcomes in the order the tasks finish. Every
// task is awaited, also after one failed; the first failure is the cycle's error.
runtime::Task<JournalPass> run_cycle(Engine self, std::vector<JournalEntry> entries) {
  std::vector<JournalEntry> content;
  std::map<Id, std::vector<JournalEntry>> groups;  // by workspace id, ascending
  for (auto& e : entries) {
    if (journal::is_content(e.op)) {
      content.push_back(std::move(e));
    } else {
      groups[e.workspace_id].push_back(std::move(e));
    }
  }

  runtime::TaskSet<Result<Steps>> tasks;
  for (auto& e : content) tasks.spawn(content_task(self, std::move(e)));
  for (auto& [workspace, group] : groups) tasks.spawn(group_task(self, std::move(group)));

  JournalPass cycle;
  while (!tasks.empty()) {
    std::optional<Result<Steps>> done;
    std::optional<CoreError> broken;
    try {
      done = co_await tasks.next();
    } catch (const std::exception& e) {
      broken = CoreError::Invalid{fmt::format("journal task: {}", e.what())};
    } catch (...) {
      broken = CoreError::Invalid{std::string("journal task: ended by an unknown exception")};
    }
    if (!broken && !done) {
      // The pass was given up: its operations are cancelled and waited for, so that none of
      // them goes on, or lands, after the pass has ended. Their entries stay as claimed.
      co_await tasks.cancel_and_wait();
      break;
    }
    if (!broken && !*done) broken = std::move(done->error());
    if (broken) {
      if (!cycle.error) cycle.error = std::move(*broken);
      continue;
    }
    for (auto& step : **done) {
      if (step) cycle.outcomes.push_back(std::move(*step));
    }
  }
  co_return cycle;
}

}  // namespace

runtime::Task<JournalPass> Engine::process_journal() const {
  return [](Engine self) -> runtime::Task<JournalPass> {
    auto& inner = *self.inner_;
    JournalPass pass;
    auto guard = co_await inner.pass_lock.lock();
    if (!guard) {
      pass.error =
          CoreError::Invalid{std::string("journal pass: the wait for the pass lock was given up")};
      co_return pass;
    }
    for (;;) {
      auto entries = runnable_now(self, inner.clock->now_ms());
      if (!entries) {
        pass.error = std::move(entries.error());
        break;
      }
      if (entries->empty()) break;
      auto check = keep_newer_in_folders(self, *entries);
      if (co_await std::move(check)) continue;
      auto run = run_cycle(self, std::move(*entries));
      JournalPass cycle = co_await std::move(run);
      const bool progress = !cycle.outcomes.empty();
      if (auto ids = to_read_again(cycle.outcomes); !ids.empty()) {
        auto read = read_again(self, std::move(ids));
        co_await std::move(read);
      }
      for (auto& o : cycle.outcomes) pass.outcomes.push_back(std::move(o));
      if (cycle.error) {
        pass.error = std::move(cycle.error);
        break;
      }
      if (!progress) break;
    }
    co_return pass;
  }(*this);
}

runtime::Task<Result<std::vector<Step>>> Engine::run_metadata_batch(
    std::vector<JournalEntry> entries) const {
  return [](Engine self, std::vector<JournalEntry> entries) -> runtime::Task<Result<Steps>> {
    Steps steps;
    steps.reserve(entries.size());
    std::vector<JournalEntry> claimed;
    std::vector<types::BatchOp> ops;
    claimed.reserve(entries.size());
    ops.reserve(entries.size());

    for (const auto& e : entries) {
      auto row = self.claim(e);
      if (!row) co_return std::unexpected(std::move(row.error()));
      auto op = self.batch_op(*row);
      if (!op) {
        auto step = self.settle(*row, std::unexpected(std::move(op.error())));
        if (!step) co_return std::unexpected(std::move(step.error()));
        steps.push_back(std::move(*step));
        continue;
      }
      claimed.push_back(std::move(*row));
      ops.push_back(std::move(*op));
    }
    if (ops.empty()) co_return steps;

    auto send = self.send_batch(std::move(ops));
    auto results = co_await std::move(send);
    // Given up with the pass: the claimed entries wait as they are.
    if (!results && was_given_up(co_await asio::this_coro::cancellation_state))
      co_return std::unexpected(gave_up());
    if (!results) {
      // Without a sign-in nothing can be sent; the claimed entries wait as they are.
      if (results.error().is<CoreError::NotSignedIn>()) {
        co_return std::unexpected(std::move(results.error()));
      }
      for (const auto& row : claimed) {
        auto step = self.settle(row, std::unexpected(copy_for_entry(results.error())));
        if (!step) co_return std::unexpected(std::move(step.error()));
        steps.push_back(std::move(*step));
      }
      co_return steps;
    }

    // The service applied the batch; a fault here leaves every entry committing, so the
    // next pass sends the same operations again under their keys.
    if (auto fired = self.fault(FaultPoint{FaultPoint::Kind::AfterCommitBeforeRecord}); !fired) {
      co_return std::unexpected(std::move(fired.error()));
    }
    for (std::size_t i = 0; i < claimed.size(); ++i) {
      auto outcome = self.batch_outcome(claimed[i], std::move((*results)[i]));
      if (!outcome) co_return std::unexpected(std::move(outcome.error()));
      auto step = self.settle(claimed[i], std::move(*outcome));
      if (!step) co_return std::unexpected(std::move(step.error()));
      steps.push_back(std::move(*step));
    }
    co_return steps;
  }(*this, std::move(entries));
}

}  // namespace vesk::core::engine
