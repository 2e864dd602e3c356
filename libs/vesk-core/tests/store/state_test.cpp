/*
 * Exercises the local SQLite state database from opening to row reading, and then the private
 * directory and clock helpers. Database tests open a file in their own temporary directory, change
 * it through tx or tx_durable, and look at the outcome through read. Closures receive the
 * connection and return a Result, whose error makes the transaction roll back. Several tests go
 * below that layer, using a bare Connection to prepare old or damaged files, or the raw SQLite
 * handle to deny a statement and count prepared ones. The schema tests rely on triggers and
 * constraints in the migrations, not on C++ code.
 */
#include "vesk/core/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "support.hpp"
#include "vesk/core/private_dir.hpp"

namespace vesk::core::state {
namespace {

using testing::CapturedLog;
using testing::TempDir;

StateDb open_db(const std::filesystem::path& path) {
  auto db = StateDb::open(path);
  if (!db) ADD_FAILURE() << db.error().message();
  return std::move(*db);
}

std::int64_t pragma(const StateDb& db, std::string_view name) {
  auto v = db.read(
      [&](Connection& c) { return c.query_value<std::int64_t>(fmt::format("pragma {}", name)); });
  EXPECT_TRUE(v) << v.error().message();
  return v.value_or(-1);
}

// Every schema object's definition, in name order.
std::vector<std::string> schema_of(Connection& c) {
  auto rows = c.query_all(
      "select type || ' ' || name || ': ' || coalesce(sql, '') from sqlite_master order by name",
      [](const Row& r) { return r.get<std::string>(0); });
  EXPECT_TRUE(rows) << rows.error().message();
  return rows.value_or(std::vector<std::string>{});
}

// Gives -1 when the query fails, so an error cannot pass for an empty table.
std::int64_t workspaces(const StateDb& db) {
  return db
      .read([](Connection& c) {
        return c.query_value<std::int64_t>("select count(*) from workspaces");
      })
      .value_or(-1);
}

const Id kWs = *types::Uuid::parse("0190a000-0000-7000-8000-000000000001");
const Id kA = *types::Uuid::parse("0190a000-0000-7000-8000-00000000000a");
const Id kB = *types::Uuid::parse("0190a000-0000-7000-8000-00000000000b");

// The id is bound once and used twice, as the workspace's own id and as its root entry. A second
// call with the same id breaks the primary key, which the rollback test uses.
Result<std::int64_t> add_workspace(Connection& c, const Id& id) {
  return c.execute(
      "insert into workspaces (id, name, root_entry_id, attached_at) values (?1, 'w', ?1, 0)", id);
}
// The insert gives no change_no: triggers in the schema number the row. The workspace should be
// added first.
Result<std::int64_t> add_entry(Connection& c, const Id& id, const Id& ws) {
  return c.execute(
      "insert into entries (id, workspace_id, name, kind, updated_at) values (?1, ?2, 'n', 'file', "
      "0)",
      id, ws);
}

TEST(StateDbOpen, NewFileIsMigratedWithItsPragmas) {
  TempDir dir;
  auto db = open_db(dir / "state.sqlite3");
  EXPECT_EQ(pragma(db, "user_version"), 6);
  EXPECT_EQ(pragma(db, "synchronous"), 1);  // normal
  EXPECT_EQ(pragma(db, "foreign_keys"), 1);
  auto mode =
      db.read([](Connection& c) { return c.query_value<std::string>("pragma journal_mode"); });
  EXPECT_EQ(mode.value_or(""), "wal");

  // Foreign keys act: a body's chunk locations go with its row; manifests stay.
  auto r = db.tx([](Connection& c) -> Result<std::int64_t> {
    // Each step runs only if the one before succeeded, so the first error is the one returned and
    // the whole transaction is undone.
    auto ok = c.execute("insert into cache_objects values ('aa', 10, 0, 0)");
    if (ok)
      ok = c.execute("insert into chunk_locations values ('c1', 'aa', 0, 5), ('c2', 'aa', 5, 5)");
    if (ok) ok = c.execute("insert into file_manifests values ('aa', 0, 0, 5, 'c1')");
    if (ok) ok = c.execute("delete from cache_objects where sha256 = 'aa'");
    if (!ok) return ok;
    auto left = c.query_value<std::int64_t>("select count(*) from chunk_locations");
    auto manifests = c.query_value<std::int64_t>("select count(*) from file_manifests");
    if (!left || !manifests) return std::unexpected(CoreError::Invalid{"count"});
    // Packs both counts into one number: 0 locations and 1 manifest give 1. Had the two locations
    // survived the delete, the result would be 21; had the manifest gone too, it would be 0.
    return *left * 10 + *manifests;
  });
  VESK_ASSERT_OK(r);
  EXPECT_EQ(*r, 1);  // no locations, one manifest row
}

TEST(StateDbOpen, MigratesFromEveryEarlierVersion) {
  TempDir dir;
  auto fresh = open_db(dir / "fresh.sqlite3");
  // A newly created file is the reference. Comparing the SQL text as well as the names also
  // catches a column or constraint that differs after an upgrade.
  auto want = fresh.read([](Connection& c) { return schema_of(c); });

  // Builds a file at each version from 0 to 5 by applying only that many migrations, then lets the
  // normal opening do the rest. A new migration means raising this bound and the expected version
  // 6 in these tests.
  for (std::size_t from = 0; from < 6; ++from) {
    SCOPED_TRACE(from);
    auto path = dir / fmt::format("v{}.sqlite3", from);
    {
      auto c = Connection::open(path);
      VESK_ASSERT_OK(c);
      VESK_ASSERT_OK(migrate(**c, migrations().first(from)));
      // The workspaces table comes with the first migration, so at version 0 there is nowhere to
      // put a row.
      if (from >= 1) {
        VESK_ASSERT_OK(add_workspace(**c, kWs));
      }
    }
    auto db = open_db(path);
    EXPECT_EQ(pragma(db, "user_version"), 6);
    db.read([&](Connection& c) {
      EXPECT_EQ(schema_of(c), want);
      auto n = c.query_value<std::int64_t>("select count(*) from workspaces");
      EXPECT_EQ(n.value_or(-1), from >= 1 ? 1 : 0);  // data written at the old version stays
      return 0;
    });
  }
}

TEST(StateDbOpen, NewerVersionOpensUntouched) {
  TempDir dir;
  {
    auto c = Connection::open(dir / "state.sqlite3");
    VESK_ASSERT_OK(c);
    // Marks an otherwise empty file with a version above the newest known one, 6. If opening ran
    // any table-creating migration on it, the table count below would not be 0.
    VESK_ASSERT_OK((*c)->execute_batch("pragma user_version = 9"));
  }
  auto db = open_db(dir / "state.sqlite3");
  EXPECT_EQ(pragma(db, "user_version"), 9);
  auto tables = db.read([](Connection& c) {
    return c.query_value<std::int64_t>("select count(*) from sqlite_master where type = 'table'");
  });
  EXPECT_EQ(tables.value_or(-1), 0);
}

TEST(StateDbOpen, FailedMigrationKeepsTheOnesBefore) {
  TempDir dir;
  auto path = dir / "state.sqlite3";
  {
    auto c = Connection::open(path);
    VESK_ASSERT_OK(c);
    // Four real migrations are followed by a fifth text whose first statement is valid and whose
    // second is cut short. The failure thus comes after half_done has been created, which shows
    // whether a migration is undone as a whole.
    std::vector<std::string_view> texts(migrations().begin(), migrations().begin() + 4);
    texts.push_back("create table half_done (x integer); create table broken (");
    auto r = migrate(**c, texts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Db);
    EXPECT_EQ((*c)->query_value<std::int64_t>("pragma user_version").value_or(-1), 4);
    // One match is the right answer: chunk_locations from the earlier migrations stays, while
    // half_done is rolled back with its failed migration. Two would mean a partly applied
    // migration.
    EXPECT_EQ(
        (*c)->query_value<std::int64_t>(
                "select count(*) from sqlite_master where name in ('chunk_locations', 'half_done')")
            .value_or(-1),
        1);
    EXPECT_FALSE((*c)->in_transaction());
  }
  // The next opening carries on from there.
  auto db = open_db(path);
  // Opening uses the real migration list, so versions 5 and 6 are applied on top of the 4 that
  // were kept.
  EXPECT_EQ(pragma(db, "user_version"), 6);
}

TEST(StateDbTx, FailingClosureLeavesNothing) {
  TempDir dir;
  auto db = open_db(dir / "state.sqlite3");
  auto r = db.tx([](Connection& c) -> Result<void> {
    // The insert succeeds before the closure returns its error, so there is a real change for the
    // rollback to remove.
    if (auto w = add_workspace(c, kWs); !w) return std::unexpected(w.error());
    return std::unexpected(CoreError::Invalid{"changed my mind"});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid: changed my mind");

  // A failing statement inside the closure rolls back what came before it, too.
  auto dup = db.tx([](Connection& c) -> Result<std::int64_t> {
    if (auto w = add_workspace(c, kA); !w) return w;
    return add_workspace(c, kA);
  });
  ASSERT_FALSE(dup);
  // The extended result code tells a primary key clash from other constraint failures, so the
  // error must carry it and not just the basic code.
  EXPECT_EQ(dup.error().get<CoreError::Db>()->error.code, SQLITE_CONSTRAINT_PRIMARYKEY);

  // A closure that throws leaves no transaction open and no durable mode behind.
  EXPECT_THROW((void)db.tx_durable([](Connection& c) -> Result<void> {
    (void)add_workspace(c, kB);
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  // The exception passes through tx_durable to the caller, yet synchronous must be back at 1;
  // otherwise later ordinary transactions on this connection would keep running in full mode.
  EXPECT_EQ(pragma(db, "synchronous"), 1);

  auto counts = db.read([](Connection& c) {
    EXPECT_FALSE(c.in_transaction());
    return c.query_value<std::int64_t>("select count(*) from workspaces");
  });
  // None of the three closures left a row behind, although each inserted one before failing.
  EXPECT_EQ(counts.value_or(-1), 0);
  VESK_EXPECT_OK(db.tx([](Connection& c) { return add_workspace(c, kWs); }));
  EXPECT_EQ(workspaces(db), 1);
}

TEST(StateDbTx, DurableRunsFullAndRestoresNormal) {
  TempDir dir;
  auto db = open_db(dir / "state.sqlite3");
  auto inside = db.tx_durable([](Connection& c) -> Result<std::int64_t> {
    if (auto w = add_workspace(c, kWs); !w) return w;
    return c.query_value<std::int64_t>("pragma synchronous");
  });
  VESK_ASSERT_OK(inside);
  EXPECT_EQ(*inside, 2);  // full inside the transaction
  EXPECT_EQ(pragma(db, "synchronous"), 1);

  auto failed = db.tx_durable([](Connection& c) -> Result<void> {
    (void)add_workspace(c, kA);
    return std::unexpected(CoreError::Invalid{"no"});
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(pragma(db, "synchronous"), 1);
  // Only kWs from the first call counts; the row for kA went with the failed closure.
  EXPECT_EQ(workspaces(db), 1);
}

// Refuses "pragma synchronous = normal" once armed, so that restoring it fails.
int deny_normal_sync(void*, int action, const char* a, const char* b, const char*, const char*) {
  if (action == SQLITE_PRAGMA && a && std::strcmp(a, "synchronous") == 0 && b &&
      std::strcmp(b, "normal") == 0) {
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

TEST(StateDbTx, DurableCommitSucceedsWhenRestoreFails) {
  TempDir dir;
  // Starts capturing before the database is opened, so the single line expected below also means
  // that opening logged nothing.
  CapturedLog log;
  auto db = open_db(dir / "state.sqlite3");
  auto r = db.tx_durable([](Connection& c) -> Result<int> {
    if (auto w = add_workspace(c, kWs); !w) return std::unexpected(w.error());
    // Armed inside the closure, after the switch to full mode and before the commit, so that only
    // the return to normal is refused.
    sqlite3_set_authorizer(c.raw(), deny_normal_sync, nullptr);
    return 7;
  });
  // The change is stored, so the call reports it stored; the failed restore is a warning.
  VESK_ASSERT_OK(r);
  EXPECT_EQ(*r, 7);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].target, "vesk_core::state");
  EXPECT_NE(lines[0].fields.find("not authorized"), std::string::npos) << lines[0].fields;

  db.read([](Connection& c) {
    // Takes the authorizer off again so that statements after this point are no longer subject to
    // it.
    sqlite3_set_authorizer(c.raw(), nullptr, nullptr);
    return 0;
  });
  EXPECT_EQ(workspaces(db), 1);
}

TEST(StateDbIds, ReadingIdColumns) {
  TempDir dir;
  auto db = open_db(dir / "state.sqlite3");
  // The literal is placed in the SQL text instead of being bound, so SQLite gives the value its
  // own type: text, integer, null or blob. An empty reads_as means that reading it as an id must
  // fail.
  struct Case {
    std::string_view stored;  // SQL literal
    std::optional<std::string_view> reads_as;
  };
  const Case cases[] = {
      {"'0190A000-0000-7000-8000-00000000000A'", "0190a000-0000-7000-8000-00000000000a"},
      {"'0190a00000007000800000000000000a'", "0190a000-0000-7000-8000-00000000000a"},
      {"'urn:uuid:0190a000-0000-7000-8000-00000000000a'", "0190a000-0000-7000-8000-00000000000a"},
      {"'not a uuid'", std::nullopt},
      {"42", std::nullopt},
      {"null", std::nullopt},
      {"x'30313930'", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto id = db.read(
        [&](Connection& conn) { return conn.query_value<Id>(fmt::format("select {}", c.stored)); });
    if (c.reads_as) {
      VESK_ASSERT_OK(id);
      // Upper case, missing hyphens and the urn prefix are accepted on reading, but the id prints
      // in one form, so ids stored in different spellings compare alike once read.
      EXPECT_EQ(id->to_string(), *c.reads_as);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().kind(), CoreError::Kind::Db);
    }
  }
  // Null is an error for a plain Id but an empty value for an optional one, so the type asked for
  // decides whether a column may be null.
  auto none =
      db.read([](Connection& c) { return c.query_value<std::optional<Id>>("select null"); });
  VESK_ASSERT_OK(none);
  EXPECT_FALSE(*none);

  // Written as lower-case hyphenated text; a one-parameter statement needs exactly one.
  auto text = db.read([](Connection& c) { return c.query_value<std::string>("select ?1", kA); });
  EXPECT_EQ(text.value_or(""), "0190a000-0000-7000-8000-00000000000a");
  auto wrong =
      db.read([](Connection& c) { return c.query_value<std::string>("select ?1, ?2", kA); });
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("wrong number of parameters"), std::string::npos);
  // A query without rows is an error of its own, distinct from a row that holds null.
  auto none_row =
      db.read([](Connection& c) { return c.query_value<std::string>("select 1 where 0"); });
  ASSERT_FALSE(none_row);
  EXPECT_EQ(none_row.error().message(), "local state database: query returned no rows");
}

TEST(StateDbRows, ReaderStopsAtTheFirstBrokenColumn) {
  TempDir dir;
  auto db = open_db(dir / "state.sqlite3");
  struct Read {
    std::int64_t n = -1;
    std::string text = "untouched";
    std::optional<Id> id;
  };
  // The reads are chained without checks between them: the reader keeps the first error and
  // result() hands it over at the end. The mapper must ask for that result before returning the
  // struct, or a broken column would go unnoticed.
  auto map = [](const Row& row) -> Result<Read> {
    Read out;
    RowReader in(row);
    in.read(0, out.n).read(1, out.text).read(2, out.id);
    if (auto r = std::move(in).result(); !r) return std::unexpected(std::move(r.error()));
    return out;
  };
  // The fourth column is never read, and an extra column is not an error. Too few columns are, as
  // the last query here shows.
  auto ok =
      db.read([&](Connection& c) { return c.query_row("select 7, 'x', null, 'ignored'", map); });
  VESK_ASSERT_OK(ok);
  EXPECT_EQ(ok->n, 7);
  EXPECT_EQ(ok->text, "x");
  EXPECT_FALSE(ok->id);

  // Column 1 holds an integer: that is the failure reported, and column 2's broken id is not
  // read at all.
  auto broken =
      db.read([&](Connection& c) { return c.query_row("select 7, 8, 'not a uuid'", map); });
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("index 1"), std::string::npos)
      << broken.error().message();
  auto missing = db.read([&](Connection& c) { return c.query_row("select 7, 'x'", map); });
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("invalid column index 2"), std::string::npos)
      << missing.error().message();
}

TEST(StateDbRows, ViewsReadTextAndBlobsAsTheyStand) {
  TempDir dir;
  auto db = open_db(dir / "state.sqlite3");
  // The byte string is given its length, 3, because it starts with a zero byte that would
  // otherwise end it. Its literal is split before the A, which would otherwise be taken as another
  // hex digit of the escape.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"'abc'", "abc"},
      {"x'00ff41'", std::string("\0\xff" "A", 3)},
      {"''", ""},
      {"x''", ""},
      {"42", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [stored, reads_as] : cases) {
    SCOPED_TRACE(stored);
    auto bytes = db.read([&](Connection& c) {
      return c.query_row(fmt::format("select {}", stored), [](const Row& r) -> Result<std::string> {
        auto v = r.get<std::string_view>(0);
        if (!v) return std::unexpected(std::move(v.error()));
        // The view points into memory owned by the statement, which SQLite may release on the next
        // step or reset, so the bytes are copied while the row is still current.
        return std::string(*v);
      });
    });
    if (reads_as) {
      VESK_ASSERT_OK(bytes);
      EXPECT_EQ(*bytes, *reads_as);
    } else {
      ASSERT_FALSE(bytes);
      // No conversion takes place: the integer 42 is refused and not turned into the text 42.
      EXPECT_NE(bytes.error().message().find("invalid column type"), std::string::npos);
    }
  }
}

TEST(StateDbStatements, PreparedOnceAndReused) {
  TempDir dir;
  auto db = open_db(dir / "state.sqlite3");
  auto count_prepared = [](Connection& c) {
    int n = 0;
    // Asks SQLite itself for the connection's statements, starting from null and following each to
    // the next, so idle cached statements are counted as well as those in use.
    for (auto* s = sqlite3_next_stmt(c.raw(), nullptr); s; s = sqlite3_next_stmt(c.raw(), s)) ++n;
    return n;
  };
  auto r = db.tx([&](Connection& c) -> Result<void> {
    (void)add_workspace(c, kWs);
    // Counted after the workspace insert, so that its statement is already included. The 50 entry
    // inserts share one text and may add just one statement.
    int before = count_prepared(c);
    for (int i = 0; i < 50; ++i) {
      auto id = new_v7();
      if (auto e = add_entry(c, id, kWs); !e) return std::unexpected(e.error());
    }
    EXPECT_EQ(count_prepared(c), before + 1);
    // The same text used again while its first use is still stepping gets its own statement.
    auto names =
        c.query_all("select id from entries order by change_no limit 3", [&](const Row& row) {
          auto inner = c.query_value<std::int64_t>("select count(*) from entries where id = ?1",
                                                   *row.get<Id>(0));
          return inner;
        });
    if (!names) return std::unexpected(names.error());
    EXPECT_EQ(*names, (std::vector<std::int64_t>{1, 1, 1}));
    // A statement given back is lent again; while it is lent, its text gets another one.
    constexpr std::string_view kText = "select count(*) from entries";
    // Kept only to compare addresses after the block has given both statements back; it is not
    // stepped through this pointer.
    sqlite3_stmt* lent = nullptr;
    {
      auto outer = c.prepare(kText);
      auto inner = c.prepare(kText);
      if (!outer) return std::unexpected(outer.error());
      if (!inner) return std::unexpected(inner.error());
      lent = outer->raw();
      EXPECT_NE(inner->raw(), lent);
      EXPECT_TRUE(inner->step().value_or(false));
    }
    for (int i = 0; i < 3; ++i) {
      auto again = c.prepare(kText);
      if (!again) return std::unexpected(again.error());
      EXPECT_EQ(again->raw(), lent);
      // The count query yields one row per run, so stepping a statement that was not reset after
      // its last loan would return false here.
      EXPECT_TRUE(again->step().value_or(false));
    }
    return {};
  });
  VESK_EXPECT_OK(r);
}

TEST(Schema, FeedTriggersNumberEveryTouchedRow) {
  TempDir dir;
  auto db = open_db(dir / "state.sqlite3");
  auto change_no = [](Connection& c, const Id& id) {
    return c.query_value<std::int64_t>("select change_no from entries where id = ?1", id)
        .value_or(-1);
  };
  auto counter = [](Connection& c) {
    return c.query_value<std::int64_t>("select value from feed_counter where id = 1").value_or(-1);
  };
  // The numbers can be followed by hand: adding kA and kB gives 1 and 2, and the update of kA
  // gives 3. The soft delete of kB takes 4 and its real removal 5.
  auto r = db.tx([&](Connection& c) -> Result<void> {
    (void)add_workspace(c, kWs);
    (void)add_entry(c, kA, kWs);
    (void)add_entry(c, kB, kWs);
    (void)c.execute("update entries set name = name where id = ?1", kA);  // no-op update counts
    EXPECT_EQ(change_no(c, kB), 2);
    EXPECT_EQ(change_no(c, kA), 3);
    EXPECT_EQ(counter(c), 3);

    (void)c.execute("update entries set deleted = 1 where id = ?1", kB);  // soft delete moves it
    EXPECT_EQ(change_no(c, kB), 4);
    (void)c.execute("delete from entries where id = ?1", kB);
    auto removal = c.query_row("select change_no, workspace_id, entry_id from entry_removals",
                               [](const Row& row) -> Result<std::tuple<std::int64_t, Id, Id>> {
                                 return std::tuple(*row.get<std::int64_t>(0), *row.get<Id>(1),
                                                   *row.get<Id>(2));
                               });
    EXPECT_TRUE(removal && *removal == std::tuple(std::int64_t{5}, kWs, kB));

    // Removing the workspace removes its entries, each logged under its own number.
    (void)add_entry(c, kB, kWs);  // 6
    (void)c.execute("delete from workspaces where id = ?1", kWs);
    auto removed = c.query_all("select change_no from entry_removals order by change_no",
                               [](const Row& row) { return row.get<std::int64_t>(0); });
    // The re-added kB took 6, so removing the workspace logs its two entries as 7 and 8. Which
    // entry gets which number is left open.
    EXPECT_EQ(removed.value_or(std::vector<std::int64_t>{}), (std::vector<std::int64_t>{5, 7, 8}));
    EXPECT_EQ(c.query_value<std::int64_t>("select count(*) from entries").value_or(-1), 0);
    return {};
  });
  VESK_EXPECT_OK(r);
}

TEST(Schema, ConstraintsRefuseBadRows) {
  TempDir dir;
  auto db = open_db(dir / "state.sqlite3");
  // Values outside the permitted words, a zero or negative number in a chunk location, and a
  // second feed_counter row beside the one with id 1.
  const std::string_view bad[] = {
      "insert into journal (id, workspace_id, op, entry_id, state, idempotency_key, created_at, "
      "updated_at) values ('j', 'w', 'rename', 'e', 'pending', 'k', 0, 0)",
      "insert into journal (id, workspace_id, op, entry_id, state, idempotency_key, created_at, "
      "updated_at) values ('j', 'w', 'write', 'e', 'waiting', 'k', 0, 0)",
      "insert into entries (id, workspace_id, name, kind, updated_at) values ('e', 'w', 'n', "
      "'link', 0)",
      "insert into chunk_locations values ('c', 'b', 0, 0)",
      "insert into chunk_locations values ('c', 'b', -1, 4)",
      "insert into plan_holds values ('overdue', 'm', 0, 0)",
      "insert into feed_counter values (2, 0)",
  };
  auto r = db.tx([&](Connection& c) -> Result<void> {
    (void)add_workspace(c, *types::Uuid::parse("00000000-0000-0000-0000-000000000000"));
    (void)c.execute("insert into cache_objects values ('b', 4, 0, 0)");
    // A refused insert undoes only itself in SQLite, so the transaction stays usable and the loop
    // can go on to the next row.
    for (auto sql : bad) {
      auto e = c.execute(sql);
      EXPECT_FALSE(e) << sql;
      if (!e) {
        // The low byte of an extended code is the basic one, so the mask accepts any kind of
        // constraint failure.
        EXPECT_EQ(e.error().get<CoreError::Db>()->error.code & 0xFF, SQLITE_CONSTRAINT) << sql;
      }
    }
    return {};
  });
  VESK_EXPECT_OK(r);
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Drops the file type bits and keeps the permissions along with the setuid, setgid and sticky
  // bits.
  return st.st_mode & 07777;
}

TEST(PrivateDir, CreatesAndTightens) {
  TempDir dir;
  auto outer = dir / "outer";
  ASSERT_EQ(::mkdir(outer.c_str(), 0755), 0);
  // The umask can take bits away from the mode given to mkdir; chmod is not affected by it, so the
  // directory really starts at 0755.
  ASSERT_EQ(::chmod(outer.c_str(), 0755), 0);

  // New directories under an existing parent: all 0700; the parent keeps its bits.
  auto deep = outer / "a" / "b";
  ASSERT_TRUE(private_dir::create_private_dir_all(deep));
  EXPECT_EQ(mode_of(outer / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_EQ(mode_of(outer), 0755u);

  // An existing final directory is tightened; a private one is left as it is.
  ASSERT_TRUE(private_dir::create_private_dir_all(outer));
  EXPECT_EQ(mode_of(outer), 0700u);
  ASSERT_TRUE(private_dir::create_private_dir_all(deep));
  EXPECT_EQ(mode_of(deep), 0700u);

  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before it is used.
  std::ofstream(dir / "file") << "x";
  auto r = private_dir::create_private_dir_all(dir / "file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value(), EEXIST);
  // A path below a regular file must fail as well, but the error code is not pinned down.
  EXPECT_FALSE(private_dir::create_private_dir_all(dir / "file" / "below"));
}

TEST(Clock, NowAndVersion7Ids) {
  // Reading the clock on both sides of the id gives the range in which its timestamp must fall.
  auto before = now_ms();
  auto id = new_v7();
  auto after = now_ms();
  EXPECT_LE(before, after);
  auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  EXPECT_LE(after, wall);

  std::int64_t ts = 0;
  // The first six bytes hold milliseconds since 1970, highest byte first: 0x01 followed by 0x90
  // makes 0x0190, and so on up to 48 bits.
  for (int i = 0; i < 6; ++i) ts = (ts << 8) | id.bytes[i];
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  // The upper half of byte 6 is the version and the top two bits of byte 8 the variant: 0x70
  // shifted by 4 is 7, and 0x80 shifted by 6 is 2.
  EXPECT_EQ(id.bytes[6] >> 4, 7);
  EXPECT_EQ(id.bytes[8] >> 6, 2);
  EXPECT_NE(new_v7(), new_v7());
}

}  // namespace
}  // namespace vesk::core::state
