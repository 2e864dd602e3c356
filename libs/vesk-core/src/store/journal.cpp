#include "vesk/core/journal.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <utility>

#include "base/text.hpp"
#include "vesk/types/json.hpp"

namespace vesk::core::journal {
namespace {

#define VESK_ACTIVE "('pending', 'uploading', 'committing')"
#define VESK_COLUMNS                                                                         \
  "ord, id, workspace_id, op, entry_id, parent_id, name, new_parent_id, new_name, "          \
  "base_version, base_journal_id, content_sha256, size, state, idempotency_key, upload_id, " \
  "attempts, next_attempt_at, last_error, result_status, result_code, result_entry_id, "     \
  "result_version_number, result_version_id, result_seq, branch_id, conflict_id, "           \
  "existing_entry_id"

constexpr std::array<std::string_view, 5> kOpWords = {"create_file", "write", "create_folder",
                                                      "move", "delete"};
constexpr std::array<std::string_view, 6> kStateWords = {"pending", "uploading", "committing",
                                                         "done",    "branched",  "failed"};

// A statement text for each state, the state written into it as a literal: "{}" in `format`
// stands for the quoted word. A state bound as a parameter would make SQLite prepare the
// statement again at every use, since a bound value compared with the column of a partial
// index (the journal's indexes on state are partial) may change the plan.
std::array<std::string, kStateWords.size()> texts_by_state(std::string_view format) {
  std::array<std::string, kStateWords.size()> out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = fmt::format(fmt::runtime(format), fmt::format("'{}'", kStateWords[i]));
  }
  return out;
}

template <class E, std::size_t N>
std::optional<E> parse_word(const std::array<std::string_view, N>& words, std::string_view w) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == w) return static_cast<E>(i);
  }
  return std::nullopt;
}

// A set of ids in one open-addressing table (linear probing): the runnable selection makes a
// few look-ups and inserts per operation, and a node per id would make each a cache miss.
class IdSet {
 public:
  explicit IdSet(std::size_t expected) {
    std::size_t cap = 16;
    while (cap < expected * 2) cap *= 2;
    slots_.resize(cap);
  }
  bool contains(const Id& id) const {
    const Key k = key(id);
    if (k == Key{}) return has_nil_;
    for (std::size_t i = home(k);; i = (i + 1) & mask()) {
      if (slots_[i] == k) return true;
      if (slots_[i] == Key{}) return false;
    }
  }
  void insert(const Id& id) {
    const Key k = key(id);
    if (k == Key{}) {
      has_nil_ = true;
      return;
    }
    if ((size_ + 1) * 2 > slots_.size()) grow();
    place(k);
  }

 private:
  struct Key {
    std::uint64_t hi = 0, lo = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  static Key key(const Id& id) {
    Key k;
    std::memcpy(&k.hi, id.bytes.data(), 8);
    std::memcpy(&k.lo, id.bytes.data() + 8, 8);
    return k;
  }
  std::size_t mask() const { return slots_.size() - 1; }
  // Mixes all 128 bits (a version 7 id's first half is mostly its timestamp).
  std::size_t home(const Key& k) const {
    std::uint64_t h = (k.lo * 0x9e3779b97f4a7c15ULL) ^ k.hi;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 32;
    return static_cast<std::size_t>(h) & mask();
  }
  void place(const Key& k) {
    for (std::size_t i = home(k);; i = (i + 1) & mask()) {
      if (slots_[i] == k) return;
      if (slots_[i] == Key{}) {
        slots_[i] = k;
        ++size_;
        return;
      }
    }
  }
  void grow() {
    std::vector<Key> old(slots_.size() * 2);
    old.swap(slots_);
    size_ = 0;
    for (const Key& k : old) {
      if (k != Key{}) place(k);
    }
  }

  std::vector<Key> slots_;  // the nil id marks a free slot
  std::size_t size_ = 0;
  bool has_nil_ = false;
};

}  // namespace

const std::string_view kColumns = VESK_COLUMNS;

std::string_view word(JournalOp op) { return kOpWords[static_cast<std::size_t>(op)]; }
std::string_view word(JournalState s) { return kStateWords[static_cast<std::size_t>(s)]; }
std::optional<JournalOp> parse_op(std::string_view w) { return parse_word<JournalOp>(kOpWords, w); }
std::optional<JournalState> parse_state(std::string_view w) {
  return parse_word<JournalState>(kStateWords, w);
}

