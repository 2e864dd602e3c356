// The sync loop against the fake service, on a manual clock: nothing sleeps on real time.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "engine/sync_fixture.hpp"
#include "vesk/core/sync.hpp"

namespace vesk::core::testing {
namespace {

using namespace std::chrono_literals;
using sync::SyncEvent;

// The manual clock, counting the sleeps: the loop sleeps once per wait with a deadline.
class CountingClock : public runtime::Clock {
 public:
  explicit CountingClock(std::shared_ptr<runtime::ManualClock> c) : clock(std::move(c)) {}
  TimePoint now() const override { return clock->now(); }
  std::int64_t now_ms() const override { return clock->now_ms(); }
  runtime::Task<bool> sleep_until(TimePoint deadline) override {
    ++sleeps;
    return clock->sleep_until(deadline);
  }
  std::shared_ptr<runtime::ManualClock> clock;
  std::atomic<int> sleeps{0};
};

// Every event of one receiver, collected by a task of its own.
struct Collected {
  std::mutex mu;
  std::vector<SyncEvent> events;

  static runtime::Task<void> run(std::shared_ptr<Collected> self, sync::Events::Receiver rx) {
    for (;;) {
      auto got = co_await rx.recv();
      if (!got || std::holds_alternative<runtime::Closed>(*got)) co_return;
      if (auto* e = std::get_if<SyncEvent>(&*got)) {
        std::lock_guard lock(self->mu);
        self->events.push_back(*e);
      }
    }
  }
  std::vector<SyncEvent> all() {
    std::lock_guard lock(mu);
    return events;
  }
  std::vector<SyncEvent::Kind> kinds() {
    std::vector<SyncEvent::Kind> out;
    for (auto& e : all()) out.push_back(e.kind());
    return out;
  }
};

class SyncLoopTest : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    EngineConfig config(dir / "acct", fake->base_url());
    config.retry.max_attempts = max_attempts;
    config.retry.draw = draw;
    config.stall_limit = stall_limit;
    auto e = open_engine(std::move(config), std::make_shared<CountingTokens>(), counting);
    ASSERT_TRUE(e) << e.error().message();
    engine.emplace(std::move(*e));
    auto info = runtime::Runtime::global().block_on(engine->attach_workspace(ws));
    ASSERT_TRUE(info) << info.error().message();
    root = info->root_entry_id;
  }
  void TearDown() override {
    if (handle) stop();
  }

  // Starts the loop with a subscriber in place before its first turn emits anything, and
  // waits until that turn is over. The wake-ups the engine kept from before the start are
  // taken first: the first turn does everything anyway, and none is left to cause another.
  void start() {
    auto& inner = *engine->inner();
    while (inner.journal_wake.try_take() || inner.attach_wake.try_take()) {
    }
    auto held = inner.pass_lock.lock_blocking();
    handle.emplace(engine->start_sync(sync::SyncConfig{}));
    runtime::Runtime::global().detach(Collected::run(events, handle->subscribe()));
    held.release();
    wait_idle(1);
    base = counting->sleeps - 1;
  }
  // Waits until the loop's turn has begun and waits for the journal-pass lock (held by the
  // test).
  void wait_for_the_pass_lock() {
    ASSERT_TRUE(eventually([&] { return engine->inner()->pass_lock.waiting() == 1; }));
  }
  // Waits until the loop has begun its `n`-th wait with a deadline and sleeps in it.
  void wait_idle(int n) {
    ASSERT_TRUE(eventually([&] { return sleeps() >= n && clock->sleepers() == 1; }))
        << "sleeps " << sleeps() << ", waiting for " << n;
  }
  void stop() {
    auto h = std::move(*handle);
    handle.reset();
    runtime::Runtime::global().block_on(std::move(h).stop());
  }
  // The waits with a deadline since the loop settled after its start, that one included.
  int sleeps() const { return counting->sleeps - base; }
  std::size_t pulls() { return fake->count("GET", fmt::format("/v1/workspaces/{}/changes", ws)); }

