#pragma once

// Test helpers for the metadata and journal modules: an open state database with one
// attached workspace, numbered ids, and builders of the service's records.

#include <gtest/gtest.h>

#include <string>

#include "support.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/core/meta.hpp"
#include "vesk/core/state.hpp"

namespace vesk::core::testing {

using state::Connection;
using state::Id;

// A fixed, readable id: 0190a000-0000-7000-8000-<n as 12 hex digits>.
inline Id id_of(std::uint64_t n) {
  return *types::Uuid::parse(fmt::format("0190a000-0000-7000-8000-{:012x}", n));
}

// A database in a temporary directory with workspace kWs (root kRoot) attached; `c` is the
// connection, held for the test's life (statements run in autocommit mode).
class StoreTest : public ::testing::Test {
 protected:
  static inline const Id kWs = id_of(0xAAAA);
  static inline const Id kRoot = id_of(0xF000);

  StoreTest() : db_(open(dir_)), guard_(db_.lock()), c(guard_.conn()) {
    auto r = meta::insert_workspace(c, {kWs, "Team", kRoot, 0});
    EXPECT_TRUE(r) << r.error().message();
  }

  static StateDb open(const TempDir& dir) {
    auto db = StateDb::open(dir / "state.sqlite3");
    if (!db) std::abort();
    return std::move(*db);
  }

  // A row as the service knows it.
  void server_row(const Id& id, const std::optional<Id>& parent, const std::string& name,
                  types::EntryKind kind = types::EntryKind::File,
                  std::optional<std::int64_t> version = 1,
                  std::optional<std::string> sha256 = std::nullopt, const Id& ws = kWs) {
    auto r = meta::upsert_server(c, entry(id, parent, name, kind, version, std::move(sha256), ws));
    ASSERT_TRUE(r) << r.error().message();
  }

  static types::Entry entry(const Id& id, const std::optional<Id>& parent, const std::string& name,
                            types::EntryKind kind = types::EntryKind::File,
                            std::optional<std::int64_t> version = 1,
                            std::optional<std::string> sha256 = std::nullopt, const Id& ws = kWs) {
    types::Entry e;
    e.id = id;
    e.workspace_id = ws;
    e.parent_id = parent;
    e.name = name;
    e.kind = kind;
    if (version) {
      types::VersionInfo v;
      v.id = id_of(0x100000 + static_cast<std::uint64_t>(*version));
      v.number = *version;
      v.sha256 = std::move(sha256);
      if (v.sha256) v.size = 10;
      e.version = v;
    }
    return e;
  }

  // Records a pending journal operation.
  JournalEntry op(JournalOp kind, const Id& entry_id, std::optional<Id> parent = std::nullopt,
                  std::optional<std::string> name = std::nullopt,
                  std::optional<Id> new_parent = std::nullopt) {
    NewOp n;
    n.workspace_id = kWs;
    n.entry_id = entry_id;
    n.parent_id = parent;
    n.name = std::move(name);
    n.new_parent_id = new_parent;
    auto r = journal::insert(c, kind, n);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(JournalEntry{});
  }

  void set_state(const Id& op_id, JournalState s) {
    auto r = c.execute("update journal set state = ?2 where id = ?1", op_id, journal::word(s));
    ASSERT_TRUE(r) << r.error().message();
  }

  meta::EntryMeta row(const Id& id) {
    auto e = meta::get(c, id);
    EXPECT_TRUE(e && *e) << (e ? "no row" : e.error().message());
    return e && *e ? **e : meta::EntryMeta{};
  }

  std::int64_t value(const std::string& sql, const Id& id) {
    auto v = c.query_value<std::int64_t>(sql, id);
    EXPECT_TRUE(v) << v.error().message();
    return v.value_or(-1);
  }

  TempDir dir_;
  StateDb db_;
  StateDb::Guard guard_;
  Connection& c;
};

}  // namespace vesk::core::testing