CoreError bad(std::string_view what, std::string_view text) {
  return CoreError::db(
      DbError{0, fmt::format("conversion error from type Text at index 0: unknown {} {}", what,
                             text::quoted(text))});
}

Result<JournalEntry> from_row(const state::Row& row) {
  JournalEntry e;
  std::string op, state;
  std::optional<std::string> status, code;
  state::RowReader in(row);
  in.read(0, e.ord)
      .read(1, e.id)
      .read(2, e.workspace_id)
      .read(3, op)
      .read(4, e.entry_id)
      .read(5, e.parent_id)
      .read(6, e.name)
      .read(7, e.new_parent_id)
      .read(8, e.new_name)
      .read(9, e.base_version)
      .read(10, e.base_journal_id)
      .read(11, e.content_sha256)
      .read(12, e.size)
      .read(13, state)
      .read(14, e.idempotency_key)
      .read(15, e.upload_id)
      .read(16, e.attempts)
      .read(17, e.next_attempt_at)
      .read(18, e.last_error)
      .read(19, status)
      .read(20, code)
      .read(21, e.result_entry_id)
      .read(22, e.result_version_number)
      .read(23, e.result_version_id)
      .read(24, e.result_seq)
      .read(25, e.branch_id)
      .read(26, e.conflict_id)
      .read(27, e.existing_entry_id);
  if (auto r = std::move(in).result(); !r) return std::unexpected(std::move(r.error()));

  auto parsed_op = parse_op(op);
  if (!parsed_op) return std::unexpected(bad("op", op));
  e.op = *parsed_op;
  auto parsed_state = parse_state(state);
  if (!parsed_state) return std::unexpected(bad("state", state));
  e.state = *parsed_state;
  if (status) {
    e.result_status = types::json::from_word<types::Status>(*status);
    if (!e.result_status) return std::unexpected(bad("status", *status));
  }
  // A code the service no longer defines is dropped rather than failing the row.
  if (code) e.result_code = types::json::from_word<types::ErrorCode>(*code);
  return e;
}

// --- reads ---------------------------------------------------------------------------------

Result<std::optional<JournalEntry>> get(Connection& c, const Id& id) {
  return c.query_optional("select " VESK_COLUMNS " from journal where id = ?1", from_row, id);
}

Result<std::vector<JournalEntry>> active(Connection& c) {
  return c.query_all(
      "select " VESK_COLUMNS " from journal where state in " VESK_ACTIVE " order by ord", from_row);
}

Result<std::vector<JournalEntry>> with_state(Connection& c, JournalState state) {
  static const auto texts =
      texts_by_state("select " VESK_COLUMNS " from journal where state = {} order by ord");
  return c.query_all(texts[static_cast<std::size_t>(state)], from_row);
}

Result<std::uint64_t> count_active(Connection& c) {
  auto n = c.query_value<std::int64_t>("select count(*) from journal where state in " VESK_ACTIVE);
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint64_t>(*n);
}

Result<std::uint64_t> count_with_state(Connection& c, JournalState state) {
  static const auto texts = texts_by_state("select count(*) from journal where state = {}");
  auto n = c.query_value<std::int64_t>(texts[static_cast<std::size_t>(state)]);
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint64_t>(*n);
}

Result<std::optional<JournalEntry>> latest_active_for(Connection& c, const Id& entry_id) {
  return c.query_optional("select " VESK_COLUMNS
                          " from journal where entry_id = ?1 and state in " VESK_ACTIVE
                          " order by ord desc limit 1",
                          from_row, entry_id);
}

Result<std::vector<JournalEntry>> unacknowledged_branched(Connection& c) {
  return c.query_all("select " VESK_COLUMNS
                     " from journal where state = 'branched' and acknowledged_at is null "
                     "order by ord",
                     from_row);
}

// --- writes --------------------------------------------------------------------------------