  std::chrono::seconds stall_limit = http::kStallLimit;
  std::uint32_t max_attempts = 1;  // a transient failure settles at once
  runtime::Draw draw = runtime::random_draw;
  std::shared_ptr<CountingClock> counting = std::make_shared<CountingClock>(clock);
  std::shared_ptr<Collected> events = std::make_shared<Collected>();
  std::optional<sync::SyncHandle> handle;
  int base = 0;
};

TEST_F(SyncLoopTest, AFreshLoopRunsOneTurnThenWaitsForThePeriodicPull) {
  start();
  const auto first = pulls();
  EXPECT_GE(first, 1u);
  EXPECT_TRUE(events->all().empty());  // online from unknown is not announced
  clock->advance(299s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sleeps(), 1);
  clock->advance(1s);
  wait_idle(2);
  EXPECT_EQ(pulls(), first + 1);
}

TEST_F(SyncLoopTest, SeveralRaisesDuringAPassCauseOneMoreTurn) {
  start();
  auto held = engine->inner()->pass_lock.lock_blocking();
  handle->sync_now();
  wait_for_the_pass_lock();
  for (int i = 0; i < 3; ++i) {
    engine->inner()->journal_wake.notify();
    handle->sync_now();
  }
  held.release();
  wait_idle(3);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sleeps(), 3);
  EXPECT_EQ(clock->sleepers(), 1u);
}

TEST_F(SyncLoopTest, ABranchedChangeIsFinishedThenConflictOnce) {
  auto file = fake->add_file(root, "a.txt", "one");
  start();  // the first pull brings the file at version 1
  fake->write_file(file.id, "theirs");
  auto moved = engine->move_entry(file.id, std::nullopt, std::string("mine.txt"));
  ASSERT_TRUE(moved) << moved.error().message();
  ASSERT_TRUE(eventually([&] {
    auto k = events->kinds();
    return std::count(k.begin(), k.end(), SyncEvent::Kind::Conflict) > 0;
  }));
  wait_idle(2);
  auto got = events->all();
  // The first pull's Changed for the file may come first.
  auto at = std::find_if(got.begin(), got.end(),
                         [](const SyncEvent& e) { return e.is<SyncEvent::Finished>(); });
  ASSERT_NE(at, got.end());
  EXPECT_EQ(at->get<SyncEvent::Finished>()->step.state, JournalState::Branched);
  ASSERT_NE(at + 1, got.end());
  ASSERT_TRUE(at[1].is<SyncEvent::Conflict>());
  EXPECT_EQ(at[1].get<SyncEvent::Conflict>()->notice.journal_id, moved->journal_id);

  handle->sync_now();  // another pass and pull: the notice is not announced again
  wait_idle(3);
  auto kinds = events->kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), SyncEvent::Kind::Conflict), 1);
}

TEST_F(SyncLoopTest, GoingBackOnlineMakesTheJournalDueThenAnnouncesOnlineBeforeTheFinish) {
  start();
  fake->fail_next(1, 503, {}, "/v1/entries");
  auto made = engine->create_folder(ws, root, "docs");
  ASSERT_TRUE(made) << made.error().message();
  // The only active entry was tried and failed: the loop goes offline with its error.
  ASSERT_TRUE(eventually([&] { return !events->all().empty(); }));
  wait_idle(2);
  auto got = events->all();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].is<SyncEvent::Offline>());
  EXPECT_FALSE(got[0].get<SyncEvent::Offline>()->reason.empty());

  clock->advance(2s);  // the entry's retry is due
  ASSERT_TRUE(eventually([&] { return events->all().size() >= 3; }));
  // The folder's landing moves the service's feed, so the watcher may add a Changed after.
  auto kinds = events->kinds();
  kinds.resize(3);
  EXPECT_EQ(kinds, (std::vector{SyncEvent::Kind::Offline, SyncEvent::Kind::Online,
                                SyncEvent::Kind::Finished}));
}

