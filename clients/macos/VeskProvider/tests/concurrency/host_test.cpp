// The engine host (opening, the host application's signals) and the listener (notices,
// status publishing), over a substitute client.

#include <gtest/gtest.h>

#include <thread>

#include "support/host_fixture.hpp"

namespace vesk::provider {
namespace {

using namespace testing;
using platform::Error;
using platform::FileProviderErrorCode;
using platform::ItemIdentifier;
using Signal = VeskShared::Signal;

using HostTest = HostFixture;

// Holds only for the bare error: the result must carry a platform Error with the NotAuthenticated
// code and empty userInfo. An opened client, an FfiError or an error with extra detail gives
// false.
bool isNotAuthenticated(const std::expected<ClientPtr, AnyError>& r) {
  if (r) return false;
  const auto* e = std::get_if<Error>(&r.error());
  return e && e->is(FileProviderErrorCode::NotAuthenticated) && e->userInfo.empty();
}

// Walks through the preconditions one at a time: no settings, settings without a session, then
// both. The first two must fail before the core is opened, so opens is still 0 there.
TEST_F(HostTest, OpensOnceSignedInAndStartsSyncWithTheListener) {
  EXPECT_TRUE(isNotAuthenticated(EngineHost::client()));
  writeSettings(std::nullopt);
  EXPECT_TRUE(isNotAuthenticated(EngineHost::client())) << "settings without a session";
  EXPECT_EQ(*opens, 0);
  EXPECT_EQ(EngineHost::current(), nullptr);

  ASSERT_TRUE(VeskShared::saveSession("session-token"));
  auto opened = EngineHost::client();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->get(), client.get());
  EXPECT_EQ(*opens, 1);
  EXPECT_EQ(config->webUrl, "https://web.example");
  EXPECT_EQ(config->apiUrl, "https://api.example");
  EXPECT_EQ(config->cacheMaxBytes, 10'000'000'000ULL);
  EXPECT_EQ(config->userAgent, VeskShared::userAgent());
  EXPECT_EQ(std::filesystem::path(config->stateDir).filename(), "unknown-unknown");
  EXPECT_EQ(client->count("startSync"), 1U);
  EXPECT_EQ(client->listener(), EngineHost::listener());
  EXPECT_TRUE(published("ok"));

  EXPECT_EQ(EngineHost::client()->get(), client.get());
  EXPECT_EQ(EngineHost::current().get(), client.get());
  EXPECT_EQ(*opens, 1);
}

// The failure is placed in startSync, so the core has been opened once when the error comes back.
// The host must drop that client rather than keep one that doesn't sync, which is why the retry
// brings opens to 2.
TEST_F(HostTest, AFailedStartOfSyncLeavesNoClientAndTheNextRequestOpensAgain) {
  signIn();
  client->failures.emplace("startSync", FfiError{FfiError::Kind::Other, "no runtime"});
  auto first = EngineHost::client();
  ASSERT_FALSE(first);
  EXPECT_EQ(std::get<FfiError>(first.error()).message, "no runtime");
  EXPECT_EQ(EngineHost::current(), nullptr);

  client->update([](FakeClient& c) { c.failures.clear(); });
  EXPECT_TRUE(EngineHost::client());
  EXPECT_EQ(*opens, 2);
}

TEST_F(HostTest, ConcurrentRequestsOpenTheCoreOnce) {
  signIn();
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes its own element, so the vector needs no
  // lock. A failed request is stored as null and fails the comparison after the joins.
  std::vector<ClientPtr> got(8);
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&got, i] { got[i] = EngineHost::client().value_or(nullptr); });
  }
  for (auto& t : threads) t.join();
  for (const auto& c : got) EXPECT_EQ(c.get(), client.get());
  EXPECT_EQ(*opens, 1);
  EXPECT_EQ(client->count("startSync"), 1U);
}

