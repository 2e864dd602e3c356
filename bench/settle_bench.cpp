// Settling landed operations, and what a metadata batch costs beside its JSON.
//
// - SettleWriteDone against SettleAnchor: Engine::settle of claimed "write" entries answered
//   "ok" (the finishing transaction and the plan gate's check), and the same statements
//   (finish, the alias lookup of adopt, version, hydrated copy, dependents, local content,
//   touch) prepared once and run through SQLite directly, one immediate transaction per
//   operation, on a database of the same schema.
// - Batch200 against Batch200JsonOnly: 200 moves made into batch items by Engine::batch_op
//   (their ids and bases read from the database), the request written and an answer of 200
//   results read and mapped with Engine::batch_outcome; and the JSON writer and reader alone
//   on the same bodies.
//
//   ./build/release/bench/settle_bench --benchmark_time_unit=us

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <filesystem>
#include <vector>

#include "support/fixture.hpp"
#include "vesk/core/engine.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/core/meta.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/types/json.hpp"

namespace {

using namespace vesk::core;
using namespace vesk::bench;
namespace fs = std::filesystem;
using state::Id;
using vesk::types::BatchCommit;
using vesk::types::BatchOp;
using vesk::types::BatchResponse;
using vesk::types::CommitResponse;

// Fixed ids that the seeding, the journal rows and the prepared answers all share. The derived ids
// start at 0x100000 for files, 0x200000000 for journal rows and 0x300000000 for versions.
const Id kWs = numbered(0xAAAA);
const Id kRoot = numbered(0xF000);
const Id kFile = numbered(0xF11E);
// Has the length of a SHA-256 digest in hex, but is not computed from any content; it is only
// stored and bound as text.
const std::string kSha(64, 'a');

// Ends the program when a setup step fails, so that no figure comes from a half-filled database.
void must(const Result<void>& r) {
  if (!r) {
    fmt::print(stderr, "{}\n", r.error().message());
    std::abort();
  }
}

// The workspace, its root and `files` files at version 1 (the first is kFile).
void seed(const StateDb& db, std::uint64_t files) {
  must(db.tx([&](state::Connection& c) -> Result<void> {
    if (auto r = insert_workspace_root(c, kWs, kRoot); !r) return r;
    // File 0 takes kFile and file i takes 0x100000 + i, so file 5 is 0x100005 named "f5".
    // batch_entries repeats this rule and must change with it.
    for (std::uint64_t i = 0; i < files; ++i) {
      auto r = c.run(
          "insert into entries (id, workspace_id, parent_id, name, kind, version_number, "
          "hydrated_version, updated_at) values (?1, ?2, ?3, ?4, 'file', 1, 1, 1)",
          i == 0 ? kFile : numbered(0x100000 + i), kWs, kRoot, fmt::format("f{}", i));
      if (!r) return r;
    }
    return {};
  }));
}

// `count` claimed journal rows of `op` on the given entries, ids from `first`.
std::vector<Id> add_rows(const StateDb& db, std::string_view op, std::uint64_t first,
                         std::uint64_t count, const std::vector<Id>& entries) {
  // `entries` must not be empty, because the row number is taken modulo its size. With one entry
  // every row falls on the same file; with as many entries as rows, row i belongs to entry i.
  std::vector<Id> ids;
  must(db.tx([&](state::Connection& c) -> Result<void> {
    for (std::uint64_t i = 0; i < count; ++i) {
      // Callers raise `first` by `count` between calls, which keeps ids and idempotency keys
      // distinct: the second refill starts at 4096, with id 0x200001000 and "key-4096".
      Id id = numbered(0x200000000 + first + i);
      // The rows are inserted directly in the state of a claimed operation, "uploading" for a
      // write and "committing" for anything else, so no claiming step has to run first.
      auto r = c.run(
          "insert into journal (id, workspace_id, op, entry_id, new_name, base_version, "
          "content_sha256, size, state, idempotency_key, created_at, updated_at) values "
          "(?1, ?2, ?3, ?4, ?5, 1, ?6, 4096, ?7, ?8, 1, 1)",
          id, kWs, op, entries[i % entries.size()], fmt::format("n{}", i), kSha,
          op == "write" ? "uploading" : "committing", fmt::format("key-{}", first + i));
      if (!r) return r;
      ids.push_back(id);
    }
    return {};
  }));
  return ids;
}

Engine open_engine(const fs::path& dir, std::uint64_t files) {
  return open_seeded_engine(dir, [files](const StateDb& db) { seed(db, files); });
}

// A second connection to the engine's database, for writing journal rows outside the timing.
StateDb side_db(const fs::path& dir) {
  auto db = StateDb::open(dir / "state.sqlite3");
  if (!db) std::abort();
  // `*db` names the value inside the result, so without the move this would ask for a copy.
  return std::move(*db);
}

// Rows made per pause of the clock. Both settle benchmarks use it, so they refill equally often.
constexpr std::uint64_t kRefill = 4096;

// `made` counts the rows inserted and `n` those settled. They are equal at 0, which fills the
// first lot before anything is settled, and again after each 4096 operations.
void SettleWriteDone(benchmark::State& state) {
  TempDir dir;
  Engine engine = open_engine(dir.path / "data", 1);
  auto db = side_db(dir.path / "data");
  std::vector<JournalEntry> rows;
  std::uint64_t made = 0, n = 0;
  for (auto _ : state) {
    if (n == made) {
      state.PauseTiming();
      rows.clear();
      for (const Id& id : add_rows(db, "write", made, kRefill, {kFile})) {
        // Read back through the engine, so that settle is given the entry as the engine itself
        // loads it, and outside the timing.
        rows.push_back(*engine.journal_row(id));
      }
      made += kRefill;
      state.ResumeTiming();
    }
    // Refills fall on multiples of kRefill, so the remainder is the place in the current lot:
    // operation 4096 takes rows[0] of the second one.
    const JournalEntry& e = rows[n % kRefill];
    CommitResponse ok;
    ok.entry_id = kFile;
    // `n` goes up here, after the row was chosen. The first operation uses rows[0] and answers
    // version 2, one above the seeded version 1, and each later answer is one higher again.
    ok.version_number = static_cast<std::int64_t>(++n) + 1;
    ok.version_id = numbered(0x300000000 + n);
    auto step = engine.settle(e, ok);
    // An error and an empty result both count as failure. SkipWithError does not leave the loop
    // body; the loop ends at its next check.
    if (!step || !step->has_value()) state.SkipWithError("settle failed");
  }
  state.counters["settles/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
// Wall-clock time, so that waiting on the disk counts in the figure and in the rate.
BENCHMARK(SettleWriteDone)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();

// Owns the raw connection and every statement prepared on it. The statements are finalized first,
// because sqlite3_close refuses a connection that still has some.
struct Anchor {
  sqlite3* db = nullptr;
  std::vector<sqlite3_stmt*> stmts;
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      fmt::print(stderr, "{}\n", sqlite3_errmsg(db));
      std::abort();
    }
    stmts.push_back(s);
    return s;
  }
  ~Anchor() {
    for (auto* s : stmts) sqlite3_finalize(s);
    sqlite3_close(db);
  }
};

// SQLITE_TRANSIENT makes SQLite copy the text at once. Callers pass temporaries such as
// `to_string()` results, which are gone before the statement is stepped.
void text(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
// Runs a statement up to its first row or its end. The reset is needed before the next bind, which
// SQLite otherwise rejects, and it leaves the bound values in place.
void step(sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) std::abort();
  sqlite3_reset(s);
}

void SettleAnchor(benchmark::State& state) {
  TempDir dir;
  fs::create_directories(dir.path / "data");
  const auto path = dir.path / "data" / "state.sqlite3";
  {
    // The schema comes from StateDb and the rows from the same seed as the engine's benchmark;
    // this connection goes out of scope before the raw one opens.
    auto db = StateDb::open(path);
    if (!db) std::abort();
    seed(*db, 1);
  }
  Anchor a;
  if (sqlite3_open(path.c_str(), &a.db) != SQLITE_OK) std::abort();
  // `synchronous` and `foreign_keys` belong to a connection, not to the file, so they must be set
  // again here. In WAL mode, "normal" does not sync the log at every commit.
  sqlite3_exec(a.db,
               "pragma journal_mode = wal; pragma synchronous = normal; "
               "pragma foreign_keys = on;",
               nullptr, nullptr, nullptr);
  // Takes the write lock at the start of the transaction rather than at its first update.
  auto* begin = a.prepare("begin immediate");
  auto* commit = a.prepare("commit");
  // Parameters 4 and 8 to 12 are not bound in the loop and so stay null; the coalesce then keeps
  // the old last_error.
  auto* finish = a.prepare(
      "update journal set state = ?2, result_status = ?3, result_code = ?4, "
      "result_entry_id = ?5, result_version_number = ?6, result_version_id = ?7, "
      "result_seq = ?8, branch_id = ?9, conflict_id = ?10, existing_entry_id = ?11, "
      "last_error = coalesce(?12, last_error), updated_at = ?13 where id = ?1");
  auto* resolve = a.prepare("select server_id from id_aliases where local_id = ?1");
  // The guard keeps a late answer from lowering the version. In the first round the stored 1 is at
  // most 2, so the row is updated.
  auto* version = a.prepare(
      "update entries set version_number = ?2, version_id = coalesce(?3, version_id), "
      "size = coalesce(?4, size), sha256 = coalesce(?5, sha256), local_only = 0, "
      "updated_at = ?6 where id = ?1 and (version_number is null or version_number <= ?2)");
  auto* hydrated = a.prepare(
      "update entries set hydrated_version = ?2, hydrated_sha256 = ?3, updated_at = ?4 "
      "where id = ?1");
  // Rows based on this operation take the landed version as their base and lose the link to it.
  auto* dependents = a.prepare(
      "update journal set base_version = ?2, base_journal_id = null where base_journal_id = ?1");
  // Clears the local content only while it still belongs to this operation; content recorded by
  // another journal row stays.
  auto* local = a.prepare(
      "update entries set local_journal_id = null, local_sha256 = null, local_size = null "
      "where id = ?1 and local_journal_id = ?2");
  auto* touch = a.prepare("update entries set updated_at = ?2 where id = ?1");

  // The journal rows go in outside the timing.
  auto insert_rows = [&](std::uint64_t first) {
    // One transaction for the whole lot, instead of a commit for each of the 4096 rows.
    sqlite3_exec(a.db, "begin immediate", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(a.db,
                       "insert into journal (id, workspace_id, op, entry_id, content_sha256, "
                       "size, state, idempotency_key, created_at, updated_at) values "
                       "(?1, ?2, 'write', ?3, ?4, 4096, 'uploading', ?5, 1, 1)",
                       -1, &ins, nullptr);
    for (std::uint64_t i = 0; i < kRefill; ++i) {
      text(ins, 1, numbered(0x200000000 + first + i).to_string());
      text(ins, 2, kWs.to_string());
      text(ins, 3, kFile.to_string());
      text(ins, 4, kSha);
      text(ins, 5, fmt::format("key-{}", first + i));
      step(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(a.db, "commit", nullptr, nullptr, nullptr);
  };

  const std::string file = kFile.to_string();
  std::uint64_t made = 0, n = 0;
  for (auto _ : state) {
    if (n == made) {
      state.PauseTiming();
      insert_rows(made);
      made += kRefill;
      state.ResumeTiming();
    }
    ++n;
    // `n` was just raised, hence the minus one: the first round settles row 0x200000000 with
    // version 2 and version id 0x300000001, the same numbers as in SettleWriteDone.
    const std::string journal = numbered(0x200000000 + n - 1).to_string();
    const std::int64_t v = static_cast<std::int64_t>(n) + 1;
    const std::int64_t now = state::now_ms();
    step(begin);
    text(finish, 1, journal);
    text(finish, 2, "done");
    text(finish, 3, "ok");
    text(finish, 5, file);
    sqlite3_bind_int64(finish, 6, v);
    text(finish, 7, numbered(0x300000000 + n).to_string());
    sqlite3_bind_int64(finish, 13, now);
    step(finish);
    text(resolve, 1, file);
    // Only the cost of the lookup matters here: its result is not read, and the statements below
    // use `file` either way.
    step(resolve);
    text(version, 1, file);
    sqlite3_bind_int64(version, 2, v);
    text(version, 3, numbered(0x300000000 + n).to_string());
    sqlite3_bind_int64(version, 4, 4096);
    text(version, 5, kSha);
    sqlite3_bind_int64(version, 6, now);
    step(version);
    text(hydrated, 1, file);
    sqlite3_bind_int64(hydrated, 2, v);
    text(hydrated, 3, kSha);
    sqlite3_bind_int64(hydrated, 4, now);
    step(hydrated);
    text(dependents, 1, journal);
    sqlite3_bind_int64(dependents, 2, v);
    step(dependents);
    text(local, 1, file);
    text(local, 2, journal);
    step(local);
    text(touch, 1, file);
    sqlite3_bind_int64(touch, 2, now);
    step(touch);
    step(commit);
  }
  state.counters["settles/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(SettleAnchor)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();

// Follows the request's own limit, so the batch is as large as one request may be.
constexpr std::uint64_t kBatch = BatchCommit::kMaxOps;

// The answer of a batch of 200 moves, each landed.
std::string batch_answer(const std::vector<Id>& entries) {
  BatchResponse r;
  for (std::uint64_t i = 0; i < kBatch; ++i) {
    CommitResponse c;
    c.entry_id = entries[i];
    c.version_id = numbered(0x300000000 + i);
    c.version_number = 2;
    c.seq = static_cast<std::int64_t>(i) + 1;
    r.results.push_back(c);
  }
  return vesk::types::json::write(r);
}

std::vector<Id> batch_entries() {
  std::vector<Id> entries;
  entries.push_back(kFile);
  for (std::uint64_t i = 1; i < kBatch; ++i) entries.push_back(numbered(0x100000 + i));
  return entries;
}

void Batch200(benchmark::State& state) {
  TempDir dir;
  Engine engine = open_engine(dir.path / "data", kBatch);
  const auto entries = batch_entries();
  std::vector<JournalEntry> rows;
  auto db = side_db(dir.path / "data");
  for (const Id& id : add_rows(db, "move", 0, kBatch, entries)) {
    rows.push_back(*engine.journal_row(id));
  }
  const std::string answer = batch_answer(entries);
  std::size_t bytes = 0;
  for (auto _ : state) {
    BatchCommit request;
    request.ops.reserve(kBatch);
    // Inside the timing on purpose, since reading ids and bases from the database is part of what
    // is measured. The same rows serve every iteration.
    for (const auto& e : rows) request.ops.push_back(*engine.batch_op(e));
    std::string body = vesk::types::json::write(request);
    bytes = body.size();
    auto read = vesk::types::json::read<BatchResponse>(answer);
    if (!read) std::abort();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The result can be moved out because the answer is parsed afresh in each iteration.
      auto outcome = engine.batch_outcome(rows[i], std::move(read->results[i]));
      benchmark::DoNotOptimize(outcome);
    }
  }
  state.counters["request bytes"] = static_cast<double>(bytes);
}
BENCHMARK(Batch200)->Unit(benchmark::kMicrosecond)->MinTime(2);

void Batch200JsonOnly(benchmark::State& state) {
  const auto entries = batch_entries();
  const std::string answer = batch_answer(entries);
  for (auto _ : state) {
    BatchCommit request;
    request.ops.reserve(kBatch);
    for (std::uint64_t i = 0; i < kBatch; ++i) {
      // The same base version, names and keys that add_rows gives the rows of Batch200, but built
      // from memory. The gap between the two benchmarks is then the engine's share.
      request.ops.push_back(BatchOp{BatchOp::Move{
          entries[i], 1, std::nullopt, fmt::format("n{}", i), fmt::format("key-{}", i)}});
    }
    std::string body = vesk::types::json::write(request);
    benchmark::DoNotOptimize(body);
    auto read = vesk::types::json::read<BatchResponse>(answer);
    if (!read) std::abort();
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(Batch200JsonOnly)->Unit(benchmark::kMicrosecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