TEST_F(SyncLoopTest, TheFirstSubscriberAlsoHearsWhatTheLoopAnnouncedBeforeItSubscribed) {
  auto made = engine->create_folder(ws, root, "docs");
  ASSERT_TRUE(made) << made.error().message();
  handle.emplace(engine->start_sync(sync::SyncConfig{}));
  // The first turn lands the folder and waits again before anyone listens.
  ASSERT_TRUE(eventually([&] {
    return fake->count("POST", "/v1/entries") >= 1 && counting->sleeps >= 1 &&
           clock->sleepers() == 1;
  }));
  runtime::Runtime::global().detach(Collected::run(events, handle->subscribe()));
  ASSERT_TRUE(eventually([&] {
    auto k = events->kinds();
    return std::count(k.begin(), k.end(), SyncEvent::Kind::Finished) == 1;
  }));
}

TEST_F(SyncLoopTest, AFailedPassStillAnnouncesWhatItSettledThenHandlesTheError) {
  start();
  // The folder's call is refused twice (the token refreshed in between): the session is gone.
  fake->reject_next_token("/v1/entries");
  fake->reject_next_token("/v1/entries");
  auto r = runtime::Runtime::global().block_on(engine->save_local(
      source("bytes"), engine::SaveTarget{engine::SaveTarget::New{ws, root, "f.txt"}}));
  ASSERT_TRUE(r) << r.error().message();
  auto made = engine->create_folder(ws, root, "docs");
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(eventually([&] { return events->all().size() >= 2; }));
  std::this_thread::sleep_for(50ms);
  auto got = events->all();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0].is<SyncEvent::Finished>());
  EXPECT_EQ(got[0].get<SyncEvent::Finished>()->step.journal_id, r->journal_id);
  ASSERT_TRUE(got[1].is<SyncEvent::SignInRequired>());

  // Sync-now clears the wait for a sign-in: the next turn runs the journal and pulls.
  const auto before = pulls();
  handle->sync_now();
  ASSERT_TRUE(eventually([&] { return events->all().size() >= 3; }));
  wait_idle(sleeps());
  EXPECT_TRUE(events->all()[2].is<SyncEvent::Finished>());
  EXPECT_GT(pulls(), before);
}

TEST_F(SyncLoopTest, WhileASignInIsRequiredWakeUpsSendNothingUntilSyncNow) {
  start();
  fake->reject_next_token("/v1/entries");
  fake->reject_next_token("/v1/entries");
  auto first = engine->create_folder(ws, root, "first");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(eventually([&] { return !events->all().empty(); }));
  ASSERT_TRUE(events->all().back().is<SyncEvent::SignInRequired>());
  fake->clear_requests();

  // A local change wakes the journal, and a day passes (past every periodic pull): the loop
  // keeps waiting for a sign-in and neither replays the journal nor pulls.
  auto second = engine->create_folder(ws, root, "second");
  ASSERT_TRUE(second) << second.error().message();
  clock->advance(24h);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fake->requests().empty()) << fake->requests().front().path;
  auto waiting = engine->journal_entry(second->journal_id);
  ASSERT_TRUE(waiting && *waiting);
  EXPECT_EQ((*waiting)->attempts, 0);
  EXPECT_EQ(events->all().size(), 1u);

  handle->sync_now();
  ASSERT_TRUE(eventually([&] { return fake->child(root, "second").has_value(); }));
  ASSERT_TRUE(eventually([&] { return fake->child(root, "first").has_value(); }));
  EXPECT_TRUE(eventually([&] { return pulls() > 0; }));
}

TEST_F(SyncLoopTest, AnEntryWaitingBehindABackedOffOneDoesNotMakeTheTurnsSpin) {
  auto parent = engine->create_folder(ws, root, "a");
  ASSERT_TRUE(parent);
  auto child = engine->create_folder(ws, parent->entry_id, "b");  // waits for its parent
  ASSERT_TRUE(child);
  // The parent backs off for an hour; the child stays due (its retry time in the past).
  auto updated = engine->inner()->db.tx([&](state::Connection& c) -> Result<void> {
    return journal::defer(c, parent->journal_id, "down", clock->now_ms() + 3600000);
  });
  ASSERT_TRUE(updated) << updated.error().message();
  start();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sleeps(), 1);  // the loop waits although the child's time is past
  for (int s = 1; s <= 60; ++s) {
    clock->advance(1s);
    wait_idle(1 + s);
  }
  // One turn a second at most: a few milliseconds of work each, far under 1% of a core.
  EXPECT_LE(sleeps(), 61);
}

