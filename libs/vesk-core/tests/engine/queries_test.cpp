/*
 * Checks the engine's local queries: paths, id aliases, listings, the change feed, the queue with
 * its conflicts, and the cache. The fixture writes rows straight into the engine's own database,
 * through the store functions or plain SQL, and the tests then read them back through the engine's
 * public methods. Several tests take an anchor from the change feed before writing, so that the
 * rows the fixture made do not show among the changes. The cache test opens a second engine,
 * because it needs a much smaller limit than the default.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engine/engine_support.hpp"
#include "engine/inner.hpp"
#include "store/store_support.hpp"
#include "vesk/core/cache.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/core/meta.hpp"

namespace vesk::core::testing {
namespace {

using types::EntryKind;

// Both lie above the ids the tests hand out, the highest of which is 4097, so a test entry cannot
// collide with the workspace or its root.
const Id kWs = id_of(0xAAAA);
const Id kRoot = id_of(0xF000);

// An engine over a fresh state directory with workspace kWs (root kRoot) attached.
class EngineQueries : public ::testing::Test {
 protected:
  // value() throws if the engine does not open, so no test runs on without one. The workspace and
  // its root entry go in together in one transaction; the root is the entry without a parent.
  EngineQueries() : engine_(open_engine(EngineConfig(dir_ / "acct", kOfflineApi)).value()) {
    tx([](Connection& c) -> Result<void> {
      if (auto r = meta::insert_workspace(c, {kWs, "Team", kRoot, 0}); !r) return r;
      return meta::upsert_server(c, entry(kRoot, std::nullopt, "Team", EntryKind::Dir));
    });
  }

  // A failed ASSERT returns from this helper alone: the failure is recorded, but the calling test
  // goes on with its next statement.
  template <class F>
  void tx(F f) {
    auto r = engine_.inner()->db.tx(f);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Fields not set here keep their defaults. The kind defaults to a file, unlike in server()
  // below, where it defaults to a folder.
  static types::Entry entry(const Id& id, const std::optional<Id>& parent, const std::string& name,
                            EntryKind kind = EntryKind::File) {
    types::Entry e;
    e.id = id;
    e.workspace_id = kWs;
    e.parent_id = parent;
    e.name = name;
    e.kind = kind;
    return e;
  }

  // Upserts the entry as the service would report it, in a transaction of its own, so each call is
  // a separate step in the change feed.
  void server(const Id& id, const Id& parent, const std::string& name,
              EntryKind kind = EntryKind::Dir) {
    tx([&](Connection& c) { return meta::upsert_server(c, entry(id, parent, name, kind)); });
  }

  // For states set up past the store functions, such as a folder cycle, a row deleted outright or
  // a second alias for one service id.
  void sql(const std::string& text) {
    tx([&](Connection& c) { return c.execute_batch(text); });
  }

  // Declared before engine_, so the directory exists when the engine opens in it and is destroyed
  // after the engine.
  TempDir dir_;
  Engine engine_;
};

TEST_F(EngineQueries, PathOf) {
  server(id_of(1), kRoot, "a");
  server(id_of(2), id_of(1), "b");
  server(id_of(3), id_of(2), "c", EntryKind::File);
  // An entry whose parent has no row.
  server(id_of(4), id_of(99), "orphan");
  // The root has an empty path, while an unknown id and an entry with a missing parent have none.
  // Neither of those is an error, which is why the result is checked before the path.
  struct Case {
    Id id;
    std::optional<std::string> path;
  } cases[] = {
      {kRoot, ""},
      {id_of(1), "a"},
      {id_of(3), "a/b/c"},
      {id_of(50), std::nullopt},
      {id_of(4), std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = engine_.path_of(c.id);
    VESK_ASSERT_OK(p);
    EXPECT_EQ(*p, c.path) << c.id.to_string();
  }

  // Makes c the parent of a. From b the walk now goes to a, then c, then b again and never meets
  // the root, so it has to end with an error instead of running on.
  sql("update entries set parent_id = '" + id_of(3).to_string() + "' where id = '" +
      id_of(1).to_string() + "'");
  auto cycle = engine_.path_of(id_of(2));
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().message(), "integrity check failed: folder cycle in the cache");
}

TEST_F(EngineQueries, PathOfAcceptsChainsOf4096Names) {
  tx([](Connection& c) -> Result<void> {
    Id parent = kRoot;
    // Each entry becomes the parent of the next, so entry i lies i names below the root. One more
    // is made than a path may hold.
    for (std::uint64_t i = 1; i <= 4097; ++i) {
      if (auto r = meta::upsert_server(c, entry(id_of(i), parent, "n", EntryKind::Dir)); !r) {
        return r;
      }
      parent = id_of(i);
    }
    return {};
  });
  auto deepest_allowed = engine_.path_of(id_of(4096));
  VESK_ASSERT_OK(deepest_allowed);
  ASSERT_TRUE(*deepest_allowed);
  // 4096 names of one character and the 4095 slashes between them make 8191 characters.
  EXPECT_EQ(deepest_allowed->value().size(), 4096u * 2 - 1);
  // This chain has no cycle; one name more than the limit is enough for the integrity error.
  auto too_deep = engine_.path_of(id_of(4097));
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(too_deep.error().is<CoreError::Integrity>());
}

TEST_F(EngineQueries, LocalIdsOfLandedCreates) {
  const Id local = id_of(0x10), server_id = id_of(0x20);
  tx([&](Connection& c) -> Result<void> {
    if (auto r = meta::upsert_server(c, entry(id_of(1), kRoot, "a", EntryKind::Dir)); !r) return r;
    if (auto r = meta::insert_local(c, local, kWs, id_of(1), "new.txt", EntryKind::File); !r) {
      return r;
    }
    // From here the entry's row carries the service's id, and the local id lives on as an alias.
    // The checks below ask by the local id and must reach the same row.
    return meta::adopt_server_id(c, local, server_id);
  });
  auto e = engine_.entry(local);
  VESK_ASSERT_OK(e);
  ASSERT_TRUE(*e);
  EXPECT_EQ((*e)->id, server_id);
  EXPECT_EQ(engine_.path_of(local).value(), "a/new.txt");
  EXPECT_EQ(engine_.resolve_id(local).value(), server_id);
  // An id without an alias resolves to itself, so callers may pass either kind without checking
  // first.
  EXPECT_EQ(engine_.resolve_id(id_of(77)).value(), id_of(77));

  // Two local ids for one service id: the first recorded is the one the native side knows.
  sql("insert into id_aliases (local_id, server_id) values ('" + id_of(0x11).to_string() + "', '" +
      server_id.to_string() + "')");
  EXPECT_EQ(engine_.adapter_id(server_id).value(), local);
  EXPECT_EQ(engine_.adapter_id(id_of(77)).value(), id_of(77));
  // The answer has one id for each input, in the same order: the unaliased id stays as it is, and
  // the repeated service id is translated twice.
  const std::vector<Id> ids{id_of(77), server_id, server_id};
  EXPECT_EQ(engine_.adapter_ids(ids).value(), (std::vector<Id>{id_of(77), local, local}));
}

TEST_F(EngineQueries, ChildrenAndCachedEntries) {
  server(id_of(1), kRoot, "B", EntryKind::File);
  server(id_of(2), kRoot, "a", EntryKind::File);
  server(id_of(3), kRoot, "gone", EntryKind::File);
  // The row stays and is marked as deleted, so both listings below have to leave it out
  // themselves.
  tx([](Connection& c) { return meta::set_deleted(c, id_of(3), true); });
  auto kids = engine_.children(kRoot);
  VESK_ASSERT_OK(kids);
  std::vector<std::string> names;
  for (const auto& k : *kids) names.push_back(k.name);
  // The order ignores case: by bytes, B (0x42) would come before a (0x61).
  EXPECT_EQ(names, (std::vector<std::string>{"a", "B"}));
  // An unknown folder gives an empty list, not an error, just as an unknown workspace does below.
  EXPECT_TRUE(engine_.children(id_of(50)).value().empty());
  EXPECT_EQ(engine_.cached_entries(kWs).value().size(), 3u);  // the root, B and a
  EXPECT_TRUE(engine_.cached_entries(id_of(50)).value().empty());
  EXPECT_EQ(engine_.workspace(kWs).value()->name, "Team");
  EXPECT_FALSE(engine_.workspace(id_of(50)).value());
  EXPECT_EQ(engine_.workspaces().value().size(), 1u);
}

TEST_F(EngineQueries, LocalChanges) {
  auto anchor = engine_.local_anchor();
  VESK_ASSERT_OK(anchor);
  auto none = engine_.local_changes(kWs, *anchor);
  VESK_ASSERT_OK(none);
  // With nothing changed since, the feed hands back the anchor it was given and two empty lists.
  EXPECT_EQ(*none, (engine::LocalChanges{*anchor, {}, {}}));

  server(id_of(1), kRoot, "f", EntryKind::File);
  server(id_of(2), kRoot, "g", EntryKind::File);
  // Marked as deleted, f is still a row and is reported among the entries with its flag. The row
  // of g is deleted outright, so its id is all the feed can report, under removed.
  tx([](Connection& c) { return meta::set_deleted(c, id_of(1), true); });
  sql("delete from entries where id = '" + id_of(2).to_string() + "'");
  auto changes = engine_.local_changes(kWs, *anchor);
  VESK_ASSERT_OK(changes);
  // f changed twice, by its insertion and its deletion, but is listed once in its latest state.
  ASSERT_EQ(changes->entries.size(), 1u);
  EXPECT_EQ(changes->entries[0].id, id_of(1));
  EXPECT_TRUE(changes->entries[0].deleted);
  EXPECT_EQ(changes->removed, std::vector<Id>{id_of(2)});
  EXPECT_EQ(changes->anchor, engine_.local_anchor().value());
  EXPECT_GT(changes->anchor, *anchor);
  // Passing the anchor back loses nothing and repeats nothing.
  auto after = engine_.local_changes(kWs, changes->anchor);
  VESK_ASSERT_OK(after);
  EXPECT_TRUE(after->entries.empty() && after->removed.empty());
}

TEST_F(EngineQueries, LocalChangesByPage) {
  const std::int64_t start = engine_.local_anchor().value();
  // Changed and removed entries interleaved: a, b, the removal of x, c, d by change number.
  server(id_of(1), kRoot, "a", EntryKind::File);
  server(id_of(2), kRoot, "b", EntryKind::File);
  server(id_of(9), kRoot, "x", EntryKind::File);
  // The removal takes the place in the order that the deletion has, after b and before c. With its
  // row gone, the earlier insertion of x is no longer reported, which leaves five changes.
  sql("delete from entries where id = '" + id_of(9).to_string() + "'");
  server(id_of(3), kRoot, "c", EntryKind::File);
  server(id_of(4), kRoot, "d", EntryKind::File);
  const std::int64_t current = engine_.local_anchor().value();
  auto whole = engine_.local_changes(kWs, start);
  VESK_ASSERT_OK(whole);

  auto ids = [](const std::vector<meta::EntryMeta>& entries) {
    std::vector<Id> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
  };
  struct Page {
    std::vector<Id> changed, removed;
  };
  // The limit counts changed and removed entries together. With 2, the five changes split into a
  // and b, then the removal of x with c, then d. With 5 they fit exactly and no empty page
  // follows. A limit of 0 acts as 1, so paging still moves forward.
  struct Case {
    std::int64_t limit;
    std::vector<Page> pages;
  } cases[] = {
      {2, {{{id_of(1), id_of(2)}, {}}, {{id_of(3)}, {id_of(9)}}, {{id_of(4)}, {}}}},
      {3, {{{id_of(1), id_of(2)}, {id_of(9)}}, {{id_of(3), id_of(4)}, {}}}},
      {5, {{{id_of(1), id_of(2), id_of(3), id_of(4)}, {id_of(9)}}}},
      {0,
       {{{id_of(1)}, {}}, {{id_of(2)}, {}}, {{}, {id_of(9)}}, {{id_of(3)}, {}}, {{id_of(4)}, {}}}},
  };
  for (const auto& c : cases) {
    std::int64_t since = start;
    std::vector<Page> pages;
    // The longest case takes five pages. The bound ends the loop if the anchor never reaches the
    // current one, and the page count below then fails.
    for (int guard = 0; guard < 10; ++guard) {
      auto page = engine_.local_changes(kWs, since, c.limit);
      VESK_ASSERT_OK(page);
      pages.push_back({ids(page->entries), page->removed});
      // A page cut short ends at its last change, below the current anchor; the last page
      // ends at the current anchor, as the unpaged form does.
      if (page->anchor == current) break;
      EXPECT_LT(page->anchor, current);
      // The anchor has to move with every page cut short, or the same page would be read again.
      EXPECT_GT(page->anchor, since);
      since = page->anchor;
    }
    // Stops the test on a mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(pages.size(), c.pages.size()) << "limit " << c.limit;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i].changed, c.pages[i].changed) << "limit " << c.limit << " page " << i;
      EXPECT_EQ(pages[i].removed, c.pages[i].removed) << "limit " << c.limit << " page " << i;
    }
  }
  // A limit above the number of changes gives the same answer as no limit, anchor included.
  auto all = engine_.local_changes(kWs, start, 100);
  VESK_ASSERT_OK(all);
  EXPECT_EQ(*all, *whole);
}

TEST_F(EngineQueries, QueueAndConflicts) {
  const Id local = id_of(0x10), server_id = id_of(0x20);
  std::vector<JournalEntry> ops;
  tx([&](Connection& c) -> Result<void> {
    if (auto r = meta::upsert_server(c, entry(id_of(1), kRoot, "kept.txt")); !r) return r;
    if (auto r = meta::upsert_server(c, entry(server_id, kRoot, "renamed.txt")); !r) return r;
    // A write of a file that is still there, a create whose row has since gone (its
    // journal names it), a delete without a name whose row is gone, and a create whose
    // local id was adopted by the service.
    const std::tuple<JournalOp, Id, std::optional<std::string>> made[] = {
        {JournalOp::Write, id_of(1), std::nullopt},  {JournalOp::CreateFile, id_of(2), "old.txt"},
        {JournalOp::Delete, id_of(3), std::nullopt}, {JournalOp::CreateFile, local, "first.txt"},
        {JournalOp::Move, id_of(1), std::nullopt},   {JournalOp::Write, id_of(1), std::nullopt},
    };
    // The operations are inserted in this order, and the code below picks them by index: 0 to 3
    // become branched, 4 fails and 5 stays pending.
    for (const auto& [op, id, name] : made) {
      auto e = journal::insert(c, op,
                               NewOp{.workspace_id = kWs,
                                     .entry_id = id,
                                     .parent_id = kRoot,
                                     .name = name,
                                     .base_version = 7});
      if (!e) return std::unexpected(e.error());
      ops.push_back(*e);
    }
    for (int i = 0; i < 4; ++i) {
      // The branch id carries the index, 0x100 to 0x103, so each expected notice can be matched to
      // its operation.
      if (auto r = c.run("update journal set state = 'branched', branch_id = ?2 where id = ?1",
                         ops[i].id, id_of(0x100 + i));
          !r) {
        return r;
      }
    }
    if (auto r = c.run("update journal set state = 'failed' where id = ?1", ops[4].id); !r) {
      return r;
    }
    // Acknowledging takes the first operation off the list of conflicts, so three of the four
    // branched ones remain.
    if (auto r = journal::acknowledge(c, ops[0].id); !r) return std::unexpected(r.error());
    // Links the local id to the service entry inserted above as renamed.txt. The notice must then
    // give the service's id and that name, not the first.txt of the journal.
    return c.run("insert into id_aliases (local_id, server_id) values (?1, ?2)", local, server_id);
  });

  auto conflicts = engine_.conflicts();
  VESK_ASSERT_OK(conflicts);
  ASSERT_EQ(conflicts->size(), 3u);
  // The name comes from the entry's row if there is one, otherwise from the journal, and is empty
  // if neither has it. The 7 is the base version given at insertion.
  const engine::ConflictNotice expected[] = {
      {ops[1].id, kWs, id_of(2), "old.txt", 7, id_of(0x101), std::nullopt, JournalOp::CreateFile},
      {ops[2].id, kWs, id_of(3), std::nullopt, 7, id_of(0x102), std::nullopt, JournalOp::Delete},
      {ops[3].id, kWs, server_id, "renamed.txt", 7, id_of(0x103), std::nullopt,
       JournalOp::CreateFile},
  };
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*conflicts)[i], expected[i]) << i;

  auto pending = engine_.pending();
  VESK_ASSERT_OK(pending);
  ASSERT_EQ(pending->size(), 1u);
  // Branched and failed operations are not pending, so the last write is the one left.
  EXPECT_EQ((*pending)[0].id, ops[5].id);
  auto failed = engine_.failed();
  VESK_ASSERT_OK(failed);
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ((*failed)[0].id, ops[4].id);
  EXPECT_EQ(engine_.journal_entry(ops[5].id).value()->op, JournalOp::Write);
  EXPECT_FALSE(engine_.journal_entry(id_of(50)).value());

  // The status's one read says the same, and counts a claimed operation as queued too.
  for (std::string_view state : {"pending", "committing"}) {
    tx([&](Connection& c) {
      return c.run("update journal set state = ?2 where id = ?1", ops[5].id, state);
    });
    auto queue = engine_.queue_status();
    VESK_ASSERT_OK(queue);
    EXPECT_EQ(queue->active, 1u) << state;
    EXPECT_EQ(queue->failed, 1u) << state;
    EXPECT_EQ(queue->conflicts, *conflicts) << state;
    EXPECT_EQ(queue->cache, engine_.cache_size().value()) << state;
  }
}

TEST_F(EngineQueries, SessionChangeEntry) {
  server(id_of(1), kRoot, "f", EntryKind::File);
  // Ties the entry to a session change, by whose id it is then found. An id tied to nothing gives
  // an empty result, not an error.
  tx([](Connection& c) { return meta::set_session_change(c, id_of(1), id_of(0x500)); });
  EXPECT_EQ(engine_.session_change_entry(id_of(0x500)).value()->id, id_of(1));
  EXPECT_FALSE(engine_.session_change_entry(id_of(0x501)).value());
}

TEST_F(EngineQueries, CacheUsageAndEviction) {
  // Limit 10 bytes; three bodies of 6: the oldest unprotected ones go until it fits.
  TempDir dir;
  EngineConfig config(dir / "acct", kOfflineApi);
  config.cache_max_bytes = 10;
  auto engine = open_engine(std::move(config));
  VESK_ASSERT_OK(engine);
  const auto& inner = *engine->inner();
  std::vector<std::string> shas;
  for (char c : {'a', 'b', 'c'}) {
    shas.emplace_back(64, c);
    // The files are written by hand where the cache expects them. Their six bytes match the size
    // registered below, so rows and files agree.
    auto path = inner.cache.object_path(shas.back());
    VESK_ASSERT_OK(path);
    std::filesystem::create_directories(path->parent_path());
    std::ofstream(*path) << "123456";
  }
  auto r = inner.db.tx([&](Connection& c) -> Result<void> {
    for (std::size_t i = 0; i < shas.size(); ++i) {
      if (auto reg = cache::register_object(c, shas[i], 6); !reg) return reg;
      // Sets the access times to 0, 1 and 2, so the order of eviction does not depend on how fast
      // the rows were registered.
      if (auto t = c.run("update cache_objects set last_access = ?2 where sha256 = ?1", shas[i],
                         static_cast<std::int64_t>(i));
          !t) {
        return t;
      }
    }
    return {};
  });
  VESK_ASSERT_OK(r);
  auto before = engine->cache_usage();
  VESK_ASSERT_OK(before);
  EXPECT_EQ(*before, (CacheUsage{3, 18, 0, 10}));
  EXPECT_EQ(engine->cache_size().value(), (CacheSize{3, 18, 10}));

  // Removing a brings 18 bytes down to 12, still above 10; removing b brings them to 6, which
  // fits. So c, the latest used, remains.
  auto evicted = runtime::Runtime::global().block_on(engine->evict());
  VESK_ASSERT_OK(evicted);
  EXPECT_EQ(engine->cache_usage().value(), (CacheUsage{1, 6, 0, 10}));
  EXPECT_EQ(engine->cache_size().value(), (CacheSize{1, 6, 10}));
  EXPECT_FALSE(std::filesystem::exists(inner.cache.object_path(shas[0]).value()));
  EXPECT_TRUE(std::filesystem::exists(inner.cache.object_path(shas[2]).value()));
  // Six bytes are within the limit, so a second run must leave the last body in place.
  runtime::Runtime::global().block_on(engine->evict_quietly());
  EXPECT_EQ(engine->cache_usage().value().object_count, 1u);
}

}  // namespace
}  // namespace vesk::core::testing
