/*
 * Opens an engine on a temporary directory for each test and gives the tests short ways to drive
 * and inspect it. The constructor opens it without a session and seeds the rows once; a later
 * reopen closes the engine and starts another on the same data, so earlier rows and changes
 * remain. Tests make changes through the engine, or write rows and journal states with plain SQL
 * to set up a situation, then read the outcome back from the database.
 */
#pragma once

// An engine opened offline on a temporary directory, with one workspace whose rows tests
// write directly:
//
//   root (kRoot)
//   └── Docs (kDocs)
//       ├── a.txt (kFile: version 3, hydrated 3)
//       ├── listed.txt (kListed: version 2, never hydrated here)
//       └── Sub (kSub)
//           └── Deep (kDeep)
//
// and a second workspace with its root (kRoot2) and a folder Other (kOther).

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "concurrency/run.hpp"
#include "engine/engine_support.hpp"
#include "engine/inner.hpp"
#include "support.hpp"
#include "vesk/core/cache.hpp"
#include "vesk/core/engine.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/core/meta.hpp"

namespace vesk::core::testing {

using engine::LocalChange;
using engine::SaveBase;
using engine::SaveTarget;

// A fixed, readable id: 0190b000-0000-7000-8000-<n as 12 hex digits>.
inline state::Id local_id_of(std::uint64_t n) {
  // The parse result is dereferenced unchecked, so n has to fit in twelve hex digits: 0xD0C5 ends
  // the id in 00000000d0c5.
  return *types::Uuid::parse(fmt::format("0190b000-0000-7000-8000-{:012x}", n));
}

inline std::string sha256_of(std::string_view bytes) {
  cache::Sha256 h;
  h.update(bytes);
  return cache::sha256_hex(h.finish());
}

class LocalFixture : public ::testing::Test {
 public:
  using Id = state::Id;
  using Connection = state::Connection;
  static inline const Id kWs = local_id_of(0xAAAA);
  static inline const Id kRoot = local_id_of(0xF000);
  static inline const Id kDocs = local_id_of(0xD0C5);
  static inline const Id kFile = local_id_of(0xF11E);
  static inline const Id kListed = local_id_of(0x1157);
  static inline const Id kSub = local_id_of(0x5AB);
  static inline const Id kDeep = local_id_of(0xDEE9);
  static inline const Id kWs2 = local_id_of(0xBBBB);
  static inline const Id kRoot2 = local_id_of(0xF002);
  static inline const Id kOther = local_id_of(0x07E8);

  static SaveTarget new_file(const Id& parent, std::string name, const Id& ws = kWs) {
    return SaveTarget{SaveTarget::New{ws, parent, std::move(name)}};
  }
  // Without a version the engine works out the base from what the device hydrated: 3 for kFile,
  // while kListed, never hydrated, is refused.
  static SaveTarget existing(const Id& id, std::optional<std::int64_t> version = std::nullopt) {
    if (version) return SaveTarget{SaveTarget::Existing{id, SaveBase{SaveBase::Version{*version}}}};
    return SaveTarget{SaveTarget::Existing{id, SaveBase{SaveBase::Hydrated{}}}};
  }

 protected:
  LocalFixture() { reopen(std::nullopt); }

  // Opens the engine afresh on the same directory (seeding the rows the first time).
  void reopen(std::optional<Id> session) {
    // The old engine goes first, so that two are never open on the directory at once.
    engine.reset();
    EngineConfig config(dir / "data", kOfflineApi);
    config.session = session;
    auto e = open_engine(std::move(config));
    if (!e) {
      ADD_FAILURE() << e.error().message();
      // An ASSERT would only leave this function, and the helpers would then dereference an empty
      // engine.
      std::abort();
    }
    engine.emplace(std::move(*e));
    // The rows outlive the engine in the directory; seeding again would insert the same ids twice.
    if (!seeded) {
      seed();
      seeded = true;
    }
  }

  // The reference belongs to the engine now open; take it again after a reopen.
  const StateDb& db() const { return engine->inner()->db; }

  void exec(const std::string& sql) {
    auto r = db().read([&](Connection& c) { return c.execute_batch(sql); });
    ASSERT_TRUE(r) << r.error().message();
  }

  // Inserts behind the engine's back, so no journal entry arises. A null version makes an entry
  // whose version is not yet known.
  void row(const Id& id, const Id& ws, const std::optional<Id>& parent, const std::string& name,
           types::EntryKind kind, std::optional<std::int64_t> version = 1,
           std::optional<std::int64_t> hydrated = std::nullopt) {
    auto r = db().read([&](Connection& c) {
      return c.run(
          "insert into entries (id, workspace_id, parent_id, name, kind, version_number, "
          "hydrated_version, updated_at) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1)",
          id, ws, parent, name, kind == types::EntryKind::Dir ? "dir" : "file", version, hydrated);
    });
    ASSERT_TRUE(r) << r.error().message();
  }

  void seed() {
    for (auto [ws, root] : {std::pair{kWs, kRoot}, std::pair{kWs2, kRoot2}}) {
      auto r = db().read([&](Connection& c) {
        return meta::insert_workspace(c, {ws, "Team", root, 0});
      });
      ASSERT_TRUE(r) << r.error().message();
      row(root, ws, std::nullopt, "", types::EntryKind::Dir);
    }
    row(kDocs, kWs, kRoot, "Docs", types::EntryKind::Dir);
    row(kFile, kWs, kDocs, "a.txt", types::EntryKind::File, 3, 3);
    row(kListed, kWs, kDocs, "listed.txt", types::EntryKind::File, 2);
    row(kSub, kWs, kDocs, "Sub", types::EntryKind::Dir);
    row(kDeep, kWs, kSub, "Deep", types::EntryKind::Dir);
    row(kOther, kWs2, kRoot2, "Other", types::EntryKind::Dir);
  }

  // A source file holding `bytes`.
  std::filesystem::path source(const std::string& bytes) {
    auto p = dir / fmt::format("source-{}", ++sources);
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  Result<LocalChange> save(const SaveTarget& target, const std::string& bytes) {
    return run(engine->save_local(source(bytes), target));
  }

  // A failed read and a missing row both fail the test but return an empty entry, so the caller
  // can go on comparing. Where absence is expected, ask the engine instead.
  meta::EntryMeta entry(const Id& id) {
    auto e = db().read([&](Connection& c) { return meta::get(c, id); });
    EXPECT_TRUE(e && *e) << (e ? "no row" : e.error().message());
    return e && *e ? **e : meta::EntryMeta{};
  }
  JournalEntry op(const Id& id) {
    auto j = engine->journal_row(id);
    EXPECT_TRUE(j) << j.error().message();
    return j.value_or(JournalEntry{});
  }
  // Sets the state alone, whatever it was before; the idempotency key and contents stay as they
  // were.
  void set_state(const Id& op_id, JournalState s) {
    auto r = db().read([&](Connection& c) {
      return c.run("update journal set state = ?2 where id = ?1", op_id, journal::word(s));
    });
    ASSERT_TRUE(r) << r.error().message();
  }
  std::int64_t count(const std::string& sql) {
    auto n = db().read([&](Connection& c) { return c.query_value<std::int64_t>(sql); });
    EXPECT_TRUE(n) << n.error().message();
    // No count is negative, so a failed query can't pass for an expected 0.
    return n.value_or(-1);
  }

  // Declared before the engine, so it is destroyed after it: the directory outlasts the engine
  // using it.
  TempDir dir;
  std::optional<Engine> engine;
  bool seeded = false;
  int sources = 0;
};

}  // namespace vesk::core::testing