// A paused user's extension starts no loop at opening (nothing uploads or pulls before the
// pause would land); the first resume starts it, later ones resume it.
TEST_F(HostTest, OpensPausedWithoutStartingTheLoopAndResumeStartsIt) {
  signIn(true);
  ASSERT_TRUE(EngineHost::client());
  EXPECT_TRUE(published("paused"));
  EXPECT_EQ(client->count("startSync"), 0U);
  EXPECT_EQ(client->count("resume"), 0U);

  // The setting is written before the signal is posted, since the handler acts on the setting it
  // reads, not on the signal's name. The other way round it could still read paused.
  writeSettings(false);
  VeskShared::post(Signal::resume);
  ASSERT_TRUE(eventually([&] { return client->count("syncNow") == 1; }));
  EXPECT_EQ(client->count("startSync"), 1U);
  EXPECT_EQ(client->count("resume"), 0U);
  EXPECT_EQ(client->listener(), EngineHost::listener());
  EXPECT_TRUE(published("ok"));

  writeSettings(true);
  VeskShared::post(Signal::pause);
  ASSERT_TRUE(eventually([&] { return client->count("pause") == 1; }));
  EXPECT_TRUE(published("paused"));

  writeSettings(false);
  VeskShared::post(Signal::resume);
  ASSERT_TRUE(eventually([&] { return client->count("syncNow") == 2; }));
  // Unlike at the first resume, the loop exists now: resume is called once and startSync stays at
  // 1.
  EXPECT_EQ(client->count("resume"), 1U);
  EXPECT_EQ(client->count("startSync"), 1U);
  EXPECT_TRUE(published("ok"));
}

// The pause and resume signals are no commands: each makes the extension follow the setting.
TEST_F(HostTest, PauseAndResumeSignalsDoNothingWhenTheClientFollowsTheSettingAlready) {
  signIn(false);
  ASSERT_TRUE(EngineHost::client());
  settle();
  // Posted in order on the one delivery thread: once sync-now is seen, both handlers ran.
  VeskShared::post(Signal::pause);
  VeskShared::post(Signal::resume);
  VeskShared::post(Signal::syncNow);
  ASSERT_TRUE(eventually([&] { return client->count("syncNow") == 1; }));
  EXPECT_EQ(client->count("isPaused"), 2U);
  EXPECT_EQ(client->count("pause"), 0U);
  EXPECT_EQ(client->count("resume"), 0U);

  // A resume signal while the setting says paused pauses the running client.
  writeSettings(true);
  VeskShared::post(Signal::resume);
  ASSERT_TRUE(eventually([&] { return client->count("pause") == 1; }));
  EXPECT_TRUE(published("paused"));
}

// The request names a and b while the conflicts are a and c. Only a is in both: b is no current
// conflict and c was not asked for, so one acknowledgeConflict call is expected.
TEST_F(HostTest, AcknowledgesOnlyRequestedCurrentConflictsAndPublishesOnce) {
  client->conflictList = {ConflictRecord{"a", "ws", "e1", "a.txt", 1, std::nullopt},
                          ConflictRecord{"c", "ws", "e3", "c.txt", 1, std::nullopt}};
  signIn();
  ASSERT_TRUE(EngineHost::client());
  settle();
  EXPECT_EQ(client->count("conflicts"), 0U) << "no request waited at opening";
  // Taken after settle, so status reads made by the opening don't blur the counts below.
  const auto statusReads = client->count("status");

  // The ids travel in a file, which must exist before the signal that makes the extension look for
  // it.
  ASSERT_TRUE(VeskShared::requestAcknowledge({"a", "b"}));
  VeskShared::post(Signal::acknowledgeConflicts);
  VeskShared::post(Signal::syncNow);
  // Sync-now publishes after asking for the sync: its status read is waited for as well.
  ASSERT_TRUE(eventually([&] {
    return client->count("syncNow") == 1 && client->count("status") >= statusReads + 2;
  }));
  // The wait above ends as soon as two reads are seen; settling lets a surplus publish show up
  // before the exact count is checked.
  settle();
  auto calls = client->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "acknowledgeConflict(a)"), 1);
  EXPECT_EQ(client->count("acknowledgeConflict"), 1U);
  EXPECT_EQ(client->count("status"), statusReads + 2) << "one for the request, one for sync-now";
  // The request is used up once handled, so a later signal can't apply the same ids again.
  EXPECT_FALSE(std::filesystem::exists(*VeskShared::container() / "acknowledge.json"));
}