Result<JournalEntry> insert(Connection& c, JournalOp op, const NewOp& f) {
  const Id id = state::new_v7();
  const auto now = state::now_ms();
  const std::string key = state::new_v7().to_string();
  auto r = c.run(
      "insert into journal (id, workspace_id, op, entry_id, parent_id, name, "
      "new_parent_id, new_name, base_version, base_journal_id, content_sha256, size, "
      "state, idempotency_key, created_at, updated_at) values (?1, ?2, ?3, ?4, ?5, ?6, "
      "?7, ?8, ?9, ?10, ?11, ?12, 'pending', ?13, ?14, ?14)",
      id, f.workspace_id, word(op), f.entry_id, f.parent_id, f.name, f.new_parent_id, f.new_name,
      f.base_version, f.base_journal_id, f.content_sha256, f.size, key, now);
  if (!r) return std::unexpected(std::move(r.error()));
  auto row = get(c, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(CoreError::NotFound{fmt::format("journal op {}", id)});
  return std::move(**row);
}

bool allowed(JournalOp op, JournalState from, JournalState to) {
  using S = JournalState;
  const bool content = is_content(op);
  switch (from) {
    case S::Pending:
      return to == S::Pending || to == S::Failed || (to == S::Uploading && content) ||
             (to == S::Committing && !content);
    case S::Uploading:
      return to == S::Uploading || to == S::Committing || to == S::Failed;
    case S::Committing:
      return to == S::Committing || to == S::Done || to == S::Branched || to == S::Failed ||
             (to == S::Uploading && content);
    case S::Done:
    case S::Branched:
    case S::Failed:
      return false;
  }
  return false;
}

Result<bool> transition(Connection& c, const JournalEntry& entry, JournalState from,
                        JournalState to) {
  if (!allowed(entry.op, from, to)) {
    return std::unexpected(CoreError::Invalid{
        fmt::format("journal op {} can't go from {} to {}", entry.id, word(from), word(to))});
  }
  static const auto texts =
      texts_by_state("update journal set state = ?2, updated_at = ?3 where id = ?1 and state = {}");
  auto n = c.execute(texts[static_cast<std::size_t>(from)], entry.id, word(to), state::now_ms());
  if (!n) return std::unexpected(std::move(n.error()));
  return *n == 1;
}

Result<void> set_upload(Connection& c, const Id& id, const std::optional<Id>& upload_id) {
  return c.run("update journal set upload_id = ?2, updated_at = ?3 where id = ?1", id, upload_id,
               state::now_ms());
}

Result<void> hold(Connection& c, const Id& id, std::string_view message, std::int64_t until) {
  return c.run(
      "update journal set next_attempt_at = max(next_attempt_at, ?3), last_error = ?2, "
      "updated_at = ?4 where id = ?1",
      id, message, until, state::now_ms());
}

Result<void> defer(Connection& c, const Id& id, std::string_view message,
                   std::int64_t next_attempt_at) {
  return c.run(
      "update journal set attempts = attempts + 1, last_error = ?2, next_attempt_at = ?3, "
      "updated_at = ?4 where id = ?1",
      id, message, next_attempt_at, state::now_ms());
}

Result<void> finish(Connection& c, const Id& id, JournalState state, const OpResult& result,
                    const std::optional<std::string>& last_error) {
  std::optional<std::string_view> code;
  if (result.code) code = types::json::to_word(*result.code);
  return c.run(
      "update journal set state = ?2, result_status = ?3, result_code = ?4, "
      "result_entry_id = ?5, result_version_number = ?6, result_version_id = ?7, "
      "result_seq = ?8, branch_id = ?9, conflict_id = ?10, existing_entry_id = ?11, "
      "last_error = coalesce(?12, last_error), updated_at = ?13 where id = ?1",
      id, word(state), types::json::to_word(result.status), code, result.entry_id,
      result.version_number, result.version_id, result.seq, result.branch_id, result.conflict_id,
      result.existing_entry_id, last_error, state::now_ms());
}

Result<void> rewrite_id(Connection& c, const Id& from, const Id& to) {
  auto r = c.run("update journal set entry_id = ?2 where entry_id = ?1", from, to);
  if (r) r = c.run("update journal set parent_id = ?2 where parent_id = ?1", from, to);
  if (r) r = c.run("update journal set new_parent_id = ?2 where new_parent_id = ?1", from, to);
  return r;
}

Result<void> resolve_dependents(Connection& c, const Id& journal_id,
                                std::optional<std::int64_t> base_version) {
  if (base_version) {
    return c.run(
        "update journal set base_version = ?2, base_journal_id = null "
        "where base_journal_id = ?1",
        journal_id, *base_version);
  }
  return c.run("update journal set base_journal_id = null where base_journal_id = ?1", journal_id);
}

Result<bool> acknowledge(Connection& c, const Id& id) {
  auto n = c.execute(
      "update journal set acknowledged_at = ?2 "
      "where id = ?1 and state = 'branched' and acknowledged_at is null",
      id, state::now_ms());
  if (!n) return std::unexpected(std::move(n.error()));
  return *n == 1;
}

Result<void> wake_all(Connection& c) {
  return c.run("update journal set next_attempt_at = 0 where state in " VESK_ACTIVE);
}

Result<std::int64_t> prune(Connection& c, std::int64_t cutoff) {
  return c.execute(
      "delete from journal where (state = 'done' or (state = 'branched' and acknowledged_at "
      "is not null)) and updated_at < ?1",
      cutoff);
}

// --- runnable selection --------------------------------------------------------------------

std::vector<JournalEntry> runnable(std::vector<JournalEntry> ops, std::int64_t now,
                                   const Resolver& resolve, const ParentOf& parent_of) {
  if (ops.empty()) return ops;
  // entries: entry ids of the ops scanned so far, as stored; folders: their resolved parents
  // and destinations and, with parent_of, the folder holding the entry of an op that names
  // none and every folder above those (few, so the table starts small); running / waiting:
  // workspaces with a move or delete selected / not; moving: workspaces with a move not
  // selected.
  IdSet entries(ops.size()), folders(64), running(16), waiting(16), moving(16);
  // A folder and its ancestors; the climb stops at a folder already in the set (its own
  // ancestors are then in it too) and after kMaxDepth levels, whatever the links say.
  constexpr int kMaxDepth = 4096;
  auto add_resolved = [&](Id at) {
    if (folders.contains(at)) return;
    folders.insert(at);
    if (!parent_of) return;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
      auto up = parent_of(at);
      if (!up || folders.contains(*up)) return;
      folders.insert(*up);
      at = *up;
    }
  };
  auto add_folder = [&](const Id& id) { add_resolved(resolve(id)); };

  // The selected ops move down over the others, in order: no record is copied and nothing
  // but the sets is allocated, so the cost stays proportional to the number of ops.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const JournalEntry& op = ops[i];
    const bool move_or_delete = op.op == JournalOp::Move || op.op == JournalOp::Delete;
    bool held = entries.contains(op.entry_id) ||
                (op.parent_id && entries.contains(*op.parent_id)) ||
                (op.new_parent_id && entries.contains(*op.new_parent_id));
    if (!held && (op.op == JournalOp::CreateFile || op.op == JournalOp::CreateFolder ||
                  op.op == JournalOp::Move)) {
      held = waiting.contains(op.workspace_id);
    }
    if (!held && op.op == JournalOp::CreateFile) held = running.contains(op.workspace_id);
    // An op that names no folder (a write, move or delete) acts on an entry where it is now;
    // with the tree at hand, that entry's folders hold back their own deletes too.
    std::optional<Id> resolved;
    if (op.op == JournalOp::Delete || (!op.parent_id && parent_of)) resolved = resolve(op.entry_id);
    if (!held && op.op == JournalOp::Delete) held = folders.contains(*resolved);
    // A move records only its destination: one still waiting may take its entry out of the
    // folder this delete removes at the service, so the delete waits for it.
    if (!held && op.op == JournalOp::Delete) held = moving.contains(op.workspace_id);
    const bool selected = !held && op.next_attempt_at <= now;

    entries.insert(op.entry_id);
    if (op.parent_id) add_folder(*op.parent_id);
    if (op.new_parent_id) add_folder(*op.new_parent_id);
    if (!op.parent_id && parent_of) {
      if (auto up = parent_of(*resolved)) add_resolved(*up);
    }
    if (move_or_delete) (selected ? running : waiting).insert(op.workspace_id);
    if (op.op == JournalOp::Move && !selected) moving.insert(op.workspace_id);
    if (selected) {
      if (kept != i) ops[kept] = std::move(ops[i]);
      ++kept;
    }
  }
  ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(kept), ops.end());
  return ops;
}

}  // namespace vesk::core::journal
