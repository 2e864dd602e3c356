// The client, sign-in and free-function proxies against the core built from the same
// interface, and the fake service on loopback. The tests run under AddressSanitizer in the
// dev build: a handle the proxies free once too often is a use after free there, and one they
// never free leaks the core's object and is reported at exit.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "vesk/provider/ffi_client.hpp"
#include "vesk/testing/fake_service.hpp"

namespace {

using namespace vesk::provider;
using namespace std::chrono_literals;
using Kind = FfiError::Kind;

// Blocks the calling thread until the coroutine ends on the shared executor, so the tests can be
// written in sequence. It belongs on the test's own thread: blocking one of the executor's threads
// could hold up the very work being waited for.
template <class T>
T await(asio::awaitable<T> call) {
  return asio::co_spawn(sharedConcurrentExecutor(), std::move(call), asio::use_future).get();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators copy the raw bytes, whitespace included. A file that can't be opened
  // reads as an empty string, so a comparison with expected contents fails.
  return {std::istreambuf_iterator<char>(in), {}};
}

constexpr const char* kAgent = "VeskTest/1";

// Gives each test its own temporary directory and its own fake service with session "s1" and a
// workspace "Docs". No client is opened here; a test calls open() when it needs one.
class Proxies : public ::testing::Test {
 protected:
  Proxies() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-proxy-XXXXXX").string();
    // mkdtemp writes the chosen name over the XXXXXX in place, so the string must be writable and
    // dir can be set only after the call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    fake = std::move(*vesk::testing::FakeService::start());
    web = fake->base_url();
    fake->add_session("s1");
    ws = fake->add_workspace("Docs");
    // The proxies take ids as strings while the fake takes typed ids, so both forms are kept.
    wsId = ws.id.to_string();
    root = ws.root_entry_id.to_string();
  }
  ~Proxies() override {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters in a destructor. It
    // runs after the test body, when the client pointers held there are already gone.
    std::filesystem::remove_all(dir, ec);
  }

