// Starting, pausing and resuming the sync loop through the client, and the notices its events
// become, against the fake service.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "client_support.hpp"
#include "forward.hpp"

namespace vesk::ffi::test {
namespace {

using namespace std::chrono_literals;
using core::sync::SyncEvent;

// Records notices and lets the test wait for one.
class Listener : public SyncListener {
 public:
  void notice(SyncNotice n) override {
    std::lock_guard l(mu_);
    got_.push_back(std::move(n));
    cv_.notify_all();
  }
  std::optional<std::uint64_t> foreign_handle() override { return std::nullopt; }

  // Waits (generously: the machine may be loaded) until a notice satisfies `pred`.
  bool wait_for(const std::function<bool(const SyncNotice&)>& pred) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [&] { return std::ranges::any_of(got_, pred); });
  }
  std::vector<SyncNotice> got() const {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SyncNotice> got_;
};

// True once `cond` holds, polling; false after a generous limit.
bool eventually(const std::function<bool()>& cond) {
  for (auto limit = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < limit;) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

struct SyncControl : ClientFixture {
  SyncControl() {
    ws = fake->add_workspace("Docs");
    auto attached = run(client->attach(ws.id.to_string()));
    if (!attached) {
      ADD_FAILURE() << attached.error().message;
      std::abort();
    }
  }
  ~SyncControl() override { run(client->pause()); }

  // A change made on the service, and a turn asked for: a Changed notice follows.
  void change_on_service() {
    fake->add_file(ws.root_entry_id, fmt::format("remote-{}.txt", ++made), "x");
    client->sync_now();
  }
  std::function<bool(const SyncNotice&)> changed_here() const {
    return [id = ws.id.to_string()](const SyncNotice& n) {
      return n == SyncNotice{SyncNotice::Changed{id}};
    };
  }

  types::Workspace ws;
  int made = 0;
};

TEST_F(SyncControl, TheLoopsEventsReachTheListenerAsNotices) {
  auto listener = std::make_shared<Listener>();
  ASSERT_TRUE(client->start_sync(listener));
  EXPECT_FALSE(client->is_paused());

  change_on_service();
  EXPECT_TRUE(listener->wait_for(changed_here()));

  // A file recorded here is uploaded by the loop's journal pass.
  const auto body = dir / "body";
  std::ofstream(body) << "hello";
  auto created = run(client->create(ws.id.to_string(), ws.root_entry_id.to_string(), "a.txt", false,
                                    body.string()));
  ASSERT_TRUE(created) << created.error().message;
  const SyncNotice finished{SyncNotice::Finished{ws.id.to_string(), false, false, "a.txt"}};
  EXPECT_TRUE(listener->wait_for([&](const SyncNotice& n) { return n == finished; }));
  EXPECT_TRUE(fake->child(ws.root_entry_id, "a.txt"));
}

TEST_F(SyncControl, ASecondStartKeepsTheRunningListenerUntilPauseAndResume) {
  auto first = std::make_shared<Listener>();
  auto second = std::make_shared<Listener>();
  ASSERT_TRUE(client->start_sync(first));
  ASSERT_TRUE(client->start_sync(second));
  EXPECT_FALSE(client->is_paused());

  change_on_service();
  EXPECT_TRUE(first->wait_for(changed_here()));
  // Only the client's saved reference: no forwarding task calls the second listener.
  EXPECT_EQ(second.use_count(), 2);
  EXPECT_TRUE(second->got().empty());

  run(client->pause());
  EXPECT_TRUE(client->is_paused());
  // The loop has stopped, so its channel closed and the forwarding task let the first go.
  EXPECT_TRUE(eventually([&] { return first.use_count() == 1; }));

  ASSERT_TRUE(client->resume());
  EXPECT_FALSE(client->is_paused());
  change_on_service();
  EXPECT_TRUE(second->wait_for(changed_here()));
}

TEST_F(SyncControl, WhilePausedNothingStarts) {
  // Before any start: resume has no listener to start with.
  ASSERT_TRUE(client->resume());
  EXPECT_TRUE(client->is_paused());
  run(client->pause());
  client->sync_now();
  ASSERT_TRUE(client->retry_held_changes());
  EXPECT_TRUE(client->is_paused());

  // After a pause: a second pause returns at once, and the saved listener is kept.
  auto listener = std::make_shared<Listener>();
  ASSERT_TRUE(client->start_sync(listener));
  run(client->pause());
  run(client->pause());
  ASSERT_TRUE(client->retry_held_changes());
  EXPECT_TRUE(client->is_paused());
  EXPECT_TRUE(eventually([&] { return listener.use_count() == 2; }));
  auto status = client->status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->paused);
}

TEST_F(SyncControl, EventsBecomeNotices) {
  const auto file = fake->add_file(ws.root_entry_id, "notes.txt", "x");
  ASSERT_TRUE(run(client->pull(ws.id.to_string())));
  const auto unknown = *types::Uuid::parse("0b8f5e3a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  const std::string id = ws.id.to_string();
  auto finished = [](types::Uuid entry, core::journal::JournalState state) {
    core::engine::JournalOutcome step;
    step.entry_id = entry;
    step.state = state;
    return SyncEvent{SyncEvent::Finished{step}};
  };
  using State = core::journal::JournalState;
  auto plan = client->engine().plan_status();
  ASSERT_TRUE(plan);

  struct Case {
    std::string name;
    SyncEvent event;
    std::optional<SyncNotice> notice;
  };
  const std::vector<Case> cases = {
      {"changed", SyncEvent::Changed{ws.id, 3, 17}, SyncNotice{SyncNotice::Changed{id}}},
      {"resynced", SyncEvent::Resynced{ws.id}, SyncNotice{SyncNotice::Changed{id}}},
      {"done", finished(file.id, State::Done),
       SyncNotice{SyncNotice::Finished{id, false, false, "notes.txt"}}},
      {"branched", finished(file.id, State::Branched),
       SyncNotice{SyncNotice::Finished{id, true, false, "notes.txt"}}},
      {"failed, unknown entry", finished(unknown, State::Failed),
       SyncNotice{SyncNotice::Finished{"", false, true, std::nullopt}}},
      {"conflict", SyncEvent::Conflict{{}}, std::nullopt},
      {"online", SyncEvent::Online{}, SyncNotice{SyncNotice::Online{}}},
      {"offline", SyncEvent::Offline{"down"}, SyncNotice{SyncNotice::Offline{"down"}}},
      {"sign-in", SyncEvent::SignInRequired{"expired"},
       SyncNotice{SyncNotice::SignInRequired{"expired"}}},
      {"plan", SyncEvent::PlanChanged{*plan},
       SyncNotice{SyncNotice::PlanChanged{plan_record(*plan, client->web_url())}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::sync_notice(c.event, client->engine(), client->web_url()), c.notice);
  }
}

}  // namespace
}  // namespace vesk::ffi::test
