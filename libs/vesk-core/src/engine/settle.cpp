// Settling how the run of a journal entry ended: the service's answer lands the entry
// ("done"), keeps it as a branch ("branched") or fails it; errors defer it with a growing
// delay, hold it behind the plan gate, fail it, or go back to the caller. Also the pruning of
// old finished entries.
//
// Journal: an active entry ("uploading" or "committing") goes to "done", "branched" or
// "failed", releasing the entries that waited on it; or it stays in its state with one more
// attempt counted and a later `next_attempt_at`. Each of these is one transaction under the
// state database's lock. The plan gate's mutex is taken only inside plan_refused and
// plan_landed, never with the database lock held.

#include <limits>
#include <string>
#include <utility>

#include "engine/inner.hpp"
#include "plan/hold_time.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/core/log.hpp"
#include "vesk/core/meta.hpp"
#include "vesk/core/transfers.hpp"

namespace vesk::core::engine {
namespace {

using state::Connection;
using types::CommitResponse;
using types::Status;

constexpr std::string_view kTarget = "vesk_core::engine";
constexpr std::string_view kContentPrefix = "journal content ";
constexpr std::string_view kContentSuffix = " is missing";

std::string code_text(const std::optional<types::ErrorCode>& code) {
  return code ? std::string(types::json::to_word(*code)) : std::string();
}

// The answer as the error that fails its entry: a refusal carried in a successful call.
CoreError refused(const CommitResponse& answer) {
  return CoreError::Api{.http_status = 200,
                        .status = answer.status,
                        .code = answer.code,
                        .message = answer.message.value_or(""),
                        .existing_entry_id = answer.existing_entry_id};
}

journal::OpResult result_of(const CommitResponse& a) {
  return {.status = a.status,
          .code = a.code,
          .entry_id = a.entry_id,
          .version_number = a.version_number,
          .version_id = a.version_id,
          .seq = a.seq,
          .branch_id = a.branch_id,
          .conflict_id = a.conflict_id,
          .existing_entry_id = a.existing_entry_id};
}

// Releases the entries recorded behind this one; they keep the base version they have.
Result<void> release_dependents(Connection& c, const Id& journal_id) {
  return journal::resolve_dependents(c, journal_id, std::nullopt);
}

template <class T>
Result<T> fail_with(CoreError e) {
  return std::unexpected(std::move(e));
}

}  // namespace

CoreError content_missing(std::string_view sha256) {
  return CoreError::Integrity{fmt::format("{}{}{}", kContentPrefix, sha256, kContentSuffix)};
}

bool is_content_missing(const CoreError& error) {
  const auto* e = error.get<CoreError::Integrity>();
  return e && e->text.size() > kContentPrefix.size() + kContentSuffix.size() &&
         e->text.starts_with(kContentPrefix) && e->text.ends_with(kContentSuffix);
}

Result<Step> Engine::settle(const JournalEntry& entry, RunOutcome outcome) const {
  if (outcome) {
    Result<Step> step = [&]() -> Result<Step> {
      const CommitResponse& answer = *outcome;
      if (answer.status == Status::Ok) {
        auto done = inner_->session ? finish_session(entry, answer)
                                    : finish(entry, JournalState::Done, answer);
        if (!done) return fail_with<Step>(std::move(done.error()));
        return Step(std::move(*done));
      }
      if (answer.status == Status::Branched && !inner_->session) {
        auto branched = finish(entry, JournalState::Branched, answer);
        if (!branched) return fail_with<Step>(std::move(branched.error()));
        return Step(std::move(*branched));
      }
      return fail(entry, refused(answer));
    }();
    if (!step) return step;
    // The service took a change, whatever it answered: the plan does not refuse changes.
    if (auto landed = plan_landed(entry.op); !landed) {
      return fail_with<Step>(std::move(landed.error()));
    }
    return step;
  }

  const CoreError& error = outcome.error();
  using K = CoreError::Kind;
  switch (error.kind()) {
    case K::Integrity:
      // A body gone from the cache never comes back; retrying would only keep later saves of
      // the file waiting behind this entry.
      if (is_content_missing(error)) return fail(entry, error);
      [[fallthrough]];
    case K::Network:
    case K::Unexpected:
      if (auto r = retry_later(entry, error); !r) return fail_with<Step>(std::move(r.error()));
      return Step();
    case K::Api:
      if (transfers::is_transient(error)) {
        if (auto r = retry_later(entry, error); !r) return fail_with<Step>(std::move(r.error()));
        return Step();
      }
      return fail(entry, error);
    case K::Invalid:
      return fail(entry, error);
    case K::Plan: {
      const auto& plan = *error.get<CoreError::Plan>();
      auto until = plan_refused(plan.block, plan.detail);
      if (!until) return fail_with<Step>(std::move(until.error()));
      log::emit(log::Level::Info, kTarget, "held: the plan refused it",
                {{"journal", entry.id.to_string()},
                 {"op", std::string(journal::word(entry.op))},
                 {"block", std::string(error::debug_text(plan.block))}});
      if (auto r = retry_later(entry, error, *until); !r) {
        return fail_with<Step>(std::move(r.error()));
      }
      return Step();
    }
    case K::Storage:
      if (transfers::is_transient(error)) {
        if (auto r = retry_later(entry, error); !r) return fail_with<Step>(std::move(r.error()));
        return Step();
      }
      break;
    case K::NotSignedIn:
    case K::Fault:
      // Nothing is recorded: a lost sign-in stops the pass until the user signs in again,
      // and a fault point stands for a crash at that moment.
      return fail_with<Step>(error);
    case K::Db:
    case K::Io:
    case K::NotFound:
    case K::StaleCursor:
    case K::SignInFailed:
      break;
  }
  // The caller reports the error. The entry stays in its state but is put back like a
  // transient failure, so that passes do not run it again at once, time after time. When
  // even that cannot be recorded (the database refuses), the first error still wins.
  if (auto r = retry_later(entry, error); !r) {
    log::emit(log::Level::Warn, kTarget, "could not put a journal op back",
              {{"journal", entry.id.to_string()}, {"error", r.error().message()}});
  }
  return fail_with<Step>(error);
}

Result<void> Engine::retry_later(const JournalEntry& entry, const CoreError& error,
                                 std::optional<std::int64_t> at) const {
  std::int64_t n = entry.attempts < std::numeric_limits<std::int64_t>::max() ? entry.attempts + 1
                                                                             : entry.attempts;
  std::string text = error.message();
  std::int64_t next = at.value_or(0);
  if (!at) {
    next = hold_until(inner_->clock->now_ms(), inner_->transfers.policy().journal_delay(n));
    log::emit(log::Level::Info, kTarget, "deferred",
              {{"journal", entry.id.to_string()},
               {"op", std::string(journal::word(entry.op))},
               {"error", text},
               {"attempts", std::to_string(n)}});
  }
  return inner_->db.tx([&](Connection& c) { return journal::defer(c, entry.id, text, next); });
}

Result<Step> Engine::fail(const JournalEntry& entry, const CoreError& error) const {
  Status status = Status::Internal;
  std::optional<types::ErrorCode> code;
  std::optional<Id> existing;
  if (const auto* api = error.get<CoreError::Api>()) {
    status = api->status;
    code = api->code;
    existing = api->existing_entry_id;
  } else if (error.is<CoreError::Invalid>()) {
    status = Status::InvalidRequest;
  }
  log::emit(log::Level::Warn, kTarget, "journal op failed",
            {{"journal", entry.id.to_string()},
             {"op", std::string(journal::word(entry.op))},
             {"status", std::string(types::json::to_word(status))},
             {"code", code_text(code)}});

  auto id = inner_->db.tx([&](Connection& c) -> Result<Id> {
    journal::OpResult result{.status = status, .code = code, .existing_entry_id = existing};
    if (auto r = journal::finish(c, entry.id, JournalState::Failed, result, error.message()); !r)
      return fail_with<Id>(std::move(r.error()));
    if (auto r = release_dependents(c, entry.id); !r) return fail_with<Id>(std::move(r.error()));
    auto id = meta::resolve(c, entry.entry_id);
    if (!id) return id;
    // The delete did not happen: the entry shows again.
    if (entry.op == JournalOp::Delete) {
      if (auto r = meta::set_deleted(c, *id, false); !r) return fail_with<Id>(std::move(r.error()));
    }
    if (auto r = meta::touch(c, *id); !r) return fail_with<Id>(std::move(r.error()));
    return id;
  });
  if (!id) return fail_with<Step>(std::move(id.error()));
  return Step(JournalOutcome{.version_number = std::nullopt,
                             .journal_id = entry.id,
                             .entry_id = *id,
                             .branch_id = std::nullopt,
                             .conflict_id = std::nullopt,
                             .existing_entry_id = existing,
                             .op = entry.op,
                             .state = JournalState::Failed,
                             .status = status,
                             .code = code});
}

Result<JournalOutcome> Engine::finish(const JournalEntry& entry, JournalState state,
                                      const CommitResponse& answer) const {
  const bool content = journal::is_content(entry.op);
  auto id = inner_->db.tx([&](Connection& c) -> Result<Id> {
    if (auto r = journal::finish(c, entry.id, state, result_of(answer), std::nullopt); !r)
      return fail_with<Id>(std::move(r.error()));
    auto resolved = meta::resolve(c, entry.entry_id);
    if (!resolved) return resolved;
    Id id = *resolved;

    if (state == JournalState::Done) {
      const bool create = entry.op == JournalOp::CreateFile || entry.op == JournalOp::CreateFolder;
      if (create && answer.entry_id) {
        // The local entry becomes the service's; later journal entries name the new id.
        if (auto r = meta::adopt_server_id(c, id, *answer.entry_id); !r)
          return fail_with<Id>(std::move(r.error()));
        if (auto r = journal::rewrite_id(c, id, *answer.entry_id); !r)
          return fail_with<Id>(std::move(r.error()));
        id = *answer.entry_id;
      }
      if (const auto& v = answer.version_number) {
        std::optional<meta::Content> body;
        if (content && entry.size && entry.content_sha256) {
          body = meta::Content{*entry.size, *entry.content_sha256};
        }
        if (auto r = meta::set_server_version(c, id, *v, answer.version_id, body); !r)
          return fail_with<Id>(std::move(r.error()));
        if (body) {
          // The local copy is the version just made from it.
          if (auto r = meta::set_hydrated(c, id, *v, body->sha256); !r)
            return fail_with<Id>(std::move(r.error()));
        }
        if (entry.op == JournalOp::Move) {
          // A move keeps the content: a hydrated copy of the moved version stays current.
          auto r = c.run(
              "update entries set hydrated_version = ?2 where id = ?1 and hydrated_version is "
              "not null and hydrated_version = ?3",
              id, *v, entry.base_version);
          if (!r) return fail_with<Id>(std::move(r.error()));
        }
      }
      if (auto r = journal::resolve_dependents(c, entry.id, answer.version_number); !r)
        return fail_with<Id>(std::move(r.error()));
    } else {
      if (auto r = release_dependents(c, entry.id); !r) return fail_with<Id>(std::move(r.error()));
      // The delete went to a branch: on the main line the entry is still there.
      if (entry.op == JournalOp::Delete) {
        if (auto r = meta::set_deleted(c, id, false); !r)
          return fail_with<Id>(std::move(r.error()));
      }
    }

    if (content) {
      // No unsynced contents any more, unless a later save recorded newer ones.
      auto r = c.run(
          "update entries set local_journal_id = null, local_sha256 = null, local_size = null "
          "where id = ?1 and local_journal_id = ?2",
          id, entry.id);
      if (!r) return fail_with<Id>(std::move(r.error()));
    }
    if (auto r = meta::touch(c, id); !r) return fail_with<Id>(std::move(r.error()));
    return id;
  });
  if (!id) return fail_with<JournalOutcome>(std::move(id.error()));
  return JournalOutcome{.version_number = answer.version_number,
                        .journal_id = entry.id,
                        .entry_id = *id,
                        .branch_id = answer.branch_id,
                        .conflict_id = answer.conflict_id,
                        .existing_entry_id = answer.existing_entry_id,
                        .op = entry.op,
                        .state = state,
                        .status = answer.status,
                        .code = answer.code};
}

Result<JournalOutcome> Engine::finish_session(const JournalEntry& entry,
                                              const CommitResponse& answer) const {
  auto id = inner_->db.tx([&](Connection& c) -> Result<Id> {
    journal::OpResult ok{.status = Status::Ok};
    if (auto r = journal::finish(c, entry.id, JournalState::Done, ok, std::nullopt); !r)
      return fail_with<Id>(std::move(r.error()));
    auto id = meta::resolve(c, entry.entry_id);
    if (!id) return id;
    if (answer.session_change_id) {
      if (auto r = meta::set_session_change(c, *id, *answer.session_change_id); !r)
        return fail_with<Id>(std::move(r.error()));
    }
    if (auto r = release_dependents(c, entry.id); !r) return fail_with<Id>(std::move(r.error()));
    if (auto r = meta::touch(c, *id); !r) return fail_with<Id>(std::move(r.error()));
    return id;
  });
  if (!id) return fail_with<JournalOutcome>(std::move(id.error()));
  return JournalOutcome{.version_number = std::nullopt,
                        .journal_id = entry.id,
                        .entry_id = *id,
                        .branch_id = std::nullopt,
                        .conflict_id = std::nullopt,
                        .existing_entry_id = std::nullopt,
                        .op = entry.op,
                        .state = JournalState::Done,
                        .status = Status::Ok,
                        .code = std::nullopt};
}

Result<std::int64_t> Engine::prune_journal(std::chrono::nanoseconds age) const {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
  if (ms < 0) ms = 0;
  std::int64_t now = inner_->clock->now_ms();
  std::int64_t cutoff = now < kMin + ms ? kMin : now - ms;
  return inner_->db.tx([&](Connection& c) { return journal::prune(c, cutoff); });
}

}  // namespace vesk::core::engine
