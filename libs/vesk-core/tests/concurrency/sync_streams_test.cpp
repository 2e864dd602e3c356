// The event-stream watchers against the fake service on loopback, on a manual clock that
// records every sleep: what raises a pull, the reconnect delays and their resets, and how
// watchers end. Nothing sleeps on real time except to see a state reached.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "engine/sync_fixture.hpp"
#include "sync/streams.hpp"
#include "vesk/core/sync.hpp"

namespace vesk::core::testing {
namespace {

using namespace std::chrono_literals;
using Duration = runtime::Clock::Duration;

// The manual clock, recording the length of every sleep asked of it.
class RecordingClock : public runtime::Clock {
 public:
  explicit RecordingClock(std::shared_ptr<runtime::ManualClock> c) : clock(std::move(c)) {}
  TimePoint now() const override { return clock->now(); }
  std::int64_t now_ms() const override { return clock->now_ms(); }
  runtime::Task<bool> sleep_until(TimePoint deadline) override {
    {
      std::lock_guard lock(mu);
      slept.push_back(deadline - clock->now());
    }
    return clock->sleep_until(deadline);
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mu);
    return slept;
  }
  std::shared_ptr<runtime::ManualClock> clock;
  mutable std::mutex mu;
  std::vector<Duration> slept;
};

// Hands out one token and records whether each request forced a refresh.
class RefreshTokens : public api::TokenSource {
 public:
  runtime::Task<Result<api::AccessToken>> access_token(bool force) override {
    {
      std::lock_guard lock(mu);
      forced.push_back(force);
    }
    co_return api::AccessToken("token");
  }
  void clear() {
    std::lock_guard lock(mu);
    forced.clear();
  }
  std::vector<bool> asked() const {
    std::lock_guard lock(mu);
    return forced;
  }
  mutable std::mutex mu;
  std::vector<bool> forced;
};

// Whether the fake's streams of the workspace are all gone. The fake sees that a client has
// left only when it writes to the connection, so every look first writes a comment (which a
// live client ignores).
bool streams_gone(vesk::testing::FakeService& fake, const state::Id& id) {
  return eventually([&] {
    fake.send_stream_text(id, ":\n");
    return fake.open_streams(id) == 0;
  });
}

// A draw that makes the jitter factor exactly 1, so the delays can be compared exactly.
std::uint64_t middle_draw(std::uint64_t max) { return max / 2 + 1; }

class WatcherTest : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    fake->add_folder(root, "first");  // a cursor past 0
    EngineConfig config(dir / "acct", fake->base_url());
    config.retry.max_attempts = 1;
    auto e = open_engine(std::move(config), tokens, recording);
    ASSERT_TRUE(e) << e.error().message();
    engine.emplace(std::move(*e));
    auto info = drive(engine->attach_workspace(ws));
    ASSERT_TRUE(info) << info.error().message();
  }
  void TearDown() override {
    if (stop) {
      stop.reset();  // its sending end gone: the watcher ends
      join();
    }
  }

  void start_watcher() {
    tokens->clear();  // what attaching asked is not looked at
    stop.emplace(false);
    task = sync::TaskHandle::spawn(
        sync::watch_events(*engine, stop->subscribe(), wake, ws, config, middle_draw));
  }
  void join() {
    auto joined = runtime::Runtime::global().spawn(task.join());
    ASSERT_EQ(joined.wait_for(kPatience), std::future_status::ready) << "the watcher did not end";
  }
  // The watcher's next reconnect delay, once it sleeps on it.
  Duration next_sleep() {
    const std::size_t n = ++seen;
    EXPECT_TRUE(eventually([&] {
      return recording->sleeps().size() >= n && clock->sleepers() == 1;
    })) << "no sleep number "
        << n;
    auto all = recording->sleeps();
    return all.size() >= n ? all[n - 1] : Duration{};
  }
  // The delays of the next `n` reconnects, each waited out.
  std::vector<double> delays(int n) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
      auto d = next_sleep();
      EXPECT_TRUE(streams_gone(*fake, ws));  // so that only a new connection counts as streaming
      out.push_back(std::chrono::duration<double>(d).count());
      clock->advance(d);
    }
    return out;
  }
  bool streaming() { return fake->wait_for_streams(ws, 1, kPatience); }
  // Whether a pull was asked for.
  bool woken() {
    auto w = runtime::Runtime::global().spawn(wake->wait());
    return w.wait_for(kPatience) == std::future_status::ready && w.get();
  }
  std::string events_path() const { return fmt::format("/v1/workspaces/{}/events", ws); }
  std::size_t connections() { return fake->count("GET", events_path()); }
  // A line longer than the parser takes.
  static std::string overlong_line() { return std::string(sse::SseParser::kLineLimit + 1, 'x'); }

  std::shared_ptr<RecordingClock> recording = std::make_shared<RecordingClock>(clock);
  std::shared_ptr<RefreshTokens> tokens = std::make_shared<RefreshTokens>();
  sync::Signal wake = std::make_shared<runtime::WakeSignal>();
  sync::SyncConfig config;
  std::optional<runtime::Watch<bool>> stop;
  sync::TaskHandle task;
  std::size_t seen = 0;
};