TEST_F(SyncLoopTest, StopReturnsOnlyAfterTheTurnInProgress) {
  start();
  auto held = engine->inner()->pass_lock.lock_blocking();
  handle->sync_now();
  wait_for_the_pass_lock();
  auto h = std::move(*handle);
  handle.reset();
  auto stopped = runtime::Runtime::global().spawn(std::move(h).stop());
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  const auto before = pulls();
  held.release();
  stopped.get();
  EXPECT_EQ(pulls(), before + 1);  // the turn went on to its pull
}

TEST_F(SyncLoopTest, AbandonGivesUpTheTurnInProgressAndTheNextLoopRunsItOn) {
  start();
  // The answer to the upload's start trickles in: the upload is under way for a long time.
  fake->slow_next_body("/v1/uploads", 200ms, 8);
  auto saved = runtime::Runtime::global().block_on(engine->save_local(
      source("contents"), engine::SaveTarget{engine::SaveTarget::New{ws, root, "f.txt"}}));
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(eventually([&] { return fake->count("POST", "/v1/uploads") == 1; }));

  auto h = std::move(*handle);
  handle.reset();
  runtime::Runtime::global().block_on(std::move(h).abandon());
  // Stopped without landing; the entry waits as claimed, not failed.
  EXPECT_FALSE(fake->child(root, "f.txt").has_value());
  auto entry = engine->journal_entry(saved->journal_id);
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->state, JournalState::Uploading);
  const auto kinds = events->kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), SyncEvent::Kind::Finished), 0);

  handle.emplace(engine->start_sync(sync::SyncConfig{}));
  EXPECT_TRUE(eventually([&] { return fake->child(root, "f.txt").has_value(); }));
}

class StalledServiceTest : public SyncLoopTest {
 protected:
  void SetUp() override {
    stall_limit = 1s;
    SyncLoopTest::SetUp();
  }
};

TEST_F(StalledServiceTest, AServiceThatStopsSendingIsReportedOffline) {
  start();
  fake->stall_next_body("/v1/entries");
  auto made = engine->create_folder(ws, root, "docs");
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : events->all()) {
      if (const auto* off = e.get<SyncEvent::Offline>()) {
        return off->reason.find("stalled") != std::string::npos;
      }
    }
    return false;
  })) << "no offline report";
  fake->release_stalls();
}

// Calls are tried again after a stall, as the engine does by default, each time after the
// longest delay, on the manual clock that only the test moves on.
class StalledCallTest : public SyncLoopTest {
 protected:
  void SetUp() override {
    stall_limit = 1s;
    max_attempts = 4;
    draw = [](std::uint64_t max) { return max; };
    SyncLoopTest::SetUp();
  }
  // The reason of the first offline report.
  std::optional<std::string> offline() {
    for (const auto& e : events->all()) {
      if (const auto* off = e.get<SyncEvent::Offline>()) return off->reason;
    }
    return std::nullopt;
  }
};

TEST_F(StalledCallTest, IsReportedOfflineAtItsFirstStallAndOnlineOnceItGoesThrough) {
  start();
  const auto before = fake->count("POST", "/v1/entries");
  fake->stall_next_body("/v1/entries", 4);
  auto made = engine->create_folder(ws, root, "docs");
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(eventually([&] { return offline().has_value(); }))
      << "not reported while the call waits to be tried again";
  EXPECT_NE(offline()->find("stalled"), std::string::npos) << *offline();
  EXPECT_NE(offline()->find("retrying"), std::string::npos) << *offline();
  EXPECT_EQ(fake->count("POST", "/v1/entries") - before, 1u);

  fake->clear_faults();
  fake->release_stalls();
  ASSERT_TRUE(eventually([&] {
    clock->advance(1s);
    return fake->child(root, "docs").has_value();
  }));
  EXPECT_TRUE(eventually([&] {
    const auto kinds = events->kinds();
    return std::find(kinds.begin(), kinds.end(), SyncEvent::Kind::Online) != kinds.end();
  }));
}

}  // namespace
}  // namespace vesk::core::testing