// Requested ids that are no current conflict may name failed changes: while there are any,
// each is acknowledged once, which dismisses a failed one.
TEST_F(HostTest, RequestedIdsBesideTheConflictsAreDismissedWhileChangesFailed) {
  client->conflictList = {ConflictRecord{"a", "ws", "e1", "a.txt", 1, std::nullopt}};
  client->statusAnswer.failed = 2;
  signIn();
  ASSERT_TRUE(EngineHost::client());
  settle();

  // With a as the conflict, f and g are the leftovers, and failed is 2, so they are acknowledged
  // too. Three calls in all show that a isn't sent a second time with the leftovers.
  ASSERT_TRUE(VeskShared::requestAcknowledge({"f", "a", "g"}));
  VeskShared::post(Signal::acknowledgeConflicts);
  VeskShared::post(Signal::syncNow);
  ASSERT_TRUE(eventually([&] { return client->count("syncNow") == 1; }));
  auto calls = client->calls();
  for (const char* id : {"a", "f", "g"}) {
    EXPECT_EQ(
        std::count(calls.begin(), calls.end(), "acknowledgeConflict(" + std::string(id) + ")"), 1)
        << id;
  }
  EXPECT_EQ(client->count("acknowledgeConflict"), 3U);
}

TEST_F(HostTest, ARequestWaitingAtOpeningIsHonoured) {
  client->conflictList = {ConflictRecord{"a", "ws", "e1", "a.txt", 1, std::nullopt}};
  // Left before the client opens, and with no signal posted: the opening itself must look for a
  // waiting request.
  ASSERT_TRUE(VeskShared::requestAcknowledge({"a"}));
  signIn();
  ASSERT_TRUE(EngineHost::client());
  settle();
  EXPECT_EQ(client->count("acknowledgeConflict"), 1U);
}

TEST_F(HostTest, AnAcknowledgeSignalWithoutRequestIsLoggedAndPublishesNothing) {
  signIn();
  ASSERT_TRUE(EngineHost::client());
  settle();
  const auto statusReads = client->count("status");
  ::testing::internal::CaptureStderr();
  VeskShared::post(Signal::acknowledgeConflicts);
  VeskShared::post(Signal::syncNow);
  // Sync-now publishes after asking for the sync: the status read is waited for, then
  // whatever else was queued.
  bool seen = eventually([&] {
    return client->count("syncNow") == 1 && client->count("status") > statusReads;
  });
  settle();
  // The capture is ended before the first assertion that can leave the test; otherwise a failed
  // wait would return with stderr still redirected.
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(seen);
  EXPECT_NE(logged.find("ignored a dismiss signal with no request from the app"), std::string::npos)
      << logged;
  EXPECT_EQ(client->count("conflicts"), 0U);
  EXPECT_EQ(client->count("status"), statusReads + 1) << "only sync-now published";
}

TEST_F(HostTest, CheckPlanRetriesHeldChangesAndPublishesEvenWhenThePlanCantBeRead) {
  client->failures.emplace("refreshPlan", FfiError{FfiError::Kind::Offline, "unreachable"});
  signIn();
  ASSERT_TRUE(EngineHost::client());
  settle();
  const auto statusReads = client->count("status");
  VeskShared::post(Signal::checkPlan);
  ASSERT_TRUE(eventually([&] { return client->count("status") == statusReads + 1; }));
  settle();
  auto calls = client->calls();
  auto refresh = std::find(calls.begin(), calls.end(), "refreshPlan()");
  auto retry = std::find(calls.begin(), calls.end(), "retryHeldChanges()");
  // A missing retry would be the end iterator and pass the order check below, so it is ruled out
  // first. A missing refresh needs no such check: end is not less than retry, and the comparison
  // fails.
  ASSERT_NE(retry, calls.end());
  EXPECT_LT(refresh, retry);
}

// ---------------------------------------------------------------------------------------
// Listener