TEST_F(WatcherTest, OnlyAMovedFeedOrALagAsksForAPull) {
  auto row = engine->workspace(ws);
  ASSERT_TRUE(row && *row);
  const std::int64_t cursor = (*row)->last_seq;
  ASSERT_GT(cursor, 0);
  struct Case {
    std::string event, data;
    bool pull;
  };
  const std::vector<Case> cases = {
      {"seq", fmt::format(R"({{"seq":{}}})", cursor), false},
      {"seq", fmt::format(R"({{"seq":{},"other":1}})", cursor), false},
      {"seq", fmt::format(R"({{"seq":{}}})", cursor + 1), true},
      {"seq", fmt::format(R"({{"seq":{}}})", cursor - 1), true},
      {"seq", "not json", true},
      {"seq", "{}", true},
      {"seq", fmt::format(R"({{"seq":"{}"}})", cursor), true},
      {"seq", fmt::format(R"({{"seq":{}.5}})", cursor), true},
      {"seq", R"({"seq":18446744073709551615})", true},
      {"seq", fmt::format("[{}]", cursor), true},
      {"lagged", "", true},
      {"lagged", fmt::format(R"({{"seq":{}}})", cursor), true},
      {"message", fmt::format(R"({{"seq":{}}})", cursor + 1), false},
      {"Seq", fmt::format(R"({{"seq":{}}})", cursor + 1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sync::wants_pull(*engine, ws, sse::SseEvent{c.event, c.data}), c.pull)
        << c.event << " " << c.data;
  }
  // A workspace that is not attached: any position counts as a move.
  EXPECT_TRUE(sync::wants_pull(*engine, root, sse::SseEvent{"seq", R"({"seq":0})"}));
  EXPECT_EQ(sync::event_seq(R"({"seq":-3})"), -3);
  EXPECT_EQ(sync::event_seq(R"({"seq":9223372036854775807})"),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(sync::event_seq(R"({"seq":9223372036854775808})"), std::nullopt);
}

TEST_F(WatcherTest, TheStreamRaisesAPullOnLagAndWhenTheFeedMoves) {
  start_watcher();
  ASSERT_TRUE(streaming());
  auto seen_request = fake->last_request(events_path());
  ASSERT_TRUE(seen_request);
  EXPECT_EQ(seen_request->header("Accept"), "text/event-stream");
  EXPECT_EQ(seen_request->header("Authorization"), "Bearer token");

  fake->send_lagged(ws);
  EXPECT_TRUE(woken());
  fake->add_folder(root, "moved");  // the stream announces the new position
  EXPECT_TRUE(woken());
  // Pieces of one event in separate writes, the name split in the middle.
  fake->send_stream_text(ws, "event: s");
  fake->send_stream_text(ws, "eq\r\ndata: {\"seq\":1000000}\r\n");
  fake->send_stream_text(ws, "\r\n");
  EXPECT_TRUE(woken());
  EXPECT_TRUE(recording->sleeps().empty());  // no reconnect
  EXPECT_EQ(connections(), 1u);
}

// What waits between the transport and the watcher stays small however many events come:
// doubt and the span of the positions carried.
TEST(EventQueueTest, AFloodIsHeldAsDoubtAndTheSpanOfItsPositions) {
  sync::EventQueue queue;
  std::vector<sse::SseEvent> flood;
  for (int i = 0; i < 100'000; ++i) {
    flood.push_back({"seq", fmt::format(R"({{"seq":{}}})", (i * 7919) % 100'000)});
  }
  flood.push_back({"message", R"({"seq":100000})"});
  EXPECT_TRUE(queue.add(flood));
  auto batch = queue.take();
  EXPECT_FALSE(batch.doubt);
  EXPECT_EQ(batch.lowest, 0);
  EXPECT_EQ(batch.highest, 99'999);
  EXPECT_TRUE(queue.take().empty());

  EXPECT_FALSE(queue.add({{"message", R"({"seq":1})"}}));  // nothing the loop needs
  EXPECT_TRUE(queue.add({{"seq", R"({"seq":1})"}, {"lagged", ""}, {"seq", "nope"}}));
  batch = queue.take();
  EXPECT_TRUE(batch.doubt);
  EXPECT_EQ(batch.lowest, 1);
  EXPECT_EQ(batch.highest, 1);
}

// A look at a connection's events with the cursor at 10: news asks every time, doubt only
// while the connection has asked for nothing yet.
TEST(EventQueueTest, NewsAlwaysAsksAndDoubtAsksOnceAConnection) {
  using Batch = sync::EventQueue::Batch;
  struct Case {
    const char* what;
    Batch batch;
    std::optional<std::int64_t> cursor;
    bool fresh_asks;    // on a connection that asked for nothing yet
    bool doubted_asks;  // on one that asked already
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 10, false, false},
      {"the cursor", {false, 10, 10}, 10, false, false},
      {"above", {false, 11, 11}, 10, true, true},
      {"below and above", {false, 3, 11}, 10, true, true},
      {"doubt and above", {true, 11, 11}, 10, true, true},
      {"below", {false, 9, 9}, 10, true, false},
      {"lag", {true, {}, {}}, 10, true, false},
      {"lag and the cursor", {true, 10, 10}, 10, true, false},
      {"no cursor", {false, 11, 11}, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    bool fresh = false;
    EXPECT_EQ(sync::asks_pull(c.batch, c.cursor, fresh), c.fresh_asks) << c.what;
    EXPECT_EQ(fresh, c.fresh_asks) << c.what;
    bool doubted = true;
    EXPECT_EQ(sync::asks_pull(c.batch, c.cursor, doubted), c.doubted_asks) << c.what;
    EXPECT_TRUE(doubted) << c.what;
  }
}

// A flood of lags, unreadable positions, stale positions and the cursor itself costs the
// one pull its first event asked for; a new connection may ask again, and news always does.
TEST_F(WatcherTest, AFloodOfDoubtAsksForOnePullAConnection) {
  auto row = engine->workspace(ws);
  ASSERT_TRUE(row && *row);
  const std::int64_t cursor = (*row)->last_seq;
  start_watcher();
  ASSERT_TRUE(streaming());
  fake->send_lagged(ws);
  EXPECT_TRUE(woken());
  for (int i = 0; i < 50; ++i) {
    fake->send_lagged(ws);
    fake->send_stream_text(ws, "event: seq\ndata: not a position\n\n");
    fake->send_stream_text(ws, fmt::format("event: seq\ndata: {{\"seq\":{}}}\n\n", cursor - 1));
    fake->send_stream_text(ws, fmt::format("event: seq\ndata: {{\"seq\":{}}}\n\n", cursor));
  }
  // Once the stream has ended, every event it carried has been looked at.
  fake->close_streams(ws);
  const auto wait = next_sleep();
  EXPECT_FALSE(wake->try_take());

  clock->advance(wait);
  ASSERT_TRUE(streaming());
  fake->send_lagged(ws);
  EXPECT_TRUE(woken());
  fake->add_folder(root, "news");
  EXPECT_TRUE(woken());
}

TEST_F(WatcherTest, AFloodOfEventsAsksForAPullAndTheStreamGoesOn) {
  start_watcher();
  ASSERT_TRUE(streaming());
  std::string flood;
  for (int i = 0; i < 200'000; ++i) flood += fmt::format("event: seq\ndata: {{\"seq\":{}}}\n\n", i);
  fake->send_stream_text(ws, flood);
  EXPECT_TRUE(woken());
  fake->add_folder(root, "after");
  EXPECT_TRUE(woken());
  EXPECT_EQ(connections(), 1u);
}

TEST_F(WatcherTest, A401IsAnsweredByOneForcedRefresh) {
  fake->reject_next_token(events_path());
  start_watcher();
  ASSERT_TRUE(streaming());
  EXPECT_EQ(tokens->asked(), (std::vector{false, true}));
  EXPECT_EQ(connections(), 2u);
  EXPECT_TRUE(recording->sleeps().empty());
}

TEST_F(WatcherTest, FailedConnectionsWaitDoublingDelaysUpToTheCap) {
  fake->fail_next(9, 404, R"({"status":"not_found","message":"gone"})", events_path());
  CapturedLog log;
  start_watcher();
  EXPECT_EQ(delays(9), (std::vector<double>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  ASSERT_TRUE(streaming());
  EXPECT_EQ(connections(), 10u);
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].level, log::Level::Debug);
  EXPECT_EQ(lines[0].target, sync::kLogTarget);
  EXPECT_EQ(lines[0].message, "event stream dropped");
  EXPECT_NE(lines[0].fields.find(fmt::format("workspace={}", ws)), std::string::npos);
  EXPECT_NE(lines[0].fields.find("gone"), std::string::npos);
}

TEST_F(WatcherTest, ACleanEndReconnectsAfterTheFirstDelayAndStartsTheDelaysAgain) {
  fake->fail_next(2, 404, {}, events_path());
  start_watcher();
  EXPECT_EQ(delays(2), (std::vector<double>{1, 2}));
  ASSERT_TRUE(streaming());
  for (int i = 0; i < 2; ++i) {  // ended at once, again and again: about a second each
    fake->close_streams(ws);
    EXPECT_EQ(delays(1), std::vector<double>{1});
    ASSERT_TRUE(streaming());
  }
  // The delays start again: a failure now waits the first delay, the next one twice that.
  fake->fail_next(2, 404, {}, events_path());
  fake->close_streams(ws);
  EXPECT_EQ(delays(3), (std::vector<double>{1, 1, 2}));
  ASSERT_TRUE(streaming());
}

TEST_F(WatcherTest, AnOverlongLineEndsTheStreamAndTheWatcherReconnectsWithItsBackoff) {
  CapturedLog log;
  start_watcher();
  ASSERT_TRUE(streaming());
  fake->send_stream_text(ws, overlong_line());
  EXPECT_EQ(delays(1), std::vector<double>{1});
  ASSERT_TRUE(streaming());
  fake->send_stream_text(ws, "data: " + overlong_line() + "\n\n");
  EXPECT_EQ(delays(1), std::vector<double>{2});  // a failure: the delay doubled
  ASSERT_TRUE(streaming());
  bool logged = false;
  for (const auto& l : log.lines()) {
    logged |=
        l.message == "event stream dropped" && l.fields.find("longer than") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(WatcherTest, AConnectionThatLivedLongStartsTheDelaysAgain) {
  fake->fail_next(3, 404, {}, events_path());
  start_watcher();
  EXPECT_EQ(delays(3), (std::vector<double>{1, 2, 4}));
  ASSERT_TRUE(streaming());
  clock->advance(90s);
  fake->send_stream_text(ws, overlong_line());  // the stream fails after 90 s of life
  fake->fail_next(1, 404, {}, events_path());
  EXPECT_EQ(delays(2), (std::vector<double>{1, 2}));
  ASSERT_TRUE(streaming());
}

TEST_F(WatcherTest, ARefusedSessionOrPlanWaitsTheLongestDelayAndStillDoubles) {
  // The session refused: 401 to the request and again with a refreshed token.
  fake->reject_next_token(events_path());
  fake->reject_next_token(events_path());
  fake->fail_next(1, 402, R"({"status":"entitlement","message":"read only"})", events_path());
  fake->fail_next(1, 404, {}, events_path());
  start_watcher();
  EXPECT_EQ(delays(3), (std::vector<double>{60, 60, 4}));
  ASSERT_TRUE(streaming());
  EXPECT_EQ(tokens->asked(), (std::vector{false, true, false, false, false}));
}

TEST_F(WatcherTest, StopWhileWaitingEndsTheWatcherWithoutConnectingAgain) {
  fake->fail_next(1, 404, {}, events_path());
  start_watcher();
  next_sleep();
  stop->send(true);
  join();
  clock->advance(120s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(connections(), 1u);
}

TEST_F(WatcherTest, StopWhileStreamingEndsTheWatcherAndDropsItsStream) {
  start_watcher();
  ASSERT_TRUE(streaming());
  stop->send(true);
  join();
  EXPECT_TRUE(streams_gone(*fake, ws));
  EXPECT_TRUE(recording->sleeps().empty());
}

TEST_F(WatcherTest, AnAbortedWatcherEndsAndDropsItsStream) {
  start_watcher();
  ASSERT_TRUE(streaming());
  task.abort();
  join();
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(streams_gone(*fake, ws));
}

// The loop keeps one watcher per attached workspace and ends them when it ends.
class LoopWatchersTest : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    add_other_workspace();
    open();
  }
  void TearDown() override {
    if (handle) runtime::Runtime::global().block_on(std::move(*handle).stop());
  }
  std::size_t pulls_of(const Id& id) {
    return fake->count("GET", fmt::format("/v1/workspaces/{}/changes", id));
  }
  std::size_t connections_of(const Id& id) {
    return fake->count("GET", fmt::format("/v1/workspaces/{}/events", id));
  }

  std::optional<sync::SyncHandle> handle;
};

TEST_F(LoopWatchersTest, OneWatcherPerWorkspacePullsWhenItsFeedMovesAndStopEndsThemAll) {
  handle.emplace(engine->start_sync(sync::SyncConfig{}));
  ASSERT_TRUE(fake->wait_for_streams(ws, 1, kPatience));

  // Another workspace attached: the next turn adds its watcher and leaves the first alone.
  auto attached = runtime::Runtime::global().block_on(engine->attach_workspace(other));
  ASSERT_TRUE(attached) << attached.error().message();
  handle->sync_now();
  ASSERT_TRUE(fake->wait_for_streams(other, 1, kPatience));
  handle->sync_now();
  ASSERT_TRUE(eventually([&] { return pulls_of(other) >= 2; }));
  EXPECT_EQ(fake->open_streams(ws), 1u);
  EXPECT_EQ(connections_of(ws), 1u);
  EXPECT_EQ(connections_of(other), 1u);

  // A change on the service reaches the cache through the watcher's pull request.
  fake->add_folder(other_root, "news");
  ASSERT_TRUE(eventually([&] {
    auto kids = engine->children(other_root);
    return kids && kids->size() == 1;
  }));

  runtime::Runtime::global().block_on(std::move(*handle).stop());
  handle.reset();
  EXPECT_TRUE(streams_gone(*fake, ws));
  EXPECT_TRUE(streams_gone(*fake, other));
}

TEST_F(LoopWatchersTest, AWorkspaceAttachedWhileTheLoopWaitsIsWatchedAtOnce) {
  handle.emplace(engine->start_sync(sync::SyncConfig{}));
  ASSERT_TRUE(fake->wait_for_streams(ws, 1, kPatience));
  auto attached = runtime::Runtime::global().block_on(engine->attach_workspace(other));
  ASSERT_TRUE(attached) << attached.error().message();
  // No sync-now and no time passing (the periodic pull is minutes away): attaching wakes the
  // loop, whose next turn starts the watcher.
  ASSERT_TRUE(fake->wait_for_streams(other, 1, kPatience));
  fake->add_folder(other_root, "news");
  EXPECT_TRUE(eventually([&] {
    auto kids = engine->children(other_root);
    return kids && kids->size() == 1;
  }));
}

TEST_F(LoopWatchersTest, AWatcherThatEndedIsReplacedAtTheNextTurn) {
  runtime::Watch<bool> stop(false);
  sync::Loop loop(*engine, sync::Events(256), std::make_shared<runtime::WakeSignal>(),
                  stop.subscribe(), sync::SyncConfig{});
  loop.ensure_streams();
  loop.ensure_streams();  // the same workspaces: nothing new
  ASSERT_EQ(loop.streams.size(), 1u);
  ASSERT_TRUE(fake->wait_for_streams(ws, 1, kPatience));
  auto first = loop.streams.at(ws);
  first.abort();
  auto joined = runtime::Runtime::global().spawn(first.join());
  ASSERT_EQ(joined.wait_for(kPatience), std::future_status::ready);
  ASSERT_TRUE(streams_gone(*fake, ws));

  loop.ensure_streams();
  ASSERT_EQ(loop.streams.size(), 1u);
  EXPECT_FALSE(loop.streams.at(ws).finished());
  EXPECT_TRUE(fake->wait_for_streams(ws, 1, kPatience));
  EXPECT_EQ(connections_of(ws), 2u);
  stop.send(true);  // the watcher ends by itself
  auto second = runtime::Runtime::global().spawn(loop.streams.at(ws).join());
  ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready);
}

}  // namespace
}  // namespace vesk::core::testing
