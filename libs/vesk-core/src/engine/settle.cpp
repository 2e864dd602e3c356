// Settling how the run of a journal entry ended: the service's answer lands the entry
// ("done"), keeps it as a branch ("branched") or fails it; errors defer it with a growing
// delay, hold it behind the plan gate, fail it, or go back to the caller. Also the pruning of
// old finished entries.
//
// Journal: an active entry ("uploading" or "committing") goes to "done", "branched" or
// "failed", releasing the entries that waited on it (a failed creation whose delete waited on
// it is removed from the journal with what waited, Engine::fail); or it stays in its state
// with one more attempt counted and a later `next_attempt_at`. Each of these is one
// transaction under the state database's lock. The plan gate's mutex is taken only inside
// plan_refused and plan_landed, never with the database lock held.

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

#define VESK_ACTIVE "('pending', 'uploading', 'committing')"

// Whether a delete of the entry is pending, uploading or committing.
Result<bool> delete_on_its_way(Connection& c, const Id& entry_id) {
  return c.query_value<bool>(
      "select exists (select 1 from journal where entry_id = ?1 and op = 'delete' and state "
      "in " VESK_ACTIVE ")",
      entry_id);
}

// The active entries of file `from` act on file `to` instead.
Result<void> move_active(Connection& c, const Id& from, const Id& to) {
  return c.run("update journal set entry_id = ?2 where entry_id = ?1 and state in " VESK_ACTIVE,
               from, to);
}

// A creation the service refused, of a file or empty folder this device deletes meanwhile:
// it never reached the service and the user let it go, so it goes here, with the changes
// queued behind the creation and its failed ones. False, changing nothing, for anything else.
Result<bool> let_refused_creation_go(Connection& c, const JournalEntry& entry, const Id& id) {
  if (entry.op != JournalOp::CreateFile && entry.op != JournalOp::CreateFolder) return false;
  auto deleting = delete_on_its_way(c, id);
  if (!deleting || !*deleting) return deleting;
  auto row = meta::get(c, id);
  if (!row) return fail_with<bool>(std::move(row.error()));
  if (!*row || !(*row)->local_only || (*row)->session_change_id) return false;
  auto held = c.query_value<bool>("select exists (select 1 from entries where parent_id = ?1)", id);
  if (!held) return fail_with<bool>(std::move(held.error()));
  if (*held) return false;
  if (auto r = c.run("delete from journal where entry_id = ?1 and state in " VESK_ACTIVE, id); !r)
    return fail_with<bool>(std::move(r.error()));
  auto forgotten = forget_refused_creation(c, **row);
  if (!forgotten) return fail_with<bool>(std::move(forgotten.error()));
  return forgotten->has_value();
}

#undef VESK_ACTIVE

// Starts a journal entry over as the creation of a file with its content: `entry_id` in
// `parent_id` under `name`, pending and due at once, with a new idempotency key (a new
// request) and no upload, base or earlier entry to wait on; `reason` is kept as its last
// error. Whatever state the row was in: what it was for is gone at the service.
Result<void> restart_as_create(Connection& c, const Id& id, const Id& entry_id, const Id& parent_id,
                               std::string_view name, std::string_view reason) {
  return c.run(
      "update journal set op = 'create_file', entry_id = ?2, parent_id = ?3, name = ?4, "
      "new_parent_id = null, new_name = null, base_version = null, base_journal_id = null, "
      "state = 'pending', upload_id = null, idempotency_key = ?5, next_attempt_at = 0, "
      "last_error = ?6, updated_at = ?7 where id = ?1",
      id, entry_id, parent_id, name, state::new_v7().to_string(), reason, state::now_ms());
}

// What this device knows of the place of an entry the service refused to change.
struct Place {
  // A delete of the entry or of a folder above it is on its way: the user let it go.
  bool removed_here = false;
  // A folder above it is deleted or unknown here.
  bool folder_gone = false;
};

Result<Place> place_of(Connection& c, const meta::EntryMeta& entry) {
  constexpr int kMaxDepth = 4096;
  Place out;
  auto deleting = delete_on_its_way(c, entry.id);
  if (!deleting) return fail_with<Place>(std::move(deleting.error()));
  out.removed_here = *deleting;
  std::optional<Id> up = entry.parent_id;
  for (int depth = 0; up && !out.removed_here && depth < kMaxDepth; ++depth) {
    auto folder = meta::get(c, *up);
    if (!folder) return fail_with<Place>(std::move(folder.error()));
    if (!*folder) {
      out.folder_gone = true;
      break;
    }
    out.folder_gone = out.folder_gone || (*folder)->deleted;
    deleting = delete_on_its_way(c, (*folder)->id);
    if (!deleting) return fail_with<Place>(std::move(deleting.error()));
    out.removed_here = *deleting;
    up = (*folder)->parent_id;
  }
  return out;
}

