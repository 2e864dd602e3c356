// How a journal entry names what it changes before it is sent: the service's ids of the
// entry, its parent and its destination, the version the change is based on, the agent
// session's name for an entry, and the request that opens a content upload.
//
// Moves no journal state and writes nothing. Each read holds the database lock only while it
// lasts; no answer stays valid beyond it, so callers read again when they need fresh state.

#include <string>
#include <utility>
#include <variant>

#include "engine/inner.hpp"

namespace vesk::core::engine {
namespace {

using state::Connection;

// The engine's own refusal of an entry the service has never seen: sent, it could only be
// refused, so it ends the operation without a request.
CoreError never_created(std::string message) {
  return CoreError::Api{.http_status = 0,
                        .status = types::Status::NotFound,
                        .code = types::ErrorCode::ParentNotCreated,
                        .message = std::move(message),
                        .existing_entry_id = std::nullopt};
}

// Fails when the row of `id` exists only on this device; a missing row passes.
Result<void> check_reached(Connection& c, const Id& id, std::string_view what) {
  auto row = meta::get(c, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row && (*row)->local_only) {
    return std::unexpected(never_created(
        fmt::format("the {} was created on this device and never reached the server", what)));
  }
  return {};
}

Result<std::optional<Id>> resolve_optional(Connection& c, const std::optional<Id>& id) {
  if (!id) return std::optional<Id>();
  auto r = meta::resolve(c, *id);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<Id>(*r);
}

Result<OpTargets> resolve_in(Connection& c, const JournalEntry& entry) {
  auto id = meta::resolve(c, entry.entry_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto parent = resolve_optional(c, entry.parent_id);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto destination = resolve_optional(c, entry.new_parent_id);
  if (!destination) return std::unexpected(std::move(destination.error()));

  if (*parent) {
    if (auto r = check_reached(c, **parent, "parent"); !r) return std::unexpected(r.error());
  }
  if (*destination) {
    if (auto r = check_reached(c, **destination, "destination"); !r) {
      return std::unexpected(r.error());
    }
  }
  // A create's own entry is new by definition.
  if (entry.op == JournalOp::Write || entry.op == JournalOp::Move ||
      entry.op == JournalOp::Delete) {
    if (auto r = check_reached(c, *id, "entry"); !r) return std::unexpected(r.error());
  }
  return OpTargets{*id, *parent, *destination};
}

Result<std::optional<std::int64_t>> base_in(Connection& c, const JournalEntry& entry) {
  if (!entry.base_journal_id) return entry.base_version;
  auto earlier = journal::get(c, *entry.base_journal_id);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  // The earlier change's version counts only once it landed as it was sent.
  if (*earlier && (*earlier)->result_status == types::Status::Ok &&
      (*earlier)->result_version_number) {
    return (*earlier)->result_version_number;
  }
  return entry.base_version;
}

}  // namespace

Result<SessionRef> session_ref(Connection& c, const Id& id) {
  auto resolved = meta::resolve(c, id);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto row = meta::get(c, *resolved);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(CoreError::NotFound{fmt::format("entry {}", id)});
  if (!(*row)->local_only) return SessionRef{SessionRef::Entry{*resolved}};
  if ((*row)->session_change_id) return SessionRef{SessionRef::Change{*(*row)->session_change_id}};
  return std::unexpected(
      never_created(fmt::format("{} was never recorded in the session", (*row)->name)));
}

Result<OpTargets> Engine::resolve_op(const JournalEntry& entry) const {
  return inner_->db.read([&](Connection& c) { return resolve_in(c, entry); });
}

Result<std::optional<std::int64_t>> Engine::base_of(const JournalEntry& entry) const {
  return inner_->db.read([&](Connection& c) { return base_in(c, entry); });
}

Result<JournalEntry> Engine::journal_row(const Id& id) const {
  auto row = inner_->db.read([&](Connection& c) { return journal::get(c, id); });
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(CoreError::NotFound{fmt::format("journal op {}", id)});
  return std::move(**row);
}

Result<types::BeginUpload> Engine::begin_request(const JournalEntry& entry, std::int64_t size,
                                                 std::string_view sha256) const {
  types::BeginUpload req;
  req.size = size;
  req.sha256 = std::string(sha256);
  const bool write = entry.op == JournalOp::Write;

  if (!inner_->session) {
    auto targets = resolve_op(entry);
    if (!targets) return std::unexpected(std::move(targets.error()));
    if (write) {
      auto base = base_of(entry);
      if (!base) return std::unexpected(std::move(base.error()));
      if (!*base) return std::unexpected(CoreError::Invalid{"write without base"});
      req.entry_id = targets->entry_id;
      req.expected_version = *base;
    } else {
      req.parent_id = targets->parent_id;
      req.name = entry.name;
    }
    return req;
  }

  req.agent_session_id = inner_->session;
  if (write) {
    auto target = inner_->db.read([&](Connection& c) { return session_ref(c, entry.entry_id); });
    if (!target) return std::unexpected(std::move(target.error()));
    if (const auto* change = std::get_if<SessionRef::Change>(&target->value)) {
      req.session_change_id = change->id;
      return req;
    }
    auto base = base_of(entry);
    if (!base) return std::unexpected(std::move(base.error()));
    if (!*base) return std::unexpected(CoreError::Invalid{"write without base"});
    req.entry_id = std::get<SessionRef::Entry>(target->value).id;
    req.expected_version = *base;
    return req;
  }
  if (!entry.parent_id) return std::unexpected(CoreError::Invalid{"create without parent"});
  auto parent = inner_->db.read([&](Connection& c) { return session_ref(c, *entry.parent_id); });
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (const auto* change = std::get_if<SessionRef::Change>(&parent->value)) {
    req.session_parent_change_id = change->id;
  } else {
    req.parent_id = std::get<SessionRef::Entry>(parent->value).id;
  }
  req.name = entry.name;
  return req;
}

}  // namespace vesk::core::engine
