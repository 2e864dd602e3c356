// The sync loop's pull of every attached workspace, run on its own against the fake service:
// the order of the workspaces, what is announced, and which failures end the pull.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/sync_fixture.hpp"
#include "vesk/core/sync.hpp"

namespace vesk::core::testing {
namespace {

using sync::SyncEvent;
using Kind = SyncEvent::Kind;

// Runs the loop's pull_all directly, so that one pull can be checked without the loop's own
// schedule. A test attaches workspaces, changes the fake service or arms its faults, builds a loop
// with make_loop and then compares what pull() returns with the requests the fake saw and the
// cursors the engine stored. Changes have to be made after attach to count as news for the pull.
// The loop borrows the engine and the sender, so the helpers drop it before they replace either.
class SyncPullTest : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    add_other_workspace();
    open_bare();
  }

  // A fresh engine that has attached nothing yet; a transient failure is not retried.
  void open_bare() {
    // The old loop was built over the current engine. It has to go before emplace replaces that
    // engine, which happens in every round of the table test.
    loop.reset();
    // The counter gives each engine its own state directory, so the same workspaces can be
    // attached again with no rows or cursors left from an earlier case.
    EngineConfig config(dir / fmt::format("acct{}", ++opened), fake->base_url());
    // With a second attempt, a fault armed for one request would be used up by the first try and
    // the pull would succeed.
    config.retry.max_attempts = 1;
    auto e = open_engine(std::move(config), std::make_shared<CountingTokens>(), clock);
    ASSERT_TRUE(e) << e.error().message();
    engine.emplace(std::move(*e));
  }
  void attach(const Id& id) {
    auto info = drive(engine->attach_workspace(id));
    ASSERT_TRUE(info) << info.error().message();
  }
  // A loop over the engine, with a receiver of its events, that last announced `plan`.
  void make_loop(plan::PlanState plan = plan::PlanState::Active) {
    loop.reset();
    rx.reset();
    sender.emplace(256);
    // Subscribed before any pull runs, because pull() starts reading only after pull_all has
    // returned.
    rx.emplace(sender->subscribe());
    loop.emplace(*engine, *sender, std::make_shared<runtime::WakeSignal>(), stop.subscribe(),
                 sync::SyncConfig{});
    // PlanChanged is sent only when the plan differs from this value. The fake's plan is Active,
    // so the default keeps the report silent and Inactive makes it show.
    loop->reported_plan = plan;
  }
  // One pull; the events it sent, in order.
  std::vector<SyncEvent> pull() {
    drive(loop->pull_all());
    // A marker after the pull's events tells where they end.
    const SyncEvent end = SyncEvent::SignInRequired{"end of pull"};
    // The sender stays alive, so without a last event of its own the reading below would wait
    // forever once the pull's events are used up.
    loop->emit(end);
    std::vector<SyncEvent> out;
    for (;;) {
      auto got = runtime::Runtime::global().block_on(rx->recv());
      if (!got) break;
      auto* e = std::get_if<SyncEvent>(&*got);
      if (e == nullptr) break;
      // The whole event is compared, text included, so a real SignInRequired from the pull is kept
      // in the list.
      if (*e == end) break;
      out.push_back(*e);
    }
    return out;
  }
  static std::vector<Kind> kinds(const std::vector<SyncEvent>& events) {
    std::vector<Kind> out;
    for (const auto& e : events) out.push_back(e.kind());
    return out;
  }
  std::string feed_path(const Id& id) { return fmt::format("/v1/workspaces/{}/changes", id); }
  std::size_t pulls_of(const Id& id) { return fake->count("GET", feed_path(id)); }
  // The highest change number the engine has stored for the workspace. A missing row records a
  // failure and gives -1, since a function that returns a value cannot use ASSERT.
  std::int64_t cursor(const Id& id) {
    auto row = engine->workspace(id);
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->last_seq : -1;
  }

  // Declared before the loop because members are destroyed in reverse order: the loop goes first,
  // then the receiver, the sender and this watch.
  runtime::Watch<bool> stop{false};
  std::optional<sync::Events> sender;
  std::optional<sync::Events::Receiver> rx;
  std::optional<sync::Loop> loop;
};

