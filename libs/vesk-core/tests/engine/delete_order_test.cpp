// A folder's delete waits for earlier operations that name a folder inside it or change an
// entry at any depth inside it, and for a waiting move that may take an entry out of it: run first, it would remove their destination
// or their entry at the service and make them fail, and every later change of the entry would
// end as a branch or be lost.

#include <gtest/gtest.h>

#include "engine/sync_fixture.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/types/json.hpp"

namespace vesk::core::testing {
namespace {

using namespace std::chrono_literals;
using DeleteOrder = SyncFixture;

TEST_F(DeleteOrder, AFolderDeleteWaitsForAMoveIntoASubfolderThatIsBackingOff) {
  open();
  auto a = folder(root, "A");
  auto b = folder(a.entry_id, "B");
  auto f = save_new(root, "f.txt", "one");
  ASSERT_TRUE(sync().empty());

  // The file goes into A/B, but that move backs off for an hour; then the file comes back
  // out, is saved again, and A is deleted with B.
  auto into = move(f.entry_id, b.entry_id, std::nullopt);
  auto deferred = engine->inner()->db.tx([&](state::Connection& c) -> Result<void> {
    return journal::defer(c, into.journal_id, "down", clock->now_ms() + 3'600'000);
  });
  ASSERT_TRUE(deferred) << deferred.error().message();
  move(f.entry_id, root, std::nullopt);
  save_over(f.entry_id, "two");
  auto gone = remove(a.entry_id);

  // The delete waits behind the move, however often passes run meanwhile.
  for (int i = 0; i < 3; ++i) (void)pass();
  auto waiting = engine->journal_entry(gone.journal_id);
  ASSERT_TRUE(waiting && *waiting);
  EXPECT_EQ((*waiting)->state, JournalState::Pending);
  EXPECT_TRUE(fake->child(root, "A").has_value());

  clock->advance(3601s);
  ASSERT_TRUE(sync().empty());
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.state, JournalState::Done) << o.journal_id.to_string();
  }
  EXPECT_EQ(service_tree(), (std::map<std::string, std::string>{{"f.txt", sha256_of("two")}}));
  EXPECT_EQ(local_tree(), service_tree());
}

TEST_F(DeleteOrder, AFolderDeleteWaitsForAMoveOutOfItThatWaitsBehindAWrite) {
  open();
  auto a = folder(root, "A");
  auto b = folder(a.entry_id, "B");
  auto f = save_new(b.entry_id, "f.txt", "one");
  ASSERT_TRUE(sync().empty());

  // A new save of the file backs off for an hour; the file is moved out of A (that move
  // waits behind the save), then A is deleted. At the service the file is still in A/B.
  auto saved = save_over(f.entry_id, "two");
  auto deferred = engine->inner()->db.tx([&](state::Connection& c) -> Result<void> {
    return journal::defer(c, saved.journal_id, "down", clock->now_ms() + 3'600'000);
  });
  ASSERT_TRUE(deferred) << deferred.error().message();
  move(f.entry_id, root, std::nullopt);
  auto gone = remove(a.entry_id);

  for (int i = 0; i < 3; ++i) (void)pass();
  auto waiting = engine->journal_entry(gone.journal_id);
  ASSERT_TRUE(waiting && *waiting);
  EXPECT_EQ((*waiting)->state, JournalState::Pending);
  ASSERT_TRUE(fake->child(root, "A").has_value()) << "the delete took the file with it";

  clock->advance(3601s);
  ASSERT_TRUE(sync().empty());
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.state, JournalState::Done) << o.journal_id.to_string();
  }
  EXPECT_EQ(service_tree(), (std::map<std::string, std::string>{{"f.txt", sha256_of("two")}}));
  EXPECT_EQ(local_tree(), service_tree());
}

// Saves name no folder: the delete still waits for them, however deep the file lies.
TEST_F(DeleteOrder, AFolderDeleteWaitsForSavesOfFilesAtAnyDepthInsideIt) {
  open();
  auto x = folder(root, "X");
  auto y = folder(x.entry_id, "Y");
  auto f = save_new(x.entry_id, "f.txt", "one");
  auto g = save_new(y.entry_id, "g.txt", "one");
  ASSERT_TRUE(sync().empty());
  outcomes.clear();

  save_over(f.entry_id, "two");
  save_over(g.entry_id, "two");
  remove(x.entry_id);
  ASSERT_TRUE(sync().empty());
  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.state, JournalState::Done)
        << journal::word(o.op) << " " << types::json::to_word(o.status);
  }
  EXPECT_EQ(outcomes.back().op, JournalOp::Delete);
  auto failed = engine->failed();
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_TRUE(failed->empty());
  EXPECT_TRUE(service_tree().empty());
  EXPECT_EQ(local_tree(), service_tree());
}

}  // namespace
}  // namespace vesk::core::testing
