// Agent-session changes: while the engine acts for an agent session, a "create_folder",
// "move" or "delete" is recorded as a change of that session instead of going to the entries
// endpoints. An entry that exists only inside the session is named by the change id under
// which the session recorded it; settling stores the id the service answers.
//
// Journal states: none move here; Engine::settle records the outcome. Locks: the state
// database's lock for the one read that names the target and the parent; none across the
// request.

#include <utility>
#include <variant>

#include "engine/inner.hpp"

namespace vesk::core::engine {
namespace {

// How the session names the changed entry and the folder it goes into.
struct SessionNames {
  std::optional<SessionRef> target;
  std::optional<SessionRef> parent;
};

Result<SessionNames> read_names(const Engine& self, const JournalEntry& entry) {
  return self.inner()->db.read([&](state::Connection& c) -> Result<SessionNames> {
    SessionNames names;
    if (entry.op != JournalOp::CreateFolder && entry.op != JournalOp::CreateFile) {
      auto target = session_ref(c, entry.entry_id);
      if (!target) return std::unexpected(std::move(target.error()));
      names.target = std::move(*target);
    }
    const auto& parent =
        entry.op == JournalOp::CreateFolder ? entry.parent_id : entry.new_parent_id;
    if (parent) {
      auto ref = session_ref(c, *parent);
      if (!ref) return std::unexpected(std::move(ref.error()));
      names.parent = std::move(*ref);
    }
    return names;
  });
}

// The body that records the entry in the session. A service entry is named with the version
// the change is based on; an entry the session made is named by its change alone.
Result<types::RecordChange> record_change(const Engine& self, const JournalEntry& entry) {
  if (journal::is_content(entry.op)) {
    return std::unexpected(CoreError::Invalid{std::string("content op on the metadata path")});
  }
  auto names = read_names(self, entry);
  if (!names) return std::unexpected(std::move(names.error()));

  types::RecordChange change;
  if (names->target) {
    if (const auto* e = std::get_if<SessionRef::Entry>(&names->target->value)) {
      auto base = self.base_of(entry);
      if (!base) return std::unexpected(std::move(base.error()));
      if (!*base) {
        return std::unexpected(
            CoreError::Invalid{fmt::format("{} without base", journal::word(entry.op))});
      }
      change.entry_id = e->id;
      change.base_version = **base;
    } else {
      change.change_id = std::get<SessionRef::Change>(names->target->value).id;
    }
  }
  if (names->parent) {
    if (const auto* e = std::get_if<SessionRef::Entry>(&names->parent->value)) {
      change.parent_id = e->id;
    } else {
      change.parent_change_id = std::get<SessionRef::Change>(names->parent->value).id;
    }
  }
  switch (entry.op) {
    case JournalOp::CreateFolder:
      change.op = types::SessionOp::Create;
      change.name = entry.name;
      change.kind = "dir";
      change.client_key = entry.idempotency_key;
      break;
    case JournalOp::Move:
      change.op = types::SessionOp::Move;
      change.name = entry.new_name;
      break;
    case JournalOp::Delete:
      change.op = types::SessionOp::Delete;
      break;
    case JournalOp::CreateFile:
    case JournalOp::Write:
      break;  // refused above
  }
  return change;
}

bool deleted_already(const CoreError& error) {
  if (const auto* api = error.get<CoreError::Api>()) {
    return api->code == types::ErrorCode::EntryDeleted;
  }
  if (const auto* plan = error.get<CoreError::Plan>()) {
    return plan->code == types::ErrorCode::EntryDeleted;
  }
  return false;
}

}  // namespace

runtime::Task<RunOutcome> Engine::run_session_metadata(JournalEntry entry) const {
  return [](Engine self, JournalEntry entry) -> runtime::Task<RunOutcome> {
    auto& inner = *self.inner_;
    if (!inner.session) {
      co_return std::unexpected(CoreError::Invalid{std::string("the engine acts for no session")});
    }
    auto change = record_change(self, entry);
    if (!change) co_return std::unexpected(std::move(change.error()));

    api::ApiClient api = inner.api;
    const Id session = *inner.session;
    // No idempotency header: a create carries its key as `client_key`.
    auto attempt = [api, session, body = std::move(*change)] {
      return api.record_session_change(session, body);
    };
    auto call = inner.transfers.retry("session change", attempt);
    auto answer = co_await std::move(call);
    if (!answer) {
      if (entry.op != JournalOp::Delete || !deleted_already(answer.error())) {
        co_return std::unexpected(std::move(answer.error()));
      }
      // The entry is gone already: the delete counts as made, with no change of its own.
      answer = types::ChangeResponse{types::Status::Ok, std::nullopt, std::nullopt, std::nullopt};
    }
    if (auto fired = self.fault(FaultPoint{FaultPoint::Kind::AfterCommitBeforeRecord}); !fired) {
      co_return std::unexpected(std::move(fired.error()));
    }
    types::CommitResponse out;
    out.status = answer->status;
    out.code = answer->code;
    out.message = std::move(answer->message);
    out.session_change_id = answer->change_id;
    co_return out;
  }(*this, std::move(entry));
}

}  // namespace vesk::core::engine
