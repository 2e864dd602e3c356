// A save of a file that another device deleted, or of a new file whose folder another device
// deleted: the service refuses it, and the contents go up again as a new file, in the same
// folder or, when that folder is gone too, at the workspace's root. After a pull both sides
// hold the same tree and no change is left failed. When this device deletes the file or its
// folder itself, the refused save is let go.

#include <gtest/gtest.h>

#include "engine/sync_fixture.hpp"
#include "vesk/core/journal.hpp"

namespace vesk::core::testing {
namespace {

using Tree = std::map<std::string, std::string>;

class DeletedElsewhere : public SyncFixture {
 protected:
  // X/f.txt, landed.
  void SetUp() override {
    SyncFixture::SetUp();
    open();
    x = folder(root, "X").entry_id;
    f = save_new(x, "f.txt", "one").entry_id;
    ASSERT_TRUE(sync().empty());
    outcomes.clear();
  }

  void pull() {
    auto applied = drive(engine->apply_changes(ws));
    ASSERT_TRUE(applied) << applied.error().message();
  }

  // Syncs and pulls; then the service holds `want`, the engine shows the same, and nothing
  // failed.
  void expect_converged(const Tree& want) {
    ASSERT_TRUE(sync().empty());
    pull();
    EXPECT_EQ(service_tree(), want);
    EXPECT_EQ(local_tree(), want);
    auto failed = engine->failed();
    ASSERT_TRUE(failed) << failed.error().message();
    EXPECT_TRUE(failed->empty()) << failed->front().last_error.value_or("");
    auto active = engine->pending();
    ASSERT_TRUE(active) << active.error().message();
    EXPECT_TRUE(active->empty());
  }

  Id x, f;
};

TEST_F(DeletedElsewhere, AnEditOfAFileDeletedElsewhereGoesUpAsANewFileInItsFolder) {
  fake->delete_entry(fake->child(fake->child(root, "X")->id, "f.txt")->id);
  save_over(f, "edited");
  expect_converged({{"X", "dir"}, {"X/f.txt", sha256_of("edited")}});
  // The old entry is deleted here as it is at the service.
  auto old = engine->entry(f);
  ASSERT_TRUE(old && *old);
  EXPECT_TRUE((*old)->deleted);
}

TEST_F(DeletedElsewhere, LaterChangesOfTheFileFollowTheNewOne) {
  fake->delete_entry(fake->child(fake->child(root, "X")->id, "f.txt")->id);
  save_over(f, "edited");
  move(f, std::nullopt, "g.txt");
  save_over(f, "again");
  expect_converged({{"X", "dir"}, {"X/g.txt", sha256_of("again")}});
}

// With the folder gone too, the edit goes to the workspace's root, whether or not this device
// pulled the folder's delete before the save went up.
TEST_F(DeletedElsewhere, WithItsFolderGoneTooTheEditGoesToTheWorkspaceRoot) {
  fake->delete_entry(fake->child(root, "X")->id);
  save_over(f, "edited");
  expect_converged({{"f.txt", sha256_of("edited")}});
}

TEST_F(DeletedElsewhere, WithItsFolderGoneAndPulledTheEditGoesToTheWorkspaceRoot) {
  fake->delete_entry(fake->child(root, "X")->id);
  save_over(f, "edited");
  pull();
  expect_converged({{"f.txt", sha256_of("edited")}});
}

TEST_F(DeletedElsewhere, ANewFileInAFolderDeletedElsewhereGoesToTheWorkspaceRoot) {
  fake->delete_entry(fake->child(root, "X")->id);
  save_new(x, "n.txt", "new");
  expect_converged({{"n.txt", sha256_of("new")}});
}

TEST_F(DeletedElsewhere, AnEditThisDeviceDeletesTooIsLetGo) {
  fake->delete_entry(fake->child(fake->child(root, "X")->id, "f.txt")->id);
  save_over(f, "edited");
  remove(x);
  ASSERT_TRUE(sync().empty());
  EXPECT_TRUE(service_tree().empty());
  auto failed = engine->failed();
  ASSERT_TRUE(failed) << failed.error().message();
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ(failed->front().op, JournalOp::Write);
}

}  // namespace
}  // namespace vesk::core::testing
