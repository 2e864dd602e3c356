// What the uploads need of the journal operation targets until their full version arrives:
// one journal row, and the begin body of a content operation outside agent sessions. Reads
// only, each under the state database's lock.

#include <fmt/format.h>

#include "engine/inner.hpp"
#include "vesk/core/meta.hpp"

namespace vesk::core::engine {

Result<JournalEntry> Engine::journal_row(const Id& id) const {
  auto row = inner_->db.read([&](state::Connection& c) { return journal::get(c, id); });
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(CoreError::NotFound{fmt::format("journal op {}", id)});
  return std::move(**row);
}

Result<types::BeginUpload> Engine::begin_request(const JournalEntry& entry, std::int64_t size,
                                                 std::string sha256) const {
  return inner_->db.read([&](state::Connection& c) -> Result<types::BeginUpload> {
    types::BeginUpload begin;
    begin.size = size;
    begin.sha256 = std::move(sha256);
    if (entry.op == JournalOp::Write) {
      auto id = meta::resolve(c, entry.entry_id);
      if (!id) return std::unexpected(std::move(id.error()));
      if (!entry.base_version) return std::unexpected(CoreError::Invalid{"write without base"});
      begin.entry_id = *id;
      begin.expected_version = entry.base_version;
    } else {
      if (entry.parent_id) {
        auto parent = meta::resolve(c, *entry.parent_id);
        if (!parent) return std::unexpected(std::move(parent.error()));
        begin.parent_id = *parent;
      }
      begin.name = entry.name;
    }
    return begin;
  });
}

}  // namespace vesk::core::engine
