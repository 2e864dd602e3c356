// Moves and deletes the user asks for act on what the user was shown: a delete or move of a
// version another device has moved on from is kept as a branch, and the entry shows again as
// the main line has it (name, folder and all); a folder deleted while another device added to
// it or edited in it keeps what the user never saw, and loses only the rest.

#include <gtest/gtest.h>

#include <functional>

#include "engine/sync_fixture.hpp"

namespace vesk::core::testing {
namespace {

using Tree = std::map<std::string, std::string>;

class ShownVersion : public SyncFixture {
 protected:
  // X/f.txt at version 1, landed.
  void SetUp() override {
    SyncFixture::SetUp();
    open();
    x = folder(root, "X").entry_id;
    f = save_new(x, "f.txt", "one").entry_id;
    ASSERT_TRUE(sync().empty());
    outcomes.clear();
    server_x = fake->child(root, "X")->id;
    server_f = fake->child(server_x, "f.txt")->id;
  }

  void pull() {
    auto applied = drive(engine->apply_changes(ws));
    ASSERT_TRUE(applied) << applied.error().message();
  }

  meta::EntryMeta row(const Id& id) {
    auto e = engine->entry(id);
    EXPECT_TRUE(e && *e);
    return e && *e ? **e : meta::EntryMeta{};
  }

  std::vector<JournalState> states() {
    std::vector<JournalState> out;
    for (const auto& o : outcomes) out.push_back(o.state);
    return out;
  }

  Id x, f, server_x, server_f;
};

// The user acted on version 1 of X/f.txt; the core holds version 2 when the change is asked
// for. Who made version 2 decides: another device (the change is kept as a branch and the
// other device's bytes stay) or this one (the change lands).
TEST_F(ShownVersion, AChangeOfAVersionThatMovedOnElsewhereIsKeptAsABranch) {
  struct Case {
    std::string what;
    bool own_version_2;
    bool is_delete;
    JournalState want;
    Tree service;
  };
  const std::string two = sha256_of("two");
  const std::vector<Case> cases{
      {"delete over another's edit", false, true, JournalState::Branched,
       {{"X", "dir"}, {"X/f.txt", two}}},
      {"rename over another's edit", false, false, JournalState::Branched,
       {{"X", "dir"}, {"X/f.txt", two}}},
      {"delete over its own edit", true, true, JournalState::Done, {{"X", "dir"}}},
      {"rename over its own edit", true, false, JournalState::Done,
       {{"X", "dir"}, {"X/g.txt", two}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    if (c.own_version_2) {
      save_over(f, "two");
      ASSERT_TRUE(sync().empty());
      outcomes.clear();
    } else {
      fake->write_file(server_f, "two");
      pull();
    }
    ASSERT_EQ(row(f).version_number, 2);
    auto r = c.is_delete ? engine->delete_entry(f, 1) : engine->move_entry(f, std::nullopt,
                                                                           "g.txt", 1);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(sync().empty());
    EXPECT_EQ(states(), std::vector<JournalState>{c.want});
    EXPECT_EQ(service_tree(), c.service);
    EXPECT_EQ(local_tree(), c.service);
  }
}

// Without a version from the system the change goes on from the newest the core holds.
TEST_F(ShownVersion, WithoutAShownVersionADeleteIsOfTheNewest) {
  fake->write_file(server_f, "two");
  pull();
  remove(f);
  ASSERT_TRUE(sync().empty());
  EXPECT_EQ(states(), std::vector<JournalState>{JournalState::Done});
  EXPECT_EQ(service_tree(), (Tree{{"X", "dir"}}));
}

// Another device renamed and moved the file before this device's rename reached the service:
// this device's rename is kept as a branch, and the file shows the main line's name and folder
// again.
TEST_F(ShownVersion, ABranchedMoveShowsTheMainLinesNameAndFolderAgain) {
  fake->move_entry(server_f, root, "theirs.txt");
  move(f, x, "mine.txt");
  ASSERT_TRUE(sync().empty());
  EXPECT_EQ(states(), std::vector<JournalState>{JournalState::Branched});
  const Tree want{{"X", "dir"}, {"theirs.txt", sha256_of("one")}};
  EXPECT_EQ(service_tree(), want);
  EXPECT_EQ(local_tree(), want);
  EXPECT_EQ(row(f).parent_id, root);
}

// A branched delete shows the file again under the main line's name too.
TEST_F(ShownVersion, ABranchedDeleteShowsTheMainLinesName) {
  fake->move_entry(server_f, std::nullopt, "theirs.txt");
  remove(f);
  ASSERT_TRUE(sync().empty());
  EXPECT_EQ(states(), std::vector<JournalState>{JournalState::Branched});
  EXPECT_EQ(local_tree(), (Tree{{"X", "dir"}, {"X/theirs.txt", sha256_of("one")}}));
}

// This device deletes X, holding X/f.txt and X/Y/g.txt, before it has pulled what another
// device did meanwhile: the folder delete takes only what the user was shown, and whatever
// holds what arrived or changed since stays.
TEST_F(ShownVersion, AFolderDeleteKeepsWhatArrivedInItSince) {
  using Service = vesk::testing::FakeService;
  struct Case {
    std::string what;
    // What another device does, given the folder X and X/f.txt.
    std::function<void(Service&, const Id&, const Id&)> elsewhere;
    Tree after;
  };
  const std::string news = sha256_of("new");
  const std::vector<Case> cases{
      {"nothing", [](Service&, const Id&, const Id&) {}, {}},
      {"a file added to the folder",
       [](Service& s, const Id& x, const Id&) { s.add_file(x, "new.txt", "new"); },
       {{"X", "dir"}, {"X/new.txt", news}}},
      {"a file added to a folder below",
       [](Service& s, const Id& x, const Id&) { s.add_file(s.child(x, "Y")->id, "new.txt", "new"); },
       {{"X", "dir"}, {"X/Y", "dir"}, {"X/Y/new.txt", news}}},
      {"a folder added to the folder",
       [](Service& s, const Id& x, const Id&) { s.add_folder(x, "Z"); },
       {{"X", "dir"}, {"X/Z", "dir"}}},
      {"a shown file edited",
       [](Service& s, const Id&, const Id& f) { s.write_file(f, "new"); },
       {{"X", "dir"}, {"X/f.txt", news}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    save_new(folder(x, "Y").entry_id, "g.txt", "g");
    ASSERT_TRUE(sync().empty());
    outcomes.clear();
    c.elsewhere(*fake, server_x, server_f);
    remove(x);
    ASSERT_TRUE(sync().empty());
    pull();
    EXPECT_EQ(service_tree(), c.after);
    EXPECT_EQ(local_tree(), c.after);
    auto failed = engine->failed();
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->empty());
  }
}

// This device's own changes inside the folder are what the user saw: the folder goes whole.
TEST_F(ShownVersion, AFolderDeleteTakesThisDevicesOwnChangesInIt) {
  save_over(f, "mine");
  save_new(x, "new.txt", "new");
  remove(x);
  ASSERT_TRUE(sync().empty());
  pull();
  EXPECT_EQ(service_tree(), Tree{});
  EXPECT_EQ(local_tree(), Tree{});
}

}  // namespace
}  // namespace vesk::core::testing