TEST_F(SyncPullTest, WithNoWorkspaceNothingIsAskedAndThePlanIsReported) {
  make_loop(plan::PlanState::Inactive);  // so that the report shows
  auto got = pull();
  ASSERT_EQ(kinds(got), std::vector{Kind::PlanChanged});
  EXPECT_EQ(got[0].get<SyncEvent::PlanChanged>()->plan.state, plan::PlanState::Active);
  EXPECT_EQ(fake->count("GET", "/v1/workspaces"), 0u);
  // A pull with nothing attached leaves connectivity undecided instead of claiming to be online.
  EXPECT_EQ(loop->online, sync::Connectivity::Unknown);
}

TEST_F(SyncPullTest, WorkspacesArePulledInAttachOrderAndOnlyChangesAreAnnounced) {
  attach(other);  // attached first although made second
  attach(ws);
  // Added after attaching, so all three lie past the stored cursor and make up the count of 3
  // below. The workspace `ws` gets none and so must stay unannounced.
  for (int i = 0; i < 3; ++i) fake->add_folder(other_root, fmt::format("d{}", i));
  // Drops the requests made by attaching, so the order check at the end sees the pull's alone.
  fake->clear_requests();
  make_loop(plan::PlanState::Inactive);
  // Online is announced only on the way back from Offline. A new loop starts as Unknown, from
  // which a successful pull sends no such event.
  loop->online = sync::Connectivity::Offline;
  auto got = pull();
  ASSERT_EQ(kinds(got), (std::vector{Kind::Online, Kind::Changed, Kind::PlanChanged}));
  const auto* changed = got[1].get<SyncEvent::Changed>();
  EXPECT_EQ(changed->workspace_id, other);
  EXPECT_EQ(changed->changes, 3u);
  EXPECT_EQ(changed->next_since, fake->last_seq(other));
  EXPECT_EQ(cursor(other), fake->last_seq(other));
  EXPECT_EQ(loop->online, sync::Connectivity::Online);

  std::vector<std::string> order;
  for (const auto& r : fake->requests()) {
    if (r.path.ends_with("/changes")) order.push_back(r.path);
  }
  // Equality also shows that each feed was asked exactly once, including the one without changes.
  EXPECT_EQ(order, (std::vector{feed_path(other), feed_path(ws)}));
}

TEST_F(SyncPullTest, AStaleCursorIsResyncedWithoutChanged) {
  fake->add_folder(root, "a");  // the cursor is past 0: a feed from 0 is never stale
  attach(ws);
  fake->add_folder(root, "b");
  // Forgets everything up to the newest change, so the cursor saved at attach points into a range
  // the feed can no longer replay.
  fake->forget_changes_through(ws, fake->last_seq(ws));
  make_loop();
  loop->online = sync::Connectivity::Offline;
  auto got = pull();
  // Resynced comes before Online here, whereas in an ordinary pull Online precedes Changed.
  ASSERT_EQ(kinds(got), (std::vector{Kind::Resynced, Kind::Online}));
  EXPECT_EQ(got[0].get<SyncEvent::Resynced>()->workspace_id, ws);
  EXPECT_EQ(cursor(ws), fake->last_seq(ws));
  // The feed no longer holds the creation of "b", so its presence shows that the resync read the
  // workspace's current state.
  EXPECT_EQ(local_tree(), (std::map<std::string, std::string>{{"a", "dir"}, {"b", "dir"}}));
}

TEST_F(SyncPullTest, AFailedResyncIsReportedWithItsOwnErrorAndThePullGoesOn) {
  fake->add_folder(root, "a");
  attach(ws);
  attach(other);
  fake->add_folder(root, "b");
  fake->forget_changes_through(ws, fake->last_seq(ws));
  fake->add_folder(other_root, "b");
  // The feed answers the stale cursor; the resync's first call is refused with 404.
  fake->fail_later(1, 1, 404, R"({"status":"not_found","message":"no such workspace"})",
                   fmt::format("/v1/workspaces/{}", ws));
  make_loop();
  CapturedLog log;
  auto got = pull();
  // There is no Resynced for the failed workspace and no Offline either: a 404 says nothing about
  // the connection.
  ASSERT_EQ(kinds(got), std::vector{Kind::Changed});
  EXPECT_EQ(got[0].get<SyncEvent::Changed>()->workspace_id, other);
  std::vector<CapturedLog::Line> warnings;
  for (auto& l : log.lines()) {
    if (l.level == log::Level::Warn && l.target == sync::kLogTarget) warnings.push_back(l);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "apply changes failed");
  // The text comes from the refused resync call, not from the feed's stale answer that led to it.
  EXPECT_NE(warnings[0].fields.find("no such workspace"), std::string::npos) << warnings[0].fields;
}

