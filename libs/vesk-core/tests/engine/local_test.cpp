// Local changes recorded by the engine: saves (names, targets, the base a write derives from,
// contents saved again before or after a pass claimed the upload, files an agent session's
// safe save revives), folders, moves, deletes and the housekeeping of journal entries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/local_fixture.hpp"

namespace vesk::core::testing {
namespace {

using engine::check_name;

TEST(CheckName, RefusesWhatNoFolderCanHoldAndAcceptsTheRest) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", false},
      {".", false},
      {"..", false},
      {std::string(256, 'a'), false},
      {"a/b", false},
      {"a\tb", false},
      {"line\nbreak", false},
      {std::string("nul\0x", 5), false},
      {"del\x7f", false},
      {"next\xc2\x85line", false},  // U+0085
      {"\xc2\x9f", false},          // U+009F
      {"\xff\xfe", false},          // not UTF-8
      {std::string(255, 'a'), true},
      {"...", true},
      {".hidden", true},
      {" leading and trailing ", true},
      {"caf\xc3\xa9 \xe5\x90\x8d\xe5\x89\x8d", true},  // café 名前
      {"no\xc2\xa0"
       "break",
       true},  // U+00A0 is no control character
      {"a\\b:c*?", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_name(c.name);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      ASSERT_TRUE(r.error().is<CoreError::Invalid>());
      EXPECT_TRUE(r.error().get<CoreError::Invalid>()->text.starts_with("invalid name \""))
          << r.error().message();
    }
  }
  EXPECT_EQ(check_name("a/b").error().message(), "invalid: invalid name \"a/b\"");
}

using LocalTest = LocalFixture;

