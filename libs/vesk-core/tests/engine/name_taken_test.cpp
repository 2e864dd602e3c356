// A new file whose name another device took at the service first: the service refuses the
// creation. The entry that took the name shows here at once, without waiting for a pull, so
// that the system can lay it out beside the local file; and a delete of the refused file,
// queued behind its creation, lets it go without leaving anything failed.

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/sync_fixture.hpp"
#include "vesk/core/journal.hpp"

namespace vesk::core::testing {
namespace {

class NameTakenElsewhere : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    open();
    theirs = fake->add_file(root, "new.txt", "theirs").id;
  }

  std::vector<JournalEntry> failed() {
    auto f = engine->failed();
    EXPECT_TRUE(f) << f.error().message();
    return f.value_or(std::vector<JournalEntry>{});
  }

  Id theirs;  // the service's new.txt, which this device has not pulled
};

TEST_F(NameTakenElsewhere, TheEntryThatTookTheNameShowsOnceTheCreationIsRefused) {
  auto anchor = engine->local_anchor();
  ASSERT_TRUE(anchor) << anchor.error().message();
  save_new(root, "new.txt", "mine");
  ASSERT_TRUE(sync().empty());

  auto refused = failed();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused.front().op, JournalOp::CreateFile);
  EXPECT_EQ(refused.front().result_code, types::ErrorCode::NameTaken);
  // No pull ran: the refusal itself brought the entry into the local change feed.
  auto changes = engine->local_changes(ws, *anchor);
  ASSERT_TRUE(changes) << changes.error().message();
  auto shown = std::find_if(changes->entries.begin(), changes->entries.end(),
                            [&](const auto& e) { return e.id == theirs; });
  ASSERT_NE(shown, changes->entries.end());
  EXPECT_EQ(shown->name, "new.txt");
  EXPECT_FALSE(shown->deleted);
  EXPECT_EQ(shown->parent_id, root);
}

TEST_F(NameTakenElsewhere, ADeleteQueuedBehindARefusedCreationLeavesNothingFailed) {
  auto mine = save_new(root, "new.txt", "mine");
  remove(mine.entry_id);
  ASSERT_TRUE(sync().empty());

  EXPECT_TRUE(failed().empty()) << failed().front().last_error.value_or("");
  auto active = engine->pending();
  ASSERT_TRUE(active) << active.error().message();
  EXPECT_TRUE(active->empty());
  auto gone = engine->entry(mine.entry_id);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_FALSE(*gone);
  const std::map<std::string, std::string> want{{"new.txt", sha256_of("theirs")}};
  EXPECT_EQ(service_tree(), want);
  EXPECT_EQ(local_tree(), want);
}

// Dismissed, the refused creation keeps the user's bytes beside the entry that took the name,
// under the first free numbered name: the folder never lists two items under one name.
TEST_F(NameTakenElsewhere, ADismissedCreationKeepsTheBytesUnderTheFirstFreeName) {
  fake->add_file(root, "NEW 2.txt", "taken too");
  auto mine = save_new(root, "new.txt", "mine");
  ASSERT_TRUE(sync().empty());
  auto pulled = drive(engine->apply_changes(ws));
  ASSERT_TRUE(pulled) << pulled.error().message();
  auto refused = failed();
  ASSERT_EQ(refused.size(), 1u);

  VESK_ASSERT_OK(engine->dismiss(refused.front().id));
  const std::map<std::string, std::string> want{{"new.txt", sha256_of("theirs")},
                                                {"NEW 2.txt", sha256_of("taken too")},
                                                {"new 3.txt", sha256_of("mine")}};
  EXPECT_EQ(local_tree(), want);
  auto kept = engine->entry(mine.entry_id);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->name, "new 3.txt");
  EXPECT_TRUE((*kept)->local_only);
  EXPECT_TRUE(failed().empty());
}

}  // namespace
}  // namespace vesk::core::testing