// The stop rule: which failures of the first workspace keep the second from being pulled.
TEST_F(SyncPullTest, TransientSessionAndPlanFailuresEndThePullOthersDoNot) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool refuse_token;  // the session is refused (401 twice) instead
    // Chosen so that the expected report is a change: Inactive makes the final Active report
    // visible, and Active makes the drop caused by a 402 visible.
    plan::PlanState plan_before;
    std::vector<Kind> kinds;
    bool second_pulled;
  };
  const std::string entitlement = R"({"status":"entitlement","message":"read only"})";
  const std::string not_found = R"({"status":"not_found","message":"gone"})";
  const std::vector<Case> cases = {
      {"503", 503, "", false, plan::PlanState::Inactive, {Kind::Offline}, false},
      {"500", 500, "", false, plan::PlanState::Inactive, {Kind::Offline}, false},
      {"429", 429, "", false, plan::PlanState::Inactive, {Kind::Offline}, false},
      {"408", 408, "", false, plan::PlanState::Inactive, {Kind::Offline}, false},
      {"refused session", 0, "", true, plan::PlanState::Inactive, {Kind::SignInRequired}, false},
      {"plan", 402, entitlement, false, plan::PlanState::Active, {Kind::PlanChanged}, false},
      // Reported as warnings; the second workspace is pulled and the plan reported last.
      {"404",
       404,
       not_found,
       false,
       plan::PlanState::Inactive,
       {Kind::Changed, Kind::PlanChanged},
       true},
      {"409", 409, "", false, plan::PlanState::Inactive, {Kind::Changed, Kind::PlanChanged}, true},
      {"undecodable page",
       200,
       R"({"changes":7})",
       false,
       plan::PlanState::Inactive,
       {Kind::Changed, Kind::PlanChanged},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_bare();
    attach(ws);
    attach(other);
    // Gives the second workspace one change to announce. The fake outlives the cases, so the
    // folder is named after the case to keep names distinct.
    fake->add_folder(other_root, c.name);
    fake->clear_requests();
    if (c.refuse_token) {
      // Two refusals are armed because a single one is followed by another try; only the second
      // makes the session count as refused.
      fake->reject_next_token(feed_path(ws));
      fake->reject_next_token(feed_path(ws));
    } else {
      // The fault covers the first workspace's feed only, so a missing pull of the second is the
      // loop's decision and not another failure.
      fake->fail_next(1, c.status, c.body, feed_path(ws));
    }
    make_loop(c.plan_before);
    CapturedLog log;
    auto got = pull();
    EXPECT_EQ(kinds(got), c.kinds);
    const auto lines = log.lines();
    // A failure that ends the pull is told by its event and not logged this way; one that is
    // passed over leaves exactly one warning. So 503 gives Offline and no line, while 404 gives
    // one line and no event of its own.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.message == "apply changes failed"; }),
              c.second_pulled ? 1 : 0);
    EXPECT_EQ(pulls_of(other) > 0, c.second_pulled);
    EXPECT_EQ(loop->signin_required, c.refuse_token);
    if (!got.empty() && got[0].is<SyncEvent::Offline>()) {
      EXPECT_FALSE(got[0].get<SyncEvent::Offline>()->reason.empty());
    }
    if (c.status == 402) {
      EXPECT_EQ(got[0].get<SyncEvent::PlanChanged>()->plan.state, plan::PlanState::Inactive);
    }
    // Keeps a fault that no request used from reaching the next case.
    fake->clear_faults();
  }
}

}  // namespace
}  // namespace vesk::core::testing