TEST(ListenerState, WordByPrecedence) {
  auto status = [](bool paused, const char* plan, std::uint64_t queued, std::uint64_t failed) {
    StatusRecord s{queued, failed, {}, 0, 0, paused, activePlan()};
    s.plan.state = plan;
    return s;
  };
  // The order the cases pin down is paused, then a connection other than ok, then a plan other
  // than active, then queued changes. With storage_full and 5 queued, offline still wins; on an ok
  // connection, read_only with 5 queued gives plan. Failed changes alone leave the word at ok.
  struct Case {
    StatusRecord status;
    const char* connection;
    const char* word;
  } cases[] = {
      {status(true, "active", 0, 0), "offline", "paused"},
      {status(true, "storage_full", 4, 0), "ok", "paused"},
      {status(false, "active", 0, 3), "ok", "ok"},
      {status(false, "active", 2, 0), "ok", "syncing"},
      {status(false, "storage_full", 0, 0), "ok", "plan"},
      {status(false, "read_only", 5, 0), "ok", "plan"},
      {status(false, "storage_full", 5, 0), "offline", "offline"},
      {status(false, "active", 5, 0), "signin", "signin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Listener::stateWord(c.status, c.connection), c.word) << c.connection;
  }
}

using ListenerTest = HostFixture;

SyncNotice offline(std::string reason) { return {SyncNotice::offline{std::move(reason)}}; }
SyncNotice signInRequired() { return {SyncNotice::signInRequired{"session refused"}}; }

// Both ways into publishing are tried, a notice and a direct call. With no client open there is no
// status to read, so nothing may be written.
TEST_F(ListenerTest, PublishesNothingBeforeAClientIsOpen) {
  EngineHost::listener()->notice({SyncNotice::online{}});
  EngineHost::listener()->publish();
  EXPECT_FALSE(status());
}

TEST_F(ListenerTest, ConnectionWordAndReasonInTheStatus) {
  signIn();
  ASSERT_TRUE(EngineHost::client());
  settle();
  auto listener = EngineHost::listener();

  listener->notice(offline("no route"));
  auto s = status();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, "offline");
  EXPECT_EQ(s->reason, "no route");

  // The client's status is read afresh at each publish, while the connection's reason is kept from
  // the last notice. Changing the client and calling publish is therefore enough to turn offline
  // into paused with the reason intact.
  client->update([](FakeClient& c) { c.statusAnswer.paused = true; });
  listener->publish();
  EXPECT_EQ(status()->state, "paused");
  EXPECT_EQ(status()->reason, "no route") << "the reason stays while paused";

  client->update([](FakeClient& c) {
    c.statusAnswer.paused = false;
    // Of this record's six values, the published conflict holds j, ws, the absent name and k; e
    // and 2 are left out.
    c.statusAnswer.conflicts = {ConflictRecord{"j", "ws", "e", std::nullopt, 2, "k"}};
    c.statusAnswer.cacheBytes = 7;
  });
  listener->notice({SyncNotice::online{}});
  s = status();
  EXPECT_EQ(s->state, "ok");
  EXPECT_FALSE(s->reason);
  ASSERT_EQ(s->conflicts.size(), 1U);
  EXPECT_EQ(s->conflicts[0], (VeskShared::ConflictInfo{"j", "ws", std::nullopt, "k"}));
  EXPECT_EQ(s->cacheBytes, 7U);
  EXPECT_EQ(s->cacheMaxBytes, 10U);
  ASSERT_TRUE(s->plan);
  EXPECT_EQ(s->plan->billingURL, "https://billing");
}

// "signin" ends at the first notice that shows the service accepts the session again, also
// when no offline phase (and so no online notice) came in between.
TEST_F(ListenerTest, SignInEndsAtTheFirstNoticeThatShowsTheSessionAccepted) {
  signIn();
  ASSERT_TRUE(EngineHost::client());
  settle();
  auto listener = EngineHost::listener();
  PlanRecord active = activePlan();
  const SyncNotice accepted[] = {
      {SyncNotice::finished{"ws", false, false, "a.txt"}},
      {SyncNotice::changed{"ws"}},
      {SyncNotice::planChanged{active}},
      {SyncNotice::online{}},
  };
  // The session is refused again at the start of each round, so every notice has to end signin by
  // itself and can't profit from the one before. The variant index printed on failure tells which
  // notice it was.
  for (const auto& notice : accepted) {
    listener->notice(signInRequired());
    EXPECT_EQ(status()->state, "signin");
    EXPECT_EQ(status()->reason, "session refused");
    listener->notice(notice);
    EXPECT_EQ(status()->state, "ok") << notice.value.index();
    EXPECT_FALSE(status()->reason);
  }
  // Offline is no such sign, and the server-change notices don't end "offline".
  listener->notice(signInRequired());
  listener->notice(offline("down"));
  EXPECT_EQ(status()->state, "offline");
  listener->notice({SyncNotice::changed{"ws"}});
  EXPECT_EQ(status()->state, "offline");
}