  // The state name selects a subdirectory of dir, so one test can open several clients with
  // separate state. The fake's address is passed twice because it answers for both services.
  ClientConfig config(const std::string& state = "acct") const {
    return ClientConfig{(dir / state).string(), web, web, kAgent, std::uint64_t{1} << 30, ""};
  }
  // ASSERT macros return void and can't be used in a function with a result, so a failed open is
  // recorded and null is returned. Callers must check for null before using the client.
  std::shared_ptr<VeskClient> open() {
    auto opened = VeskClient::open(config(), "s1");
    if (!opened) ADD_FAILURE() << describe(opened.error());
    return opened ? *opened : nullptr;
  }
  // create() takes contents as a path, so this writes them to a file first. The counter gives each
  // call a new name: src-1, then src-2.
  std::string source(const std::string& content) {
    const auto path = dir / ("src-" + std::to_string(++sources));
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the path is handed on.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  std::filesystem::path dir;
  std::unique_ptr<vesk::testing::FakeService> fake;
  std::string web;
  vesk::types::Workspace ws;
  std::string wsId;
  std::string root;
  int sources = 0;
};

TEST_F(Proxies, OpenAndTheSynchronousQueries) {
  auto client = open();
  ASSERT_TRUE(client);
  EXPECT_NE(client->handle(), 0u);

  EXPECT_TRUE(client->isPaused()) << "a new client is paused";
  auto status = client->status();
  ASSERT_TRUE(status) << describe(status.error());
  EXPECT_TRUE(status->paused);
  EXPECT_EQ(status->cacheMaxBytes, std::uint64_t{1} << 30);
  EXPECT_EQ(client->queueCounts().value(), (std::vector<std::uint64_t>{0, 0}));
  EXPECT_TRUE(client->conflicts().value().empty());
  auto plan = client->plan();
  ASSERT_TRUE(plan) << describe(plan.error());
  EXPECT_TRUE(plan->billingUrl.starts_with(web)) << plan->billingUrl;

  // The core's own errors, unchanged.
  EXPECT_EQ(client->allItems("nope").error(),
            CallError(FfiError{Kind::Invalid, "not an id: nope"}));
  EXPECT_EQ(client->acknowledgeConflict("nope").error(),
            CallError(FfiError{Kind::Invalid, "not an id: nope"}));

  // A state directory that can't be made: the open's error; opening may be tried again.
  { std::ofstream(dir / "file") << "x"; }
  // "file" is now a regular file, so no directory "file/acct" can be made beneath it.
  auto failed = VeskClient::open(config("file/acct"), "s1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(std::get<FfiError>(failed.error()).kind, Kind::Other);
  // Uses another state directory, because the first client still has "acct" open.
  EXPECT_TRUE(VeskClient::open(config("second"), "s1"));
}

TEST_F(Proxies, AsynchronousOperationsAgainstTheService) {
  auto client = open();
  ASSERT_TRUE(client);
  auto file = fake->add_file(ws.root_entry_id, "a.txt", "one");
  // Gives the file a second version before the client attaches, so the fetches below can tell them
  // apart: nullopt yields "two" and version 1 yields "one".
  fake->write_file(file.id, "two");

  auto record = await(client->attach(wsId));
  ASSERT_TRUE(record) << describe(record.error());
  EXPECT_EQ(*record, (WorkspaceRecord{wsId, "Docs", root}));

  auto kids = await(client->children(root));
  ASSERT_TRUE(kids) << describe(kids.error());
  // An ASSERT, because the next lines index element 0.
  ASSERT_EQ(kids->size(), 1u);
  EXPECT_EQ((*kids)[0].name, "a.txt");
  EXPECT_EQ((*kids)[0].parentId, root);

  auto path = await(client->fetch(file.id.to_string(), std::nullopt));
  ASSERT_TRUE(path) << describe(path.error());
  EXPECT_EQ(readFile(*path), "two");
  auto old = await(client->fetch(file.id.to_string(), 1));
  ASSERT_TRUE(old) << describe(old.error());
  EXPECT_EQ(readFile(*old), "one");

  auto folder = await(client->create(wsId, root, "docs", true, std::nullopt));
  ASSERT_TRUE(folder) << describe(folder.error());
  EXPECT_TRUE(folder->isDir);
  EXPECT_EQ(folder->name, "docs");
  // The parent is the id that the previous create returned, so a folder just made here can be used
  // at once.
  auto created = await(client->create(wsId, folder->id, "b.txt", false, source("bee")));
  ASSERT_TRUE(created) << describe(created.error());
  EXPECT_EQ(created->parentId, folder->id);
  // The sync loop was never started in this test, so the new file is still waiting to be uploaded.
  EXPECT_TRUE(created->syncing);

  // A rename alone: the name is the one optional argument given.
  auto renamed =
      await(client->modify(file.id.to_string(), "v2", std::nullopt, "c.txt", std::nullopt));
  ASSERT_TRUE(renamed) << describe(renamed.error());
  EXPECT_EQ(renamed->name, "c.txt");
  auto item = await(client->itemFor(file.id.to_string()));
  ASSERT_TRUE(item) << describe(item.error());
  EXPECT_EQ(item->name, "c.txt");

  // Passes the metadata version that create returned for this item.
  EXPECT_TRUE(await(client->delete_(created->id, created->metadataVersion)));
  EXPECT_TRUE(await(client->pull(wsId)));
  auto all = client->allItems(wsId);
  ASSERT_TRUE(all) << describe(all.error());
  std::vector<std::string> names;
  for (const auto& i : *all) names.push_back(i.name);
  // Sorted so that the check doesn't depend on the order in which the items are listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"c.txt", "docs"})) << "b.txt was deleted";

  // The core's errors reach the caller as it chose them.
  const std::string unknown = "00000000-0000-4000-8000-000000000001";
  // This id is well formed but unknown, hence NotFound. "nope" below can't be parsed as an id at
  // all, hence Invalid.
  EXPECT_EQ(await(client->itemFor(unknown)).error(),
            CallError(FfiError{Kind::NotFound, "no item " + unknown}));
  EXPECT_EQ(await(client->attach("nope")).error(),
            CallError(FfiError{Kind::Invalid, "not an id: nope"}));
  // The same nullopt was accepted for the folder above; it is refused here because is-directory is
  // false.
  EXPECT_EQ(await(client->create(wsId, root, "f", false, std::nullopt)).error(),
            CallError(FfiError{Kind::Invalid, "a new file needs contents"}));
}

// Keeps the notices it receives so that a test can wait for one kind. The mutex is needed because
// notices may arrive on another thread while the test is waiting.
class Notices : public SyncListener {
 public:
  void notice(const SyncNotice& n) override {
    std::lock_guard lock(mu_);
    seen_.push_back(n);
    cv_.notify_all();
  }
  // Waits (long, for a loaded machine) until a notice of case `Case` came.
  template <class Case>
  bool waitFor() {
    std::unique_lock lock(mu_);
    // The predicate is checked before the first wait, so a notice that came earlier counts.
    // Matches aren't removed: a second wait for the same case returns at once on the old notice.
    // After 60 seconds without a match the result is false.
    return cv_.wait_for(lock, 60s, [&] {
      for (const auto& n : seen_) {
        if (std::holds_alternative<Case>(n.value)) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SyncNotice> seen_;
};

TEST_F(Proxies, SyncControlAndNoticesThroughTheListener) {
  auto client = open();
  ASSERT_TRUE(client);
  ASSERT_TRUE(await(client->attach(wsId)));
  // The test keeps its own pointer to the listener, since it has to wait on the object that the
  // client reports to.
  auto notices = std::make_shared<Notices>();
  ASSERT_TRUE(client->startSync(notices));
  EXPECT_FALSE(client->isPaused());

  // A change on the service and a turn asked for: the loop's notice reaches the listener.
  fake->add_file(ws.root_entry_id, "remote.txt", "x");
  client->syncNow();
  EXPECT_TRUE(notices->waitFor<SyncNotice::changed>());
  // A file recorded here is uploaded by the loop and reported.
  ASSERT_TRUE(await(client->create(wsId, root, "here.txt", false, source("hello"))));
  EXPECT_TRUE(notices->waitFor<SyncNotice::finished>());
  EXPECT_TRUE(client->retryHeldChanges());

  // Pausing is asynchronous and has to be awaited before the state is checked, whereas resume()
  // returns its result directly.
  await(client->pause());
  EXPECT_TRUE(client->isPaused());
  EXPECT_TRUE(client->status().value().paused);
  ASSERT_TRUE(client->resume());
  EXPECT_FALSE(client->isPaused());
  // Leaves the client paused, so the loop isn't still syncing when the fixture removes the service
  // and the directory.
  await(client->pause());
}

TEST_F(Proxies, SignInFromTheCodeToARegisteredDevice) {
  // The device code answer asks for polls every second, and the token poll hands out a session
  // the fake knows (so the wait ends after the core's first one-second interval).
  fake->fail_next(1, 200,
                  R"({"device_code":"dc","user_code":"ABCDEFGH","verification_uri":")" + web +
                      R"(/device","verification_uri_complete":")" + web +
                      R"(/device?user_code=ABCDEFGH","expires_in":900,"interval":1})",
                  "/api/auth/device/code");
  // Despite its name, fail_next scripts one answer for a path, and with status 200 that answer is
  // a success.
  fake->fail_next(1, 200, R"({"access_token":"device-session","token_type":"Bearer"})",
                  "/api/auth/device/token");
  // The scripted answer merely names this token. The fake must also know it as a session, or the
  // registration and listing below would be refused.
  fake->add_session("device-session");

  auto started = await(startSignIn(web, kAgent));
  ASSERT_TRUE(started) << describe(started.error());
  std::shared_ptr<SignIn> signIn = *started;
  // The code is split for reading, ABCDEFGH to ABCD-EFGH, while the address below keeps it as the
  // service sent it.
  EXPECT_EQ(signIn->code(), "ABCD-EFGH");
  EXPECT_EQ(signIn->url(), web + "/device?user_code=ABCDEFGH");
  auto token = await(signIn->wait());
  ASSERT_TRUE(token) << describe(token.error());
  EXPECT_EQ(*token, "device-session");

  auto account = await(registerDevice(web, web, kAgent, *token, "Ada's laptop", "14.2"));
  ASSERT_TRUE(account) << describe(account.error());
  EXPECT_EQ(account->userId, fake->user_id().to_string());
  EXPECT_EQ(account->orgId, fake->org_id().to_string());
  // An ASSERT, because the next line dereferences this optional. Registering is what ties the
  // device to the session.
  ASSERT_TRUE(fake->session_device(*token));
  EXPECT_EQ(account->deviceId, fake->session_device(*token)->to_string());

  // These calls need no open client or state directory; the token alone identifies the account.
  auto listed = await(listWorkspaces(web, web, kAgent, *token));
  ASSERT_TRUE(listed) << describe(listed.error());
  EXPECT_EQ(*listed, (std::vector<WorkspaceRecord>{{wsId, "Docs", root}}));
  auto summary = await(accountSummary(web, kAgent, *token));
  ASSERT_TRUE(summary) << describe(summary.error());
  EXPECT_EQ(*summary, (AccountSummary{"ada@example.com", "Ada", "Example Org"}));

  // Has to follow the other uses of the token, which is dead afterwards: the summary then fails
  // with NotSignedIn, and a second sign-out fails too.
  EXPECT_TRUE(await(signOut(web, kAgent, *token)));
  EXPECT_EQ(await(accountSummary(web, kAgent, *token)).error(),
            CallError(FfiError{Kind::NotSignedIn, "not signed in: this device was signed out"}));
  EXPECT_FALSE(await(signOut(web, kAgent, *token)));

  // A refused start.
  fake->fail_next(1, 400, R"({"error":"invalid_client"})", "/api/auth/device/code");
  auto refused = await(startSignIn(web, kAgent));
  ASSERT_FALSE(refused);
  // std::get throws if the error holds another alternative, so an internal failure can't pass as a
  // refusal.
  EXPECT_EQ(std::get<FfiError>(refused.error()).kind, Kind::NotSignedIn);
}

}  // namespace
