// The client's asynchronous operations against the fake service on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_support.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/ffi/call.hpp"
#include "vesk/ffi/client.hpp"
#include "vesk/ffi/codec.hpp"
#include "vesk/testing/fake_service.hpp"
#include "vesk_ffi.h"

namespace vesk::ffi {
namespace {

using namespace std::chrono_literals;
using core::runtime::Runtime;
using core::runtime::Task;
using Kind = FfiError::Kind;
using types::Uuid;

using test::run;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Operations : ::testing::Test {
  Operations() {
    char tmpl[] = "/tmp/vesk-ops-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    fake = std::move(*vesk::testing::FakeService::start());
    fake->add_session("s1");
    auto opened =
        VeskClient::open(ClientConfig{(dir / "acct").string(), fake->base_url(), fake->base_url(),
                                      "VeskTest/1", std::uint64_t{1} << 30, ""},
                         "s1");
    if (!opened) {
      ADD_FAILURE() << opened.error().message;
      std::abort();
    }
    client = std::move(*opened);
    ws = fake->add_workspace("Docs");
    root = ws.root_entry_id.to_string();
  }
  ~Operations() override {
    client.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A file holding `content`, for create and modify.
  std::string source(const std::string& content) {
    const auto path = dir / ("src-" + std::to_string(++sources));
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  void attach() { ASSERT_TRUE(run(client->attach(ws.id.to_string())).has_value()); }
  std::size_t pending() { return client->engine().pending()->size(); }

  std::filesystem::path dir;
  std::unique_ptr<vesk::testing::FakeService> fake;
  std::shared_ptr<VeskClient> client;
  types::Workspace ws;
  std::string root;
  int sources = 0;
};

TEST_F(Operations, AttachListsFetchesAndAnswersCachedReadsWithoutARequest) {
  auto docs = fake->add_folder(ws.root_entry_id, "docs");
  auto file = fake->add_file(ws.root_entry_id, "a.txt", "one");
  fake->write_file(file.id, "two");

  auto record = run(client->attach(ws.id.to_string()));
  ASSERT_TRUE(record.has_value()) << record.error().message;
  EXPECT_EQ(*record, (WorkspaceRecord{ws.id.to_string(), "Docs", root}));

  auto kids = run(client->children(root));
  ASSERT_TRUE(kids.has_value()) << kids.error().message;
  ASSERT_EQ(kids->size(), 2u);
  EXPECT_EQ((*kids)[0].name, "a.txt");
  EXPECT_EQ((*kids)[0].parent_id, root);
  EXPECT_EQ((*kids)[1].id, docs.id.to_string());

  // Cached now: attach, item_for and the root's item make no request.
  fake->clear_requests();
  EXPECT_TRUE(run(client->attach(ws.id.to_string())).has_value());
  auto item = run(client->item_for(file.id.to_string()));
  ASSERT_TRUE(item.has_value()) << item.error().message;
  EXPECT_EQ(item->metadata_version, "v2");
  EXPECT_TRUE(run(client->item_for(root)).value().is_root);
  EXPECT_TRUE(fake->requests().empty());

  // The current content, then from the cache; an older version on request.
  auto path = run(client->fetch(file.id.to_string(), std::nullopt));
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(read_file(*path), "two");
  const auto downloads = fake->count("GET", "/storage");
  EXPECT_EQ(run(client->fetch(file.id.to_string(), std::nullopt)).value(), *path);
  EXPECT_EQ(fake->count("GET", "/storage"), downloads);
  auto old = run(client->fetch(file.id.to_string(), 1));
  ASSERT_TRUE(old.has_value()) << old.error().message;
  EXPECT_EQ(read_file(*old), "one");

  // Not cached: asked for on the service; unknown there as well.
  auto later = fake->add_file(docs.id, "b.txt", "b");
  auto fetched = run(client->item_for(later.id.to_string()));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  EXPECT_EQ(fetched->parent_id, docs.id.to_string());
  const std::string unknown = "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B";
  EXPECT_EQ(run(client->item_for(unknown)).error(),
            (FfiError{Kind::NotFound, "no item " + unknown}));

  // The plan, read again from the service.
  auto plan = run(client->refresh_plan());
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  EXPECT_EQ(plan->state, "active");
  EXPECT_EQ(plan->billing_url, fake->base_url() + "/dashboard/billing");
  EXPECT_EQ(fake->count("GET", "/v1/entitlement"), 1u);
}

TEST_F(Operations, IdentifierChecksComeFirstInArgumentOrderAndStartNothing) {
  attach();
  const std::string file = source("x");
  fake->clear_requests();
  const std::size_t before = pending();
  struct Case {
    std::string name;
    FfiResult<Item> result;
    std::string bad;
  };
  auto invalid = [](const std::string& text) {
    return FfiError{Kind::Invalid, "not an id: " + text};
  };
  // Both invalid: the workspace is named; only the parent: the parent.
  EXPECT_EQ(run(client->create("ws?", "parent?", "n", false, file)).error(), invalid("ws?"));
  EXPECT_EQ(run(client->create(ws.id.to_string(), "parent?", "n", false, file)).error(),
            invalid("parent?"));
  EXPECT_EQ(run(client->modify("id?", "v1", "parent?", {}, file)).error(), invalid("id?"));
  EXPECT_EQ(run(client->modify(root, "v1", "parent?", {}, file)).error(), invalid("parent?"));
  EXPECT_EQ(run(client->delete_item("")).error(), invalid(""));
  EXPECT_EQ(run(client->pull("nope")).error(), invalid("nope"));
  EXPECT_EQ(run(client->attach("nope")).error(), invalid("nope"));
  EXPECT_EQ(run(client->children("nope")).error(), invalid("nope"));
  EXPECT_EQ(run(client->item_for("nope")).error(), invalid("nope"));
  EXPECT_EQ(run(client->fetch("nope", 3)).error(), invalid("nope"));
  EXPECT_TRUE(fake->requests().empty());
  EXPECT_EQ(pending(), before);
}

TEST_F(Operations, CreateRecordsFoldersAndFilesBeforeAnyUpload) {
  attach();
  // A folder ignores contents; it and its children are local only, so listing asks nobody.
  fake->clear_requests();
  auto folder = run(client->create(ws.id.to_string(), root, "new", true, "/no/such/file"));
  ASSERT_TRUE(folder.has_value()) << folder.error().message;
  EXPECT_TRUE(folder->is_dir);
  EXPECT_TRUE(folder->syncing);
  EXPECT_EQ(folder->metadata_version, "pending");
  EXPECT_EQ(folder->parent_id, root);

  auto file = run(client->create(ws.id.to_string(), folder->id, "a.txt", false, source("hello")));
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_FALSE(file->is_dir);
  EXPECT_EQ(file->size, 5);
  EXPECT_EQ(file->metadata_version, "pending");
  EXPECT_EQ(file->parent_id, folder->id);
  auto kids = run(client->children(folder->id));
  ASSERT_TRUE(kids.has_value()) << kids.error().message;
  EXPECT_EQ(*kids, std::vector<Item>{*file});
  EXPECT_TRUE(fake->requests().empty());
  EXPECT_EQ(pending(), 2u);

  // A file without contents records nothing.
  EXPECT_EQ(run(client->create(ws.id.to_string(), root, "b.txt", false, std::nullopt)).error(),
            (FfiError{Kind::Invalid, "a new file needs contents"}));
  EXPECT_EQ(pending(), 2u);
  // Engine refusals keep the engine's words.
  auto bad = run(client->create(ws.id.to_string(), root, "a/b", true, std::nullopt));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, Kind::Invalid);
}

// A file source that is a pipe: reading it waits until the test writes its contents, so a
// save's task can be held at a known point. Opening the writing end waits for the reader.
class HeldSource {
 public:
  explicit HeldSource(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) std::abort();
  }
  ~HeldSource() { release(""); }
  std::string path() const { return path_.string(); }
  // Returns once the save's task has opened the pipe (it then waits for the contents).
  void wait_for_reader() {
    if (fd_ < 0 && !released_) fd_ = ::open(path_.c_str(), O_WRONLY);
  }
  // Hands the reader its contents and the end of the file (once).
  void release(const std::string& contents) {
    wait_for_reader();
    if (fd_ < 0) return;
    if (::write(fd_, contents.data(), contents.size()) < 0) std::abort();
    ::close(fd_);
    fd_ = -1;
    released_ = true;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool released_ = false;
};

// Polls `done` until it holds, for at most a minute: a task that runs without a caller has
// nobody to hand a signal to.
template <class Pred>
bool eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(Operations, ACallerThatStopsWaitingLeavesItsCreateRunningToItsEnd) {
  attach();
  HeldSource held(dir / "held");
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto answer = std::make_shared<std::promise<std::string>>();
  auto answered = answer->get_future();
  auto caller = Runtime::global().executor();
  auto op = client->create(ws.id.to_string(), root, "late.txt", false, held.path());
  asio::co_spawn(caller, std::move(op),
                 asio::bind_cancellation_slot(
                     signal->slot(), [answer, signal](std::exception_ptr e, FfiResult<Item> r) {
                       answer->set_value(e ? "threw" : r ? "created" : r.error().message);
                     }));

  // The task reads its source; its caller gives up meanwhile and is answered at once.
  held.wait_for_reader();
  asio::post(caller, [signal] { signal->emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(answered.get(), "the caller stopped waiting");
  EXPECT_EQ(pending(), 0u);

  // The task goes on to record the file.
  held.release("late");
  ASSERT_TRUE(eventually([&] { return pending() == 1; }));
  const auto recorded = client->engine().pending()->front();
  EXPECT_EQ(recorded.name, "late.txt");
  EXPECT_EQ(recorded.size, 4);
}

TEST_F(Operations, AFreedCreateFutureStillRecordsItsFile) {
  attach();
  HeldSource held(dir / "held");
  // The call consumes the handle's one reference.
  const std::uint64_t future = vesk_ffi_fn_method_veskclient_create(
      new_handle<std::shared_ptr<VeskClient>>(client), lower_text(ws.id.to_string()),
      lower_text(root), lower_text("freed.txt"), 0, lower(std::optional(held.path())));
  ffi_vesk_ffi_future_poll_buffer(
      future, [](std::uint64_t, std::int8_t) {}, 0);

  // The first poll started the task; the extension frees the future before it is ready.
  held.wait_for_reader();
  ffi_vesk_ffi_future_free_buffer(future);
  held.release("freed");
  ASSERT_TRUE(eventually([&] { return pending() == 1; }));
  EXPECT_EQ(client->engine().pending()->front().name, "freed.txt");
}

TEST(BaseVersion, OnlyVAndAPositiveNumberNameAVersion) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> base;  // none: the version this device hydrated
  };
  const std::vector<Case> cases{
      {"v12", 12},
      {"v+12", 12},
      {"V12", {}},
      {"v12 ", {}},
      {"v0", {}},
      {"v-3", {}},
      {"v", {}},
      {"pending", {}},
      {"12", {}},
      {"v99999999999999999999", {}},
      {"v9223372036854775807", 9223372036854775807},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(VeskClient::parse_base_version(c.text), c.base);
  }
}

TEST_F(Operations, ModifyRecordsTheMoveFirstAndNothingWhenTheMoveIsRefused) {
  attach();
  auto file = fake->add_file(ws.root_entry_id, "a.txt", "a");
  auto folder = fake->add_folder(ws.root_entry_id, "docs");
  const std::string id = file.id.to_string();
  ASSERT_TRUE(run(client->children(root)).has_value());
  ASSERT_TRUE(run(client->fetch(id, std::nullopt)).has_value());

  // Nothing to do: nothing recorded, the current item back, no request.
  fake->clear_requests();
  auto same = run(client->modify(id, "v1", {}, {}, {}));
  ASSERT_TRUE(same.has_value()) << same.error().message;
  EXPECT_EQ(same->metadata_version, "v1");
  EXPECT_EQ(pending(), 0u);
  EXPECT_TRUE(fake->requests().empty());

  // A refused name: neither the rename nor the contents.
  auto refused = run(client->modify(id, "v1", {}, "a/b", source("new")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::Invalid);
  EXPECT_EQ(pending(), 0u);

  // A move and new contents: two journal entries, the item shows both.
  auto moved = run(client->modify(id, "v1", folder.id.to_string(), "b.txt", source("bytes")));
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(moved->name, "b.txt");
  EXPECT_EQ(moved->parent_id, folder.id.to_string());
  EXPECT_EQ(moved->size, 5);
  EXPECT_EQ(pending(), 2u);

  // An id nobody knows: the engine's refusal.
  const std::string unknown = Uuid{}.to_string();
  auto gone = run(client->modify(unknown, "v1", {}, "c.txt", {}));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, Kind::NotFound);
  // With nothing to record, the read-back finds nothing: the id alone.
  EXPECT_EQ(run(client->modify(unknown, "v1", {}, {}, {})).error(),
            (FfiError{Kind::NotFound, unknown}));
}

TEST_F(Operations, ModifiedContentsCarryTheBaseVersionToTheJournal) {
  attach();
  struct Case {
    std::string base_version;
    std::int64_t journal_base;  // the version the new contents derive from
  };
  // Each file is at v3 on the service and hydrated here at v3; a text that names no version
  // leaves the hydrated one.
  const std::vector<Case> cases{
      {"v2", 2}, {"v+1", 1}, {"V2", 3}, {"v0", 3}, {"pending", 3}, {"v", 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_version);
    auto file = fake->add_file(ws.root_entry_id, fmt::format("f{}.txt", ++n), "one");
    fake->write_file(file.id, "two");
    fake->write_file(file.id, "three");
    const std::string id = file.id.to_string();
    auto known = run(client->item_for(id));
    ASSERT_TRUE(known.has_value()) << known.error().message;
    EXPECT_EQ(known->metadata_version, "v3");
    ASSERT_TRUE(run(client->fetch(id, std::nullopt)).has_value());

    auto modified = run(client->modify(id, c.base_version, {}, {}, source("four")));
    ASSERT_TRUE(modified.has_value()) << modified.error().message;
    EXPECT_EQ(modified->size, 4);
    auto rows = client->engine().pending();
    ASSERT_TRUE(rows.has_value());
    auto row = std::find_if(rows->begin(), rows->end(),
                            [&](const auto& r) { return r.entry_id == file.id; });
    ASSERT_NE(row, rows->end());
    EXPECT_EQ(row->base_version, c.journal_base);
  }
}

TEST_F(Operations, DeleteRecordsTheDelete) {
  attach();
  auto file = fake->add_file(ws.root_entry_id, "a.txt", "a");
  ASSERT_TRUE(run(client->children(root)).has_value());
  auto deleted = run(client->delete_item(file.id.to_string()));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
  EXPECT_EQ(pending(), 1u);
  EXPECT_TRUE(client->engine().entry(file.id)->value().deleted);
}

TEST_F(Operations, PullFollowsTheFeedReListsOnAStaleCursorAndIgnoresBeingOffline) {
  attach();
  auto a = fake->add_folder(ws.root_entry_id, "a");
  ASSERT_TRUE(run(client->pull(ws.id.to_string())).has_value());
  EXPECT_TRUE(client->engine().entry(a.id)->has_value());

  // The service forgot the feed after our cursor: the workspace is listed again.
  auto b = fake->add_folder(ws.root_entry_id, "b");
  fake->forget_changes_through(ws.id, fake->last_seq(ws.id));
  fake->clear_requests();
  ASSERT_TRUE(run(client->pull(ws.id.to_string())).has_value());
  EXPECT_TRUE(client->engine().entry(b.id)->has_value());
  EXPECT_EQ(client->engine().workspace(ws.id)->value().last_seq, fake->last_seq(ws.id));
  EXPECT_GT(fake->count("GET", "/v1/entries/"), 0u);

  // A failed re-listing is reported, whatever its kind.
  fake->add_folder(ws.root_entry_id, "c");
  fake->forget_changes_through(ws.id, fake->last_seq(ws.id));
  fake->fail_later(1, 1, 403, R"({"status":"forbidden","message":"no"})", "/v1/");
  auto refused = run(client->pull(ws.id.to_string()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::Forbidden);

  // A session the service no longer accepts.
  fake->end_session("s1");
  fake->reject_next_token("/v1/");
  auto signed_out = run(client->pull(ws.id.to_string()));
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(signed_out.error().kind, Kind::NotSignedIn);
}

TEST_F(Operations, OfflineReadsFallBackToTheCache) {
  attach();
  auto docs = fake->add_folder(ws.root_entry_id, "docs");
  auto known = run(client->children(root));
  ASSERT_TRUE(known.has_value()) << known.error().message;
  auto uncached = fake->add_file(ws.root_entry_id, "new.txt", "n");

  // A refusal is no reason to answer from the cache.
  fake->fail_next(1, 403, R"({"status":"forbidden","message":"no"})", "/v1/entries/");
  auto refused = run(client->children(root));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::Forbidden);

  fake.reset();  // the service can't be reached
  EXPECT_EQ(run(client->children(root)).value(), *known);
  auto empty = run(client->children(docs.id.to_string()));
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(run(client->pull(ws.id.to_string())).has_value());
  EXPECT_EQ(run(client->item_for(uncached.id.to_string())).error().kind, Kind::Offline);
  EXPECT_EQ(run(client->item_for(docs.id.to_string())).value().name, "docs");
}

}  // namespace
}  // namespace vesk::ffi