// A save the service refused because what it was for is gone there: new contents of a file
// deleted elsewhere, or a new file whose folder was deleted elsewhere. The contents go up again
// as a new file where this device shows it, or at the workspace's root when its folder is gone
// too, so that no byte is lost and the devices agree again. The old file is deleted here as
// it is at the service; later changes of it follow the new one. Nothing is done (false) when
// this device is deleting the file or a folder above it, or acts for an agent session.
Result<bool> keep_as_new_file(Inner& inner, const JournalEntry& entry, const CoreError& error) {
  const auto* api = error.get<CoreError::Api>();
  if (inner.session || !api || api->status != Status::NotFound || !api->code) return false;
  using types::ErrorCode;
  const bool gone_file = entry.op == JournalOp::Write && *api->code == ErrorCode::EntryDeleted;
  // HTTP status 0 is the engine's own refusal of a folder that never reached the service.
  const bool gone_folder =
      entry.op == JournalOp::CreateFile && api->http_status != 0 &&
      (*api->code == ErrorCode::ParentDeleted || *api->code == ErrorCode::ParentNotFound);
  if (!gone_file && !gone_folder) return false;

  const std::string reason = fmt::format("sent again as a new file: {}", error.message());
  auto kept = inner.db.tx([&](Connection& c) -> Result<std::optional<Id>> {
    using Kept = std::optional<Id>;
    auto id = meta::resolve(c, entry.entry_id);
    if (!id) return fail_with<Kept>(std::move(id.error()));
    auto row = meta::get(c, *id);
    if (!row) return fail_with<Kept>(std::move(row.error()));
    if (!*row || (*row)->kind != types::EntryKind::File) return Kept();
    const meta::EntryMeta& file = **row;
    auto place = place_of(c, file);
    if (!place) return fail_with<Kept>(std::move(place.error()));
    auto ws = meta::workspace(c, file.workspace_id);
    if (!ws) return fail_with<Kept>(std::move(ws.error()));
    if (place->removed_here || !*ws) return Kept();
    const Id root = (*ws)->root_entry_id;

    if (gone_folder) {
      // Nowhere further to go when the root itself is refused.
      if (file.parent_id == root) return Kept();
      if (auto r = meta::set_name_parent(c, file.id, root, std::nullopt); !r)
        return fail_with<Kept>(std::move(r.error()));
      if (auto r = restart_as_create(c, entry.id, file.id, root, file.name, reason); !r)
        return fail_with<Kept>(std::move(r.error()));
      return Kept(root);
    }

    const Id folder = place->folder_gone || !file.parent_id ? root : *file.parent_id;
    const Id fresh = state::new_v7();
    if (auto r = meta::insert_local(c, fresh, file.workspace_id, folder, file.name,
                                    types::EntryKind::File);
        !r)
      return fail_with<Kept>(std::move(r.error()));
    // The newest save of the file, which may be later than this one, is what it shows.
    auto r = file.local_sha256
                 ? meta::set_local_content(c, fresh, file.local_journal_id, file.local_sha256,
                                           file.local_size)
                 : meta::set_local_content(c, fresh, entry.id, entry.content_sha256, entry.size);
    if (!r) return fail_with<Kept>(std::move(r.error()));
    if (r = meta::set_local_content(c, file.id, std::nullopt, std::nullopt, std::nullopt); !r)
      return fail_with<Kept>(std::move(r.error()));
    if (r = meta::set_deleted(c, file.id, true); !r) return fail_with<Kept>(std::move(r.error()));
    if (r = move_active(c, file.id, fresh); !r) return fail_with<Kept>(std::move(r.error()));
    if (r = restart_as_create(c, entry.id, fresh, folder, file.name, reason); !r)
      return fail_with<Kept>(std::move(r.error()));
    return Kept(folder);
  });
  if (!kept) return fail_with<bool>(std::move(kept.error()));
  if (!*kept) return false;
  log::emit(log::Level::Info, kTarget, "kept as a new file",
            {{"journal", entry.id.to_string()},
             {"op", std::string(journal::word(entry.op))},
             {"folder", (*kept)->to_string()},
             {"error", error.message()}});
  // It is due at once: the runner takes it in its next pass.
  inner.journal_wake.notify();
  return true;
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
  // A refusal fails the entry, unless its contents can go up again as a new file.
  auto fail_or_keep = [&](const CoreError& e) -> Result<Step> {
    auto kept = keep_as_new_file(*inner_, entry, e);
    if (!kept) return fail_with<Step>(std::move(kept.error()));
    if (*kept) return Step();
    return fail(entry, e);
  };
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
      return fail_or_keep(refused(answer));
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
      return fail_or_keep(error);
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
    auto gone = let_refused_creation_go(c, entry, *id);
    if (!gone) return fail_with<Id>(std::move(gone.error()));
    if (*gone) return id;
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
        if (content && entry.content_sha256) {
          // The local copy is the version just made from it.
          if (auto r = meta::set_hydrated(c, id, *v, *entry.content_sha256); !r)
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
