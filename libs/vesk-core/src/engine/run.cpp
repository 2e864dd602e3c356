// Running one journal operation: the claim, the request path its operation calls for, and
// the settling of whatever came back.
//
// Journal states: the claim moves a pending "create_file" or "write" to uploading and a
// pending "create_folder", "move" or "delete" to committing; an entry an earlier run left
// uploading or committing runs on from there (its upload is resumed, its call sent again
// under the same idempotency key). Engine::settle makes the later moves.
//
// Locks: the state database's lock for the claim's transaction (BEGIN IMMEDIATE), which for a
// content operation also looks up its cached body, and for the reads of the paths; none across
// a request. The content path takes a transfer slot.

#include <asio/this_coro.hpp>
#include <utility>

#include "engine/inner.hpp"
#include "engine/upload_support.hpp"

namespace vesk::core::engine {
namespace {

CoreError journal_gone(const Id& id) {
  return CoreError::NotFound{fmt::format("journal op {}", id)};
}

// The single metadata call, then the fault point between the service's answer and its record.
runtime::Task<RunOutcome> metadata_path(Engine self, JournalEntry entry) {
  auto targets = self.resolve_op(entry);
  if (!targets) co_return std::unexpected(std::move(targets.error()));
  auto base = self.base_of(entry);
  if (!base) co_return std::unexpected(std::move(base.error()));
  auto call = self.run_metadata(std::move(entry), std::move(*targets), *base);
  auto answer = co_await std::move(call);
  if (!answer) co_return answer;
  if (auto fired = self.fault(FaultPoint{FaultPoint::Kind::AfterCommitBeforeRecord}); !fired) {
    co_return std::unexpected(std::move(fired.error()));
  }
  co_return answer;
}

// The claim's transaction (Engine::claim).
Result<JournalEntry> claim_in(state::Connection& c, const JournalEntry& entry) {
  auto row = journal::get(c, entry.id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(journal_gone(entry.id));
  if ((*row)->state != JournalState::Pending) return std::move(**row);

  const auto target =
      journal::is_content((*row)->op) ? JournalState::Uploading : JournalState::Committing;
  // Only this run works on the entry (the pass never hands one entry to two tasks), so
  // whether the compare-and-set changed the row needs no check: the row is read again.
  auto moved = journal::transition(c, **row, JournalState::Pending, target);
  if (!moved) return std::unexpected(std::move(moved.error()));
  auto now = journal::get(c, entry.id);
  if (!now) return std::unexpected(std::move(now.error()));
  if (!*now) return std::unexpected(journal_gone(entry.id));
  return std::move(**now);
}

}  // namespace

Result<JournalEntry> Engine::claim(const JournalEntry& entry) const {
  return inner_->db.tx([&](state::Connection& c) { return claim_in(c, entry); });
}

runtime::Task<Result<Step>> Engine::run_op(JournalEntry entry) const {
  return [](Engine self, JournalEntry entry) -> runtime::Task<Result<Step>> {
    // A content operation's body is looked up in the claim's transaction. What the look
    // found, a failure included, goes to the upload, which fails with it as it would have.
    std::optional<Result<upload::CachedBody>> body;
    auto& inner = *self.inner_;
    auto claimed = inner.db.tx([&](state::Connection& c) -> Result<JournalEntry> {
      auto row = claim_in(c, entry);
      if (row && journal::is_content(row->op) && row->content_sha256) {
        body = upload::find_body(c, inner.cache, *row->content_sha256);
      }
      return row;
    });
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));

    RunOutcome outcome = std::unexpected(CoreError::Invalid{std::string()});
    if (journal::is_content(claimed->op)) {
      auto run = upload::run_content_with(self, *claimed, std::move(body));
      outcome = co_await std::move(run);
    } else if (self.inner_->session) {
      auto run = self.run_session_metadata(*claimed);
      outcome = co_await std::move(run);
    } else {
      auto run = metadata_path(self, *claimed);
      outcome = co_await std::move(run);
    }
    // An operation that failed because it was given up (its pass was abandoned) is not
    // settled: its entry stays claimed, and the next pass runs it on from where it stands.
    if (!outcome && was_given_up(co_await asio::this_coro::cancellation_state))
      co_return std::unexpected(gave_up());
    co_return self.settle(*claimed, std::move(outcome));
  }(*this, std::move(entry));
}

}  // namespace vesk::core::engine
