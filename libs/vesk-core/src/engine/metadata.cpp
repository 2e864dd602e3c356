// The metadata operations of the journal ("create_folder", "move", "delete") on their way to
// the service: as a single call with the entry's idempotency key in the header, or as one
// item of a batch carrying its key in the body; and what each result of a batch answer means
// for its entry. Calls are retried through the transfer retry loop on transient failures.
//
// Moves no journal state and writes nothing: settling records the outcome. Holds no engine
// lock while a request is out; reads of the ids and the base take the database lock briefly.

#include <string>
#include <utility>
#include <variant>

#include "engine/inner.hpp"

namespace vesk::core::engine {
namespace {

using runtime::Task;
using types::BatchOp;
using types::CommitResponse;
using types::Status;

Result<RunOutcome> outcome(CoreError e) { return RunOutcome(std::unexpect, std::move(e)); }

bool entry_deleted(const CoreError& e) {
  std::optional<types::ErrorCode> code;
  if (const auto* api = e.get<CoreError::Api>()) code = api->code;
  if (const auto* plan = e.get<CoreError::Plan>()) code = plan->code;
  return code == types::ErrorCode::EntryDeleted;
}

// One attempt of a delete: an entry the service has already deleted counts as deleted now.
Task<RunOutcome> delete_attempt(api::ApiClient api, Id id, types::DeleteEntry body,
                                std::string key) {
  auto call = api.delete_entry(id, body, std::move(key));
  auto answer = co_await std::move(call);
  if (!answer && entry_deleted(answer.error())) {
    CommitResponse done;
    done.status = Status::Ok;
    done.entry_id = id;
    co_return done;
  }
  co_return answer;
}

}  // namespace

Task<RunOutcome> Engine::run_metadata(JournalEntry entry, OpTargets targets,
                                      std::optional<std::int64_t> expected_version) const {
  return [](Engine self, JournalEntry entry, OpTargets targets,
            std::optional<std::int64_t> expected) -> Task<RunOutcome> {
    const auto& inner = *self.inner_;
    api::ApiClient api = inner.api;
    std::string key = entry.idempotency_key;
    // (Each attempt and its task are named before the co_await: g++ 12 destroys temporaries
    // of a co_await expression twice.)
    switch (entry.op) {
      case JournalOp::CreateFile:
      case JournalOp::Write:
        break;
      case JournalOp::CreateFolder: {
        if (!targets.parent_id) {
          co_return std::unexpected(CoreError::Invalid{"create without parent"});
        }
        types::CreateFolder body{*targets.parent_id, entry.name.value_or("")};
        auto attempt = [api, body, key] { return api.create_folder(body, key); };
        auto task = inner.transfers.retry("metadata commit", attempt);
        co_return co_await std::move(task);
      }
      case JournalOp::Move: {
        if (!expected) co_return std::unexpected(CoreError::Invalid{"move without base"});
        types::MoveEntry body{*expected, targets.destination_id, entry.new_name};
        Id id = targets.entry_id;
        auto attempt = [api, id, body, key] { return api.move_entry(id, body, key); };
        auto task = inner.transfers.retry("metadata commit", attempt);
        co_return co_await std::move(task);
      }
      case JournalOp::Delete: {
        if (!expected) co_return std::unexpected(CoreError::Invalid{"delete without base"});
        types::DeleteEntry body{*expected};
        Id id = targets.entry_id;
        auto attempt = [api, id, body, key] { return delete_attempt(api, id, body, key); };
        auto task = inner.transfers.retry("metadata commit", attempt);
        co_return co_await std::move(task);
      }
    }
    co_return std::unexpected(CoreError::Invalid{"content op on the metadata path"});
  }(*this, std::move(entry), std::move(targets), expected_version);
}

Result<BatchOp> Engine::batch_op(const JournalEntry& entry) const {
  auto targets = resolve_op(entry);
  if (!targets) return std::unexpected(std::move(targets.error()));
  std::optional<std::string> key = entry.idempotency_key;

  auto expected = [&](std::string_view refusal) -> Result<std::int64_t> {
    auto base = base_of(entry);
    if (!base) return std::unexpected(std::move(base.error()));
    if (!*base) return std::unexpected(CoreError::Invalid{std::string(refusal)});
    return **base;
  };

  switch (entry.op) {
    case JournalOp::CreateFile:
    case JournalOp::Write:
      break;
    case JournalOp::CreateFolder:
      if (!targets->parent_id) return std::unexpected(CoreError::Invalid{"create without parent"});
      return BatchOp{BatchOp::CreateFolder{*targets->parent_id, entry.name.value_or(""), key}};
    case JournalOp::Move: {
      auto base = expected("move without base");
      if (!base) return std::unexpected(std::move(base.error()));
      return BatchOp{
          BatchOp::Move{targets->entry_id, *base, targets->destination_id, entry.new_name, key}};
    }
    case JournalOp::Delete: {
      auto base = expected("delete without base");
      if (!base) return std::unexpected(std::move(base.error()));
      return BatchOp{BatchOp::Delete{targets->entry_id, *base, key}};
    }
  }
  return std::unexpected(CoreError::Invalid{"content op in a metadata batch"});
}

Task<Result<std::vector<CommitResponse>>> Engine::send_batch(std::vector<BatchOp> ops) const {
  return [](Engine self, std::vector<BatchOp> ops) -> Task<Result<std::vector<CommitResponse>>> {
    api::ApiClient api = self.inner_->api;
    // No idempotency key on the request: every item carries its own.
    auto attempt = [api, ops] { return api.batch(types::BatchCommit{ops}); };
    auto task = self.inner_->transfers.retry("metadata batch", attempt);
    auto answer = co_await std::move(task);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::move(answer->results);
  }(*this, std::move(ops));
}

Result<RunOutcome> Engine::batch_outcome(const JournalEntry& entry, CommitResponse result) const {
  if (result.status == Status::Ok || result.status == Status::Branched) return RunOutcome(result);
  if (entry.op == JournalOp::Delete && result.code == types::ErrorCode::EntryDeleted) {
    auto id = resolve_id(entry.entry_id);
    if (!id) return std::unexpected(std::move(id.error()));
    result.status = Status::Ok;
    result.entry_id = *id;
    return RunOutcome(std::move(result));
  }
  std::string message = result.message.value_or("");
  switch (result.status) {
    case Status::Entitlement:
      return outcome(CoreError::Plan{.block = PlanBlock::Inactive,
                                     .detail = std::move(message),
                                     .http_status = 403,
                                     .code = result.code});
    case Status::QuotaExceeded:
      return outcome(CoreError::Plan{.block = PlanBlock::StorageFull,
                                     .detail = std::move(message),
                                     .http_status = 403,
                                     .code = result.code});
    default:
      // "internal" is the service failing (retried later); every other status refuses the
      // operation itself.
      return outcome(CoreError::Api{
          .http_status = static_cast<std::uint16_t>(result.status == Status::Internal ? 500 : 409),
          .status = result.status,
          .code = result.code,
          .message = std::move(message),
          .existing_entry_id = result.existing_entry_id});
  }
}

}  // namespace vesk::core::engine