TEST_F(ListenerTest, FinishedNoticeWithoutNameLogsAQuestionMark) {
  signIn();
  ASSERT_TRUE(EngineHost::client());
  ::testing::internal::CaptureStderr();
  // The first flag stands for a change kept as a branch, the second for a failed one. With no name
  // given, the log line shows a question mark in its place.
  EngineHost::listener()->notice({SyncNotice::finished{"ws", false, true, std::nullopt}});
  EngineHost::listener()->notice({SyncNotice::finished{"ws", true, false, "b.txt"}});
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("error [sh.vesk.desktop.provider:provider] change to ? failed"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("change to b.txt kept as a branch for review"), std::string::npos);
}

// Collects hook calls as text. The mutex is there because hooks may run on another thread than the
// test, and take empties the list so that each check sees only what came since the last one.
struct Signalled {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

// The hooks hold the shared pointer, so the record lives on while the domain is registered, even
// after the test body ends. Each entry starts with the domain's id, as in "ws resolved -2005", so
// one list can serve several domains.
void addDomain(const std::string& id, const std::shared_ptr<Signalled>& seen) {
  platform::FileProviderManager::add(
      platform::Domain{platform::DomainIdentifier{id}, id},
      platform::DomainHooks{
          .enumeratorSignalled =
              [seen, id](const ItemIdentifier& c) { seen->add(id + " enumerate " + c.rawValue); },
          .errorResolved =
              [seen, id](const Error& e) { seen->add(id + " resolved " + std::to_string(e.code)); },
          .temporaryDirectory = std::nullopt});
}

TEST_F(ListenerTest, ChangesSignalTheirDomainAndPlanChangesEveryDomain) {
  signIn();
  ASSERT_TRUE(EngineHost::client());
  settle();
  auto seen = std::make_shared<Signalled>();
  addDomain("ws", seen);
  addDomain("other", seen);
  auto listener = EngineHost::listener();
  const std::string ws = ItemIdentifier::workingSet().rawValue;

  // A changed or finished notice names one domain by its id and reaches that one alone: ws for the
  // first, other for the second.
  listener->notice({SyncNotice::changed{"ws"}});
  listener->notice({SyncNotice::finished{"other", false, false, "x"}});
  platform::FileProviderManager::waitUntilIdle();
  EXPECT_EQ(seen->take(),
            (std::vector<std::string>{"ws enumerate " + ws, "other enumerate " + ws}));

  // Removed so that a status found later must come from the two notices below, although they match
  // no domain.
  std::filesystem::remove(*VeskShared::container() / "status.json");
  listener->notice({SyncNotice::changed{"no-domain"}});
  listener->notice({SyncNotice::changed{""}});
  platform::FileProviderManager::waitUntilIdle();
  EXPECT_TRUE(seen->take().empty());
  EXPECT_TRUE(status()) << "published all the same";

  PlanRecord plan = activePlan();
  plan.state = "read_only";
  listener->notice({SyncNotice::planChanged{plan}});
  platform::FileProviderManager::waitUntilIdle();
  EXPECT_EQ(seen->take(),
            (std::vector<std::string>{"ws enumerate " + ws, "other enumerate " + ws}));

  // The read_only plan above only made the domains enumerate again. On the return to active each
  // gets three events in a fixed order: the enumeration, then the errors -2005 and -1003 as
  // resolved. Domains are served in the order they were added, so all of ws comes before other.
  plan.state = "active";
  listener->notice({SyncNotice::planChanged{plan}});
  platform::FileProviderManager::waitUntilIdle();
  EXPECT_EQ(seen->take(),
            (std::vector<std::string>{"ws enumerate " + ws, "ws resolved -2005",
                                      "ws resolved -1003", "other enumerate " + ws,
                                      "other resolved -2005", "other resolved -1003"}));
}

}  // namespace
}  // namespace vesk::provider