TEST_F(LocalTest, NewFileIsALocalOnlyEntryWithAPendingCreateAndItsBodyCached) {
  for (const std::string bytes : {"hello", ""}) {
    SCOPED_TRACE(bytes.size());
    const std::string name = fmt::format("new-{}.txt", bytes.size());
    auto change = save(new_file(kDocs, name), bytes);
    VESK_ASSERT_OK(change);

    auto e = entry(change->entry_id);
    EXPECT_TRUE(e.local_only);
    EXPECT_EQ(e.parent_id, kDocs);
    EXPECT_EQ(e.name, name);
    EXPECT_EQ(e.local_journal_id, change->journal_id);
    EXPECT_EQ(e.local_sha256, sha256_of(bytes));
    EXPECT_EQ(e.local_size, static_cast<std::int64_t>(bytes.size()));

    auto j = op(change->journal_id);
    EXPECT_EQ(j.op, JournalOp::CreateFile);
    EXPECT_EQ(j.state, JournalState::Pending);
    EXPECT_EQ(j.entry_id, change->entry_id);
    EXPECT_EQ(j.parent_id, kDocs);
    EXPECT_EQ(j.name, name);
    EXPECT_EQ(j.content_sha256, sha256_of(bytes));
    EXPECT_EQ(j.size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_FALSE(j.base_version);
    EXPECT_FALSE(j.base_journal_id);

    auto present = db().read(
        [&](Connection& c) { return engine->inner()->cache.present(c, sha256_of(bytes)); });
    VESK_ASSERT_OK(present);
    ASSERT_TRUE(*present);
    EXPECT_EQ(std::filesystem::file_size(**present), bytes.size());
  }
  EXPECT_TRUE(std::filesystem::is_empty(engine->inner()->cache.root() / "tmp"));
}

// A save trims the cache to its limit once its body is recorded, both when its staging found
// the cache lock free and when it had to wait for it; what a journal entry still needs stays.
TEST_F(LocalTest, ASaveTrimsTheCacheOnceItsBodyIsRecorded) {
  engine.reset();
  EngineConfig config(dir / "data", kOfflineApi);
  config.cache_max_bytes = 8;
  engine.emplace(open_engine(std::move(config)).value());
  auto cached = [&](const std::string& bytes) {
    return count(fmt::format("select count(*) from cache_objects where sha256 = '{}'",
                             sha256_of(bytes)));
  };
  for (const bool lock_held : {false, true}) {
    SCOPED_TRACE(lock_held);
    // A body nothing needs any more: its creation landed, and its entry shows no local bytes.
    const std::string old_bytes = lock_held ? "old1" : "old0";
    auto old = save(new_file(kDocs, old_bytes + ".txt"), old_bytes);
    VESK_ASSERT_OK(old);
    set_state(old->journal_id, JournalState::Done);
    exec(fmt::format("update entries set local_sha256 = null where local_sha256 = '{}'",
                     sha256_of(old_bytes)));
    ASSERT_EQ(cached(old_bytes), 1);

    const std::string new_bytes = lock_held ? "new-1" : "new-0";
    std::optional<cache::ContentCache::Guard> held;
    if (lock_held) held = engine->inner()->cache.lock();
    auto saving = runtime::Runtime::global().spawn(
        engine->save_local(source(new_bytes), new_file(kDocs, new_bytes + ".txt")));
    if (held) {
      ASSERT_TRUE(eventually([&] { return engine->inner()->cache.lock_waiters() == 1; }));
      held.reset();
    }
    auto saved = saving.get();
    VESK_ASSERT_OK(saved);
    EXPECT_EQ(cached(old_bytes), 0);
    EXPECT_EQ(cached(new_bytes), 1);
  }
  EXPECT_TRUE(std::filesystem::is_empty(engine->inner()->cache.root() / "tmp"));
}

TEST_F(LocalTest, RefusedSavesChangeNoRow) {
  exec(fmt::format(
      "insert into entries (id, workspace_id, parent_id, name, kind, deleted, version_number, "
      "updated_at) values ('{}', '{}', '{}', 'Gone', 'dir', 1, 1, 1), "
      "('{}', '{}', '{}', 'gone.txt', 'file', 1, 1, 1)",
      local_id_of(0x60), kWs, kDocs, local_id_of(0x61), kWs, kDocs));
  const Id unknown = local_id_of(0x404);
  struct Case {
    SaveTarget target;
    CoreError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {new_file(kDocs, "a/b"), CoreError::Kind::Invalid, "invalid: invalid name \"a/b\""},
      {new_file(kFile, "x"), CoreError::Kind::Invalid, "invalid: a.txt is not a folder"},
      {new_file(local_id_of(0x60), "x"), CoreError::Kind::Invalid, "invalid: Gone is deleted"},
      {new_file(unknown, "x"), CoreError::Kind::NotFound,
       fmt::format("not found: entry {}", unknown)},
      {existing(kDocs), CoreError::Kind::Invalid, "invalid: Docs is a folder"},
      {existing(local_id_of(0x61)), CoreError::Kind::Invalid, "invalid: gone.txt is deleted"},
      {existing(unknown, 4), CoreError::Kind::NotFound,
       fmt::format("not found: entry {}", unknown)},
      {existing(kListed), CoreError::Kind::Invalid,
       "invalid: listed.txt was never hydrated on this device: pass SaveBase::Version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = save(c.target, "body");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(count("select count(*) from journal"), 0);
  EXPECT_EQ(count("select count(*) from cache_objects"), 0);
  EXPECT_EQ(count("select count(*) from entries where local_journal_id is not null"), 0);
}

// Which base a new "write" carries, and when a pending upload takes the contents instead.
TEST_F(LocalTest, BaseOfANewWrite) {
  enum class Active { None, PendingWrite, UploadingWrite, CommittingWrite, PendingMove };
  struct Case {
    const char* what;
    Active active;
    std::optional<std::int64_t> version;  // SaveBase::Version, else Hydrated
    bool rewrites;                        // the active entry takes the contents
    std::optional<std::int64_t> base_version;
    bool waits_for_active;  // base_journal_id is the active entry
  };
  const std::vector<Case> cases = {
      {"hydrated, nothing in flight", Active::None, std::nullopt, false, 3, false},
      {"explicit version, nothing in flight", Active::None, 9, false, 9, false},
      {"hydrated over a pending write", Active::PendingWrite, std::nullopt, true, 5, false},
      {"explicit version over a pending write", Active::PendingWrite, 7, false, 7, false},
      {"hydrated over an uploading write", Active::UploadingWrite, std::nullopt, false, 5, true},
      {"hydrated over a committing write", Active::CommittingWrite, std::nullopt, false, 5, true},
      {"explicit version over an uploading write", Active::UploadingWrite, 8, false, 8, false},
      {"hydrated over a pending move", Active::PendingMove, std::nullopt, false, 4, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Id file = local_id_of(0x7000 + static_cast<std::uint64_t>(++n));
    row(file, kWs, kDocs, fmt::format("f{}.txt", n), types::EntryKind::File, 4, 3);
    std::optional<JournalEntry> active;
    if (c.active != Active::None) {
      auto j = db().tx([&](Connection& conn) {
        const bool move = c.active == Active::PendingMove;
        return journal::insert(
            conn, move ? JournalOp::Move : JournalOp::Write,
            NewOp{.workspace_id = kWs,
                  .entry_id = file,
                  .new_name = move ? std::optional<std::string>("m") : std::nullopt,
                  .base_version = move ? 4 : 5,
                  .content_sha256 = move ? std::nullopt : std::optional(sha256_of("old")),
                  .size = move ? std::nullopt : std::optional<std::int64_t>(3)});
      });
      VESK_ASSERT_OK(j);
      active = *j;
      if (c.active == Active::UploadingWrite) set_state(j->id, JournalState::Uploading);
      if (c.active == Active::CommittingWrite) set_state(j->id, JournalState::Committing);
    }

    auto change = save(existing(file, c.version), "new contents");
    VESK_ASSERT_OK(change);
    EXPECT_EQ(change->entry_id, file);
    EXPECT_EQ(entry(file).local_journal_id, change->journal_id);
    EXPECT_EQ(entry(file).local_sha256, sha256_of("new contents"));
    auto j = op(change->journal_id);
    EXPECT_EQ(j.content_sha256, sha256_of("new contents"));
    EXPECT_EQ(j.size, 12);
    EXPECT_EQ(j.base_version, c.base_version);
    EXPECT_EQ(j.state, JournalState::Pending);
    if (c.rewrites) {
      EXPECT_EQ(change->journal_id, active->id);
      EXPECT_NE(j.idempotency_key, active->idempotency_key);
      EXPECT_FALSE(j.base_journal_id);
    } else {
      EXPECT_EQ(j.op, JournalOp::Write);
      if (active) {
        EXPECT_NE(change->journal_id, active->id);
        // The entry in flight is left as it was.
        EXPECT_EQ(op(active->id).content_sha256, active->content_sha256);
        EXPECT_EQ(op(active->id).idempotency_key, active->idempotency_key);
      }
      EXPECT_EQ(j.base_journal_id,
                c.waits_for_active ? std::optional<Id>(active->id) : std::nullopt);
    }
  }
}

// A caller that saves against a version older than the entry's, or against the entry's with a
// change of this device in flight, only missed its own changes landing (it was stopped between
// a save and its record of the answer): the contents go on from those changes. A version
// another device made since is a real conflict, kept for the service to decide.
TEST_F(LocalTest, AVersionThatMissedOnlyThisDevicesOwnChangesIsNotStale) {
  enum class Active { None, PendingWrite, UploadingWrite };
  struct Case {
    const char* what;
    std::vector<std::pair<std::int64_t, std::int64_t>> own;  // done changes: base → result
    std::int64_t version;                                    // the entry's
    Active active;                                           // based on the entry's version
    std::int64_t saved_against;
    bool rewrites;
    std::optional<std::int64_t> base_version;
    bool waits_for_active;
  };
  const std::vector<Case> cases = {
      {"one own write since", {{4, 5}}, 5, Active::None, 4, false, 5, false},
      {"two own changes since", {{3, 4}, {4, 5}}, 5, Active::None, 3, false, 5, false},
      {"another device's version since", {{4, 5}}, 6, Active::None, 4, false, 4, false},
      {"a gap in the own changes", {{3, 4}}, 5, Active::None, 3, false, 3, false},
      {"the entry's version, own write pending", {}, 4, Active::PendingWrite, 4, true, 4, false},
      {"the entry's version, own write uploading",
       {},
       4,
       Active::UploadingWrite,
       4,
       false,
       4,
       true},
      {"an older version, own write pending", {{3, 4}}, 4, Active::PendingWrite, 3, true, 4, false},
      {"the entry's version, nothing in flight", {}, 4, Active::None, 4, false, 4, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Id file = local_id_of(0x7100 + static_cast<std::uint64_t>(++n));
    row(file, kWs, kDocs, fmt::format("own{}.txt", n), types::EntryKind::File, c.version,
        c.version);
    const auto journaled = [&](std::int64_t base) {
      auto j = db().tx([&](Connection& conn) {
        return journal::insert(conn, JournalOp::Write,
                               NewOp{.workspace_id = kWs,
                                     .entry_id = file,
                                     .base_version = base,
                                     .content_sha256 = sha256_of("earlier"),
                                     .size = 7});
      });
      EXPECT_TRUE(j) << j.error().message();
      return *j;
    };
    for (const auto& [base, result] : c.own) {
      const auto done = journaled(base);
      auto r = db().read([&](Connection& conn) {
        return conn.run(
            "update journal set state = 'done', result_version_number = ?2 where id = ?1", done.id,
            result);
      });
      VESK_ASSERT_OK(r);
    }
    std::optional<JournalEntry> active;
    if (c.active != Active::None) active = journaled(c.version);
    if (c.active == Active::UploadingWrite) set_state(active->id, JournalState::Uploading);

    auto change = save(existing(file, c.saved_against), "latest");
    VESK_ASSERT_OK(change);
    auto j = op(change->journal_id);
    EXPECT_EQ(j.content_sha256, sha256_of("latest"));
    EXPECT_EQ(j.base_version, c.base_version);
    EXPECT_EQ(change->journal_id == (active ? active->id : Id{}), c.rewrites);
    EXPECT_EQ(j.base_journal_id, c.waits_for_active ? std::optional<Id>(active->id) : std::nullopt);
  }
}

// Saving twice before a pass claims the upload leaves one entry with the second contents;
// once the upload is claimed, the next save waits behind it instead of touching it.
TEST_F(LocalTest, SavingAgainRewritesOnlyAnUnclaimedUpload) {
  auto first = save(new_file(kDocs, "draft.txt"), "one");
  VESK_ASSERT_OK(first);
  const auto key = op(first->journal_id).idempotency_key;

  auto second = save(existing(first->entry_id), "two!");
  VESK_ASSERT_OK(second);
  EXPECT_EQ(*second, *first);
  auto rewritten = op(first->journal_id);
  EXPECT_EQ(rewritten.op, JournalOp::CreateFile);
  EXPECT_EQ(rewritten.content_sha256, sha256_of("two!"));
  EXPECT_EQ(rewritten.size, 4);
  EXPECT_NE(rewritten.idempotency_key, key);
  EXPECT_EQ(count("select count(*) from journal"), 1);

  // A pass claims the create.
  auto claimed = db().tx([&](Connection& c) {
    return journal::transition(c, rewritten, JournalState::Pending, JournalState::Uploading);
  });
  ASSERT_TRUE(claimed && *claimed);

  auto third = save(existing(first->entry_id), "three");
  VESK_ASSERT_OK(third);
  EXPECT_NE(third->journal_id, first->journal_id);
  auto uploading = op(first->journal_id);
  EXPECT_EQ(uploading.state, JournalState::Uploading);
  EXPECT_EQ(uploading.content_sha256, sha256_of("two!"));
  EXPECT_EQ(uploading.idempotency_key, rewritten.idempotency_key);
  auto write = op(third->journal_id);
  EXPECT_EQ(write.op, JournalOp::Write);
  EXPECT_EQ(write.base_journal_id, first->journal_id);
  EXPECT_FALSE(write.base_version);
  EXPECT_EQ(entry(first->entry_id).local_journal_id, third->journal_id);
  // Both bodies stay cached: the upload in flight still needs the second one.
  EXPECT_EQ(count("select count(*) from cache_objects"), 3);
}

// Revived files: an agent session's editor deletes the file and writes a new one of the same
// name; the session sees one file written again, not a delete and a second file.
TEST_F(LocalTest, SafeSaveRevivesTheDeletedFileOnlyForAnAgentSession) {
  struct Case {
    const char* what;
    bool session;
    bool delete_in_flight;  // else the deletion was recorded by the session itself
    bool revived;
  };
  const std::vector<Case> cases = {
      {"session, delete pending", true, true, true},
      {"session, deletion recorded in the session", true, false, true},
      {"no session", false, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reopen(c.session ? std::optional(local_id_of(0x5E55)) : std::nullopt);
    const Id file = local_id_of(0x8000 + static_cast<std::uint64_t>(++n));
    const std::string name = fmt::format("report-{}.txt", n);
    row(file, kWs, kDocs, name, types::EntryKind::File, 6, 6);
    std::optional<Id> deletion;
    if (c.delete_in_flight) {
      auto d = engine->delete_entry(file);
      VESK_ASSERT_OK(d);
      deletion = d->journal_id;
    } else {
      exec(fmt::format("update entries set deleted = 1, session_change_id = '{}' where id = '{}'",
                       local_id_of(0xC0C0), file));
    }

    auto change = save(new_file(kDocs, name), "saved again");
    VESK_ASSERT_OK(change);
    auto j = op(change->journal_id);
    if (c.revived) {
      EXPECT_EQ(change->entry_id, file);
      EXPECT_FALSE(entry(file).deleted);
      EXPECT_EQ(entry(file).name, name);
      EXPECT_EQ(j.op, JournalOp::Write);
      EXPECT_EQ(j.base_version, 6);
      EXPECT_EQ(j.base_journal_id, deletion);
      EXPECT_FALSE(j.parent_id);
      if (deletion) {
        EXPECT_EQ(op(*deletion).state, JournalState::Pending);
      }
    } else {
      EXPECT_NE(change->entry_id, file);
      EXPECT_TRUE(entry(change->entry_id).local_only);
      EXPECT_EQ(j.op, JournalOp::CreateFile);
      EXPECT_TRUE(entry(file).deleted);
      EXPECT_FALSE(entry(file).local_journal_id);
    }
  }
}

TEST_F(LocalTest, CreateFolderMoveAndDeleteShowAtOnce) {
  auto folder = engine->create_folder(kWs, kDocs, "Photos");
  VESK_ASSERT_OK(folder);
  auto f = entry(folder->entry_id);
  EXPECT_TRUE(f.local_only);
  EXPECT_EQ(f.kind, types::EntryKind::Dir);
  EXPECT_EQ(f.parent_id, kDocs);
  auto create = op(folder->journal_id);
  EXPECT_EQ(create.op, JournalOp::CreateFolder);
  EXPECT_EQ(create.parent_id, kDocs);
  EXPECT_EQ(create.name, "Photos");

  // Only a new name: the parent stays, the journal names no new parent.
  auto renamed = engine->move_entry(kFile, std::nullopt, std::string("b.txt"));
  VESK_ASSERT_OK(renamed);
  EXPECT_EQ(entry(kFile).name, "b.txt");
  EXPECT_EQ(entry(kFile).parent_id, kDocs);
  auto rename = op(renamed->journal_id);
  EXPECT_EQ(rename.op, JournalOp::Move);
  EXPECT_FALSE(rename.new_parent_id);
  EXPECT_EQ(rename.new_name, "b.txt");
  EXPECT_EQ(rename.base_version, 3);
  EXPECT_FALSE(rename.base_journal_id);

  // Only a new parent, into the folder not yet created at the service: the move waits for
  // the earlier rename of the same entry.
  auto moved = engine->move_entry(kFile, folder->entry_id, std::nullopt);
  VESK_ASSERT_OK(moved);
  EXPECT_EQ(entry(kFile).name, "b.txt");
  EXPECT_EQ(entry(kFile).parent_id, folder->entry_id);
  auto move = op(moved->journal_id);
  EXPECT_EQ(move.new_parent_id, folder->entry_id);
  EXPECT_FALSE(move.new_name);
  EXPECT_EQ(move.base_version, 3);
  EXPECT_EQ(move.base_journal_id, renamed->journal_id);

  // Deleting the folder that only exists here waits for its create, with no version.
  auto deleted = engine->delete_entry(folder->entry_id);
  VESK_ASSERT_OK(deleted);
  EXPECT_TRUE(entry(folder->entry_id).deleted);
  EXPECT_FALSE(entry(kFile).deleted);  // what lies below is left as it is
  auto del = op(deleted->journal_id);
  EXPECT_EQ(del.op, JournalOp::Delete);
  EXPECT_FALSE(del.base_version);
  EXPECT_EQ(del.base_journal_id, folder->journal_id);

  // A modify with a new name and contents: the move is journalled before the write.
  auto rename_again = engine->move_entry(kListed, std::nullopt, std::string("c.txt"));
  VESK_ASSERT_OK(rename_again);
  auto write = save(existing(kListed, 2), "contents");
  VESK_ASSERT_OK(write);
  EXPECT_LT(op(rename_again->journal_id).ord, op(write->journal_id).ord);
}

TEST_F(LocalTest, RefusedStructuralChangesChangeNoRow) {
  row(local_id_of(0x90), kWs, kDocs, "unversioned", types::EntryKind::File, std::nullopt);
  exec(fmt::format(
      "insert into entries (id, workspace_id, parent_id, name, kind, deleted, version_number, "
      "updated_at) values ('{}', '{}', '{}', 'gone', 'file', 1, 1, 1)",
      local_id_of(0x91), kWs, kDocs));
  const Id unknown = local_id_of(0x404);
  const auto before = db().read([](Connection& c) {
    return c.query_all("select id, parent_id, name, deleted from entries order by id",
                       [](const state::Row& r) -> Result<std::string> {
                         return fmt::format("{} {} {} {}", *r.get<std::string>(0),
                                            r.get<std::optional<std::string>>(1)->value_or("-"),
                                            *r.get<std::string>(2), *r.get<bool>(3));
                       });
  });
  VESK_ASSERT_OK(before);

  struct Case {
    const char* what;
    std::function<Result<LocalChange>()> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"folder name", [&] { return engine->create_folder(kWs, kDocs, ".."); },
       "invalid: invalid name \"..\""},
      {"folder under a file", [&] { return engine->create_folder(kWs, kFile, "x"); },
       "invalid: a.txt is not a folder"},
      {"new name", [&] { return engine->move_entry(kFile, std::nullopt, std::string("")); },
       "invalid: invalid name \"\""},
      {"move into a file", [&] { return engine->move_entry(kListed, kFile, std::nullopt); },
       "invalid: a.txt is not a folder"},
      {"move of an unknown id", [&] { return engine->move_entry(unknown, kDocs, std::nullopt); },
       fmt::format("not found: entry {}", unknown)},
      {"move without a version",
       [&] { return engine->move_entry(local_id_of(0x90), std::nullopt, std::string("v")); },
       "invalid: unversioned has no known version yet"},
      {"delete without a version", [&] { return engine->delete_entry(local_id_of(0x90)); },
       "invalid: unversioned has no known version yet"},
      {"delete of a deleted entry", [&] { return engine->delete_entry(local_id_of(0x91)); },
       "invalid: gone is deleted"},
      // Nothing moves into itself, below itself or out of its workspace, and a workspace's
      // root stays where it is.
      {"folder into itself", [&] { return engine->move_entry(kSub, kSub, std::nullopt); },
       "invalid: Sub can't be moved into itself"},
      {"folder into its child", [&] { return engine->move_entry(kDocs, kSub, std::nullopt); },
       "invalid: Docs can't be moved into a folder below itself"},
      {"folder into its grandchild",
       [&] { return engine->move_entry(kDocs, kDeep, std::string("D")); },
       "invalid: Docs can't be moved into a folder below itself"},
      {"into another workspace", [&] { return engine->move_entry(kFile, kOther, std::nullopt); },
       "invalid: a.txt can't be moved into another workspace"},
      {"rename of a root",
       [&] { return engine->move_entry(kRoot, std::nullopt, std::string("r")); },
       "invalid: a workspace's root folder can't be moved"},
      {"delete of a root", [&] { return engine->delete_entry(kRoot2); },
       "invalid: a workspace's root folder can't be deleted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.change();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(count("select count(*) from journal"), 0);
  const auto after = db().read([](Connection& c) {
    return c.query_all("select id, parent_id, name, deleted from entries order by id",
                       [](const state::Row& r) -> Result<std::string> {
                         return fmt::format("{} {} {} {}", *r.get<std::string>(0),
                                            r.get<std::optional<std::string>>(1)->value_or("-"),
                                            *r.get<std::string>(2), *r.get<bool>(3));
                       });
  });
  EXPECT_EQ(*after, *before);

  // A move within the folder's own subtree the other way round is fine.
  VESK_EXPECT_OK(engine->move_entry(kDeep, kDocs, std::nullopt));
}

TEST_F(LocalTest, PinsAcknowledgementsAndDismissals) {
  VESK_ASSERT_OK(engine->pin(kFile));
  EXPECT_TRUE(entry(kFile).pinned);
  VESK_ASSERT_OK(engine->unpin(kFile));
  EXPECT_FALSE(entry(kFile).pinned);
  const Id unknown = local_id_of(0x404);
  EXPECT_EQ(engine->pin(unknown).error().message(), fmt::format("not found: entry {}", unknown));

  auto created = save(new_file(kDocs, "x.txt"), "x");
  auto written = save(existing(kFile), "y");
  auto moved = engine->move_entry(kListed, std::nullopt, std::string("z"));
  VESK_ASSERT_OK(created);
  VESK_ASSERT_OK(written);
  VESK_ASSERT_OK(moved);

  // Only a branched entry is a conflict notice, and only once.
  EXPECT_EQ(engine->acknowledge_conflict(moved->journal_id).error().message(),
            fmt::format("not found: no open conflict notice for journal op {}", moved->journal_id));
  set_state(moved->journal_id, JournalState::Branched);
  VESK_EXPECT_OK(engine->acknowledge_conflict(moved->journal_id));
  EXPECT_EQ(engine->acknowledge_conflict(moved->journal_id).error().message(),
            fmt::format("not found: no open conflict notice for journal op {}", moved->journal_id));

  // Only a failed entry can be dismissed.
  EXPECT_EQ(engine->dismiss(created->journal_id).error().message(),
            "invalid: only failed ops can be dismissed");
  EXPECT_EQ(engine->dismiss(moved->journal_id).error().message(),
            "invalid: only failed ops can be dismissed");
  EXPECT_EQ(engine->dismiss(unknown).error().message(),
            fmt::format("not found: journal op {}", unknown));
  // Dismissed, a failed change is no longer listed; the bytes the user saved stay what the
  // entry shows, a new file's included (taking them away would have the system replace or
  // delete the user's file).
  set_state(created->journal_id, JournalState::Failed);
  set_state(written->journal_id, JournalState::Failed);
  const meta::EntryMeta made = entry(created->entry_id);
  const meta::EntryMeta edited = entry(kFile);
  VESK_ASSERT_OK(engine->dismiss(created->journal_id));
  VESK_ASSERT_OK(engine->dismiss(written->journal_id));
  EXPECT_FALSE(*engine->journal_entry(created->journal_id));
  EXPECT_FALSE(*engine->journal_entry(written->journal_id));
  EXPECT_TRUE(engine->failed()->empty());
  for (const auto& [before, what] : {std::pair{made, "new"}, {edited, "written"}}) {
    SCOPED_TRACE(what);
    auto after = entry(before.id);
    EXPECT_EQ(after.local_only, before.local_only);
    EXPECT_FALSE(after.deleted);
    EXPECT_EQ(after.local_journal_id, std::nullopt) << "names no journal entry that is gone";
    ASSERT_TRUE(before.local_sha256);
    EXPECT_EQ(after.local_sha256, before.local_sha256);
    EXPECT_EQ(after.local_size, before.local_size);
  }
  EXPECT_TRUE(entry(created->entry_id).local_only);
}

// Dismissed, a failed change whose unsynced bytes are gone from the cache keeps nothing that
// claims them: a new file goes with its failed changes, an edited file shows the service's
// contents again.
TEST_F(LocalTest, ADismissedChangeWhoseBytesAreGoneKeepsNothingOfThem) {
  auto created = save(new_file(kDocs, "lost.txt"), "lost");
  auto written = save(existing(kFile), "lost edit");
  VESK_ASSERT_OK(created);
  VESK_ASSERT_OK(written);
  for (const auto* change : {&*created, &*written}) {
    set_state(change->journal_id, JournalState::Failed);
    auto body = engine->inner()->cache.object_path(*entry(change->entry_id).local_sha256);
    VESK_ASSERT_OK(body);
    ASSERT_TRUE(std::filesystem::remove(*body));
  }

  VESK_ASSERT_OK(engine->dismiss(created->journal_id));
  VESK_ASSERT_OK(engine->dismiss(written->journal_id));
  auto gone = engine->entry(created->entry_id);
  VESK_ASSERT_OK(gone);
  EXPECT_FALSE(*gone) << "a new file of which nothing is left stays listed";
  const meta::EntryMeta edited = entry(kFile);
  EXPECT_EQ(edited.local_sha256, std::nullopt);
  EXPECT_EQ(edited.local_size, std::nullopt);
  EXPECT_EQ(edited.local_journal_id, std::nullopt);
  EXPECT_EQ(edited.version_number, 3);
  EXPECT_EQ(count("select count(*) from journal"), 0);
}

// A new file or folder whose creation the service refused (its name taken there) is deleted
// here at once, with its failed changes: nothing goes to the service. A folder that holds
// something, or an entry with a change still queued, is not.
TEST_F(LocalTest, DeletingWhatTheServiceRefusedToCreateForgetsIt) {
  auto file = save(new_file(kDocs, "taken.txt"), "mine");
  VESK_ASSERT_OK(file);
  auto folder = engine->create_folder(kWs, kDocs, "Taken");
  VESK_ASSERT_OK(folder);
  auto full = engine->create_folder(kWs, kDocs, "Full");
  VESK_ASSERT_OK(full);
  auto inside = save(new_file(full->entry_id, "in.txt"), "in");
  VESK_ASSERT_OK(inside);
  for (const auto& refused : {*file, *folder, *full})
    set_state(refused.journal_id, JournalState::Failed);
  auto queued = save(new_file(kDocs, "queued.txt"), "q");
  VESK_ASSERT_OK(queued);

  for (const auto& refused : {*file, *folder}) {
    auto deleted = engine->delete_entry(refused.entry_id);
    VESK_ASSERT_OK(deleted);
    EXPECT_EQ(deleted->journal_id, refused.journal_id);
    EXPECT_FALSE(*engine->entry(refused.entry_id));
    EXPECT_FALSE(*engine->journal_entry(refused.journal_id));
  }
  EXPECT_EQ(engine->delete_entry(full->entry_id).error().message(),
            "invalid: Full has no known version yet");
  auto deleted = engine->delete_entry(queued->entry_id);
  VESK_ASSERT_OK(deleted);
  EXPECT_EQ(op(deleted->journal_id).op, JournalOp::Delete);
  EXPECT_EQ(count("select count(*) from journal where state = 'failed'"), 1);
}

TEST_F(LocalTest, WakeJournalMakesEveryActiveEntryDue) {
  auto moved = engine->move_entry(kListed, std::nullopt, std::string("z"));
  VESK_ASSERT_OK(moved);
  exec("update journal set next_attempt_at = 99999999999999");
  VESK_ASSERT_OK(engine->wake_journal());
  EXPECT_EQ(op(moved->journal_id).next_attempt_at, 0);
}

}  // namespace
}  // namespace vesk::core::testing
