/*
 * Opens an engine over a temporary state directory and checks what opening leaves on disk and in
 * memory: the database, the cache folders, the directory mode, the limits and the plan gate. The
 * crash test first fills the database through a handle of its own, closes it, then plants cache
 * files and opens the engine last, because the recovery it checks happens during opening. It then
 * reads the result through the engine's queries and its inner state.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "engine/engine_support.hpp"
#include "engine/inner.hpp"
#include "store/store_support.hpp"
#include "vesk/core/cache.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/core/plan.hpp"

namespace vesk::core::testing {
namespace {

namespace fs = std::filesystem;

// An ofstream creates no folders, so the parents are made first. The default text is one byte
// long, the size under which AfterACrash registers its objects.
void write_file(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

unsigned mode_of(const fs::path& p) {
  // Zeroed, so that a failed stat returns mode 0 after the recorded failure.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type but keeps setuid, setgid and sticky, so a comparison with 0700
  // also fails on one of those.
  return st.st_mode & 07777;
}

TEST(EngineOpen, DefaultsAndOffline) {
  TempDir dir;
  EngineConfig config(dir / "acct", kOfflineApi);
  EXPECT_EQ(config.user_agent, "VeskCore/0.1.2");
  // 10 GiB, that is 10 * 1024 * 1024 * 1024.
  EXPECT_EQ(config.cache_max_bytes, 10737418240u);
  EXPECT_EQ(config.plan_hold, std::chrono::seconds(900));
  EXPECT_EQ(config.retry.max_attempts, 4u);
  EXPECT_EQ(config.transfer_slots, 4u);
  EXPECT_EQ(config.parallelism, 4u);
  EXPECT_FALSE(config.fault);
  EXPECT_FALSE(config.session);
  // The test keeps its own share, so that it can read the count after the engine has been opened.
  auto tokens = std::make_shared<CountingTokens>();
  auto engine = open_engine(std::move(config), tokens);
  VESK_ASSERT_OK(engine);
  // Nothing was sent: no request goes out without asking for a token first.
  EXPECT_EQ(tokens->asked, 0);
  EXPECT_TRUE(fs::exists(dir / "acct/state.sqlite3"));
  EXPECT_TRUE(fs::is_directory(dir / "acct/cache/objects"));
  EXPECT_EQ(mode_of(dir / "acct"), 0700u);
  const auto& inner = *engine->inner();
  EXPECT_EQ(inner.parallelism, 4u);
  EXPECT_EQ(inner.cache.max_bytes(), 10737418240u);
  EXPECT_FALSE(engine->has_fault());
  auto gate = inner.gate.lock();
  EXPECT_EQ(gate->state(), plan::PlanState::Active);
  EXPECT_FALSE(gate->refreshed_at);
}

TEST(EngineOpen, ZeroParallelismAndSlotsStillAdmitOne) {
  TempDir dir;
  EngineConfig config(dir / "acct", kOfflineApi);
  config.parallelism = 0;
  config.transfer_slots = 0;
  config.fault = FaultPoint::after_parts(2);
  auto engine = open_engine(std::move(config));
  VESK_ASSERT_OK(engine);
  EXPECT_EQ(engine->inner()->parallelism, 1u);
  // Getting a slot shows that the limit of 0 was raised, as parallelism was raised to 1.
  auto slot = runtime::Runtime::global().block_on(engine->inner()->transfers.slot());
  VESK_ASSERT_OK(slot);
  EXPECT_TRUE(*slot);
  EXPECT_TRUE(engine->has_fault());
}

TEST(EngineOpen, TightensAnOpenDirectory) {
  TempDir dir;
  fs::create_directory(dir / "acct");
  // Set explicitly, because the mode create_directory gives depends on the umask.
  ASSERT_EQ(::chmod((dir / "acct").c_str(), 0755), 0);
  auto engine = open_engine(EngineConfig(dir / "acct", kOfflineApi));
  VESK_ASSERT_OK(engine);
  EXPECT_EQ(mode_of(dir / "acct"), 0700u);
}

TEST(EngineOpen, AFailedStepLeavesNoEngine) {
  TempDir dir;
  write_file(dir / "file");
  auto not_a_dir = open_engine(EngineConfig(dir / "file", kOfflineApi));
  ASSERT_FALSE(not_a_dir);
  EXPECT_TRUE(not_a_dir.error().is<CoreError::Io>()) << not_a_dir.error().message();
  // Credentials never go to a plain-http host that is not loopback; the check comes last.
  auto plain = open_engine(EngineConfig(dir / "acct", "http://api.example"));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().is<CoreError::Invalid>()) << plain.error().message();
  // The refused opening is not rolled back: the database made by the earlier steps stays.
  EXPECT_TRUE(fs::exists(dir / "acct/state.sqlite3"));
}

// A state directory as a crashed process leaves it: staged files in tmp, an object file
// nobody registered, a registered object whose file is gone, operations in flight that wait
// for a later attempt, and both plan holds.
TEST(EngineOpen, AfterACrash) {
  TempDir dir;
  const fs::path acct = dir / "acct";
  // kept gets a row and a file, stray a file without a row, lost a row without a file. The first
  // two characters name the object's folder, as in objects/aa.
  const std::string kept(64, 'a'), stray(64, 'b'), lost(64, 'c');
  std::vector<Id> ops;
  {
    // The comma operator makes the directory before the path is passed to open. The handle lives
    // in this block, so it is closed before the engine opens the same database.
    auto db = StateDb::open((fs::create_directories(acct), acct / "state.sqlite3"));
    VESK_ASSERT_OK(db);
    auto r = db->tx([&](state::Connection& c) -> Result<void> {
      for (const auto& sha : {kept, lost}) {
        if (auto reg = cache::register_object(c, sha, 1); !reg) return reg;
      }
      const JournalState states[] = {JournalState::Pending, JournalState::Uploading,
                                     JournalState::Committing, JournalState::Failed};
      for (auto s : states) {
        // The entry ids run from 2 to 5, one for each operation; id 1 serves as workspace and
        // parent.
        auto op = journal::insert(c, JournalOp::CreateFolder,
                                  NewOp{.workspace_id = id_of(1),
                                        .entry_id = id_of(ops.size() + 2),
                                        .parent_id = id_of(1),
                                        .name = "d"});
        if (!op) return std::unexpected(op.error());
        ops.push_back(op->id);
        // 1 << 50 is far ahead of any present time in milliseconds, so an entry that keeps it is
        // clearly not due.
        if (auto u = c.run("update journal set state = ?2, next_attempt_at = ?3 where id = ?1",
                           op->id, journal::word(s), std::int64_t{1} << 50);
            !u) {
          return u;
        }
      }
      // The times 123 and 456 are there to be replaced: after opening both holds must show 0.
      if (auto s = plan::save(c, plan::HoldKind::Inactive, "ended", 123); !s) return s;
      return plan::save(c, plan::HoldKind::Quota, "", 456);
    });
    VESK_ASSERT_OK(r);
  }
  write_file(acct / "cache/objects/aa" / kept);
  write_file(acct / "cache/objects/bb" / stray);
  write_file(acct / "cache/tmp/0190a000-0000-7000-8000-000000000001");
  write_file(acct / "cache/tmp/0190a000-0000-7000-8000-000000000002");

  auto engine = open_engine(EngineConfig(acct, kOfflineApi));
  VESK_ASSERT_OK(engine);
  // is_empty throws for a missing path, so the tmp folder itself must survive the cleanup.
  EXPECT_TRUE(fs::is_empty(acct / "cache/tmp"));
  EXPECT_TRUE(fs::exists(acct / "cache/objects/aa" / kept));
  EXPECT_FALSE(fs::exists(acct / "cache/objects/bb" / stray));
  auto usage = engine->cache_usage();
  VESK_ASSERT_OK(usage);
  EXPECT_EQ(usage->object_count, 1u);  // the lost body's row is gone

  auto pending = engine->pending();
  VESK_ASSERT_OK(pending);
  // Pending, uploading and committing count as pending; the failed operation does not.
  ASSERT_EQ(pending->size(), 3u);
  for (const auto& op : *pending) EXPECT_EQ(op.next_attempt_at, 0) << journal::word(op.state);
  auto failed = engine->journal_entry(ops[3]);
  VESK_ASSERT_OK(failed);
  // The reset leaves a failed operation alone, so its time is still the one stored above.
  EXPECT_EQ((*failed)->next_attempt_at, std::int64_t{1} << 50);

  // Both holds are in force again with their messages, due for a probe at once.
  auto gate = engine->inner()->gate.lock();
  ASSERT_TRUE(gate->inactive && gate->quota);
  EXPECT_EQ(*gate->inactive, (plan::Hold{"ended", 0}));
  EXPECT_EQ(*gate->quota, (plan::Hold{"", 0}));
  EXPECT_EQ(gate->state(), plan::PlanState::ReadOnly);
  EXPECT_EQ(gate->retry_at(), 0);
  // A retry time of 0 has passed on any current clock, so the gate answers with a probe although
  // both holds stand.
  EXPECT_EQ(gate->gate(false, state::now_ms()), plan::GateVerdict::probe());
}

}  // namespace
}  // namespace vesk::core::testing
