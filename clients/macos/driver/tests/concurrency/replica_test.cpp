// The replica folder driven against a small in-memory extension: the working set laid out as
// folders and placeholders, contents fetched on opening, local edits sent with the versions
// last received, remote changes brought down, and no edit lost to a racing remote change.

#include "vesk/driver/replica.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "memory_extension.hpp"
#include "test_files.hpp"
#include "vesk/driver/status_line.hpp"

namespace vesk::driver {
namespace {

using namespace std::chrono_literals;
using testing::MemoryExtension;
using testing::MemoryService;
namespace fs = std::filesystem;

using testing::slurp;
using testing::spit;

template <class F>
bool eventually(F f, std::chrono::seconds limit = 60s) {
  return testing::eventually(f, limit, 20ms);
}

class ReplicaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() /
           fmt::format("vesk-replica-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
    fs::create_directories(base);
    service = std::make_shared<MemoryService>();
  }
  void TearDown() override {
    replica.reset();
    platform::FileProviderManager::removeAll();
    fs::remove_all(base);
  }

  void start(bool hydrate_all = false) {
    ReplicaOptions o;
    o.folder = base / "replica";
    o.hydrate_all = hydrate_all;
    o.make_extension = [s = service, tmp = base / "ext-tmp"](const platform::Domain&) {
      return std::make_shared<MemoryExtension>(s, tmp);
    };
    o.say = [this](std::string_view line) {
      std::lock_guard lock(said_mu);
      said.emplace_back(line);
    };
    replica = std::make_unique<Replica>(std::move(o));
    ASSERT_TRUE(replica->start({platform::Domain{{"ws-1"}, "Team"}}).has_value());
    folder = base / "replica" / "Team";
  }

  bool said_line(std::string_view part) {
    std::lock_guard lock(said_mu);
    for (const auto& l : said)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  fs::path base;
  fs::path folder;
  std::shared_ptr<MemoryService> service;
  std::unique_ptr<Replica> replica;
  std::mutex said_mu;
  std::vector<std::string> said;
};

TEST_F(ReplicaTest, LaysOutTheWorkingSetAsPlaceholdersAndFetchesOnOpening) {
  const auto docs = service->add(service->root(), "Docs", true);
  service->add(docs, "plan.txt", false, "twelve bytes");
  service->add(service->root(), "readme.md", false, "hello");
  start();

  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "Docs" / "plan.txt"); }));
  EXPECT_TRUE(fs::is_directory(folder / "Docs"));
  // A placeholder holds the item's size and nothing fetched yet.
  EXPECT_EQ(fs::file_size(folder / "Docs" / "plan.txt"), 12u);
  EXPECT_EQ(service->requests("fetch"), 0);
  // Opening it fetches the contents.
  ASSERT_TRUE(eventually([&] { return slurp(folder / "Docs" / "plan.txt") == "twelve bytes"; }));
  EXPECT_EQ(service->requests("fetch"), 1);
  EXPECT_EQ(fs::file_size(folder / "readme.md"), 5u);

  // The fetch and the replica's own writes are not taken for edits, nor is a placeholder
  // touched without a write (its zeros are never sent as contents).
  fs::last_write_time(folder / "readme.md",
                      fs::last_write_time(folder / "readme.md") + std::chrono::hours(1));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(service->requests("modify"), 0);
  EXPECT_EQ(service->requests("create"), 0);
}

TEST_F(ReplicaTest, HydratesEverythingWhenAsked) {
  service->add(service->root(), "a.txt", false, "alpha");
  service->add(service->root(), "b.txt", false, "beta");
  start(/*hydrate_all=*/true);
  ASSERT_TRUE(eventually([&] {
    return fs::exists(folder / "b.txt") && slurp(folder / "a.txt") == "alpha" &&
           slurp(folder / "b.txt") == "beta";
  }));
}

TEST_F(ReplicaTest, LocalEditsBecomeRequestsWithoutEchoes) {
  const auto old = service->add(service->root(), "old.txt", false, "old");
  start(true);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "old.txt") == "old"; }));

  // A new file, a new folder holding a file, an edit, a rename into the folder, a delete.
  spit(folder / "new.txt", "new file");
  ASSERT_TRUE(eventually([&] { return service->find(service->root(), "new.txt").has_value(); }));
  EXPECT_EQ(service->find(service->root(), "new.txt")->content, "new file");

  fs::create_directory(folder / "Sub");
  spit(folder / "Sub" / "inner.txt", "inner");
  ASSERT_TRUE(eventually([&] {
    auto sub = service->find(service->root(), "Sub");
    if (!sub) return false;
    auto inner = service->find(sub->id, "inner.txt");
    return inner && inner->content == "inner";
  }));

  spit(folder / "old.txt", "edited");
  ASSERT_TRUE(eventually([&] { return service->entry(old)->content == "edited"; }));

  fs::rename(folder / "old.txt", folder / "Sub" / "moved.txt");
  ASSERT_TRUE(eventually([&] {
    auto e = service->entry(old);
    return e->name == "moved.txt" && e->parent == service->find(service->root(), "Sub")->id;
  }));
  EXPECT_FALSE(service->entry(old)->deleted);  // a move, not a delete and a new file

  fs::remove(folder / "new.txt");
  ASSERT_TRUE(eventually([&] { return !service->find(service->root(), "new.txt"); }));

  // Remote changes the replica writes itself come back as no requests.
  const int modifies = service->requests("modify");
  const int creates = service->requests("create");
  service->write(old, "from elsewhere");
  ASSERT_TRUE(eventually([&] { return slurp(folder / "Sub" / "moved.txt") == "from elsewhere"; }));
  service->add(service->root(), "remote.txt", false, "r");
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "remote.txt"); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(service->requests("modify"), modifies);
  EXPECT_EQ(service->requests("create"), creates);
  EXPECT_EQ(service->requests("delete"), 1);
}

TEST_F(ReplicaTest, RemoteChangesReachTheFolder) {
  const auto dir = service->add(service->root(), "Docs", true);
  const auto file = service->add(dir, "a.txt", false, "one");
  start(true);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "Docs" / "a.txt") == "one"; }));

  service->write(file, "two");
  ASSERT_TRUE(eventually([&] { return slurp(folder / "Docs" / "a.txt") == "two"; }));
  service->rename(file, service->root(), "b.txt");
  ASSERT_TRUE(eventually([&] { return slurp(folder / "b.txt") == "two"; }));
  EXPECT_FALSE(fs::exists(folder / "Docs" / "a.txt"));
  service->erase(dir);
  ASSERT_TRUE(eventually([&] { return !fs::exists(folder / "Docs"); }));

  // After the change log is gone the folder is listed afresh.
  service->forget_changes();
  const auto c = service->add(service->root(), "c.txt", false, "see");
  (void)c;
  ASSERT_TRUE(eventually([&] { return slurp(folder / "c.txt") == "see"; }));
  EXPECT_GE(service->requests("list"), 2);
  EXPECT_EQ(service->requests("modify"), 0);
}

TEST_F(ReplicaTest, ALocalEditRacingARemoteChangeIsNotOverwritten) {
  const auto file = service->add(service->root(), "shared.txt", false, "base");
  start(true);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "shared.txt") == "base"; }));

  // The local edit goes to the service as an edit of the version the replica last received;
  // the remote change landed first, so the service keeps both.
  replica->stop();
  spit(folder / "shared.txt", "mine");
  service->write(file, "theirs");
  replica.reset();
  start(true);
  ASSERT_TRUE(eventually([&] { return service->conflicts() == 1; }));
  EXPECT_EQ(service->find(service->root(), "shared.txt (conflict)")->content, "mine");
  EXPECT_EQ(service->entry(file)->content, "theirs");
  // Nothing was lost, and the folder ends up as the service: the branch comes down beside
  // the other side's version.
  ASSERT_TRUE(eventually([&] {
    return slurp(folder / "shared.txt (conflict)") == "mine" &&
           slurp(folder / "shared.txt") == "theirs";
  }));

  // A remote delete of a file edited here keeps the edit, which goes up as a new file.
  const auto gone = service->add(service->root(), "gone.txt", false, "g");
  ASSERT_TRUE(eventually([&] { return slurp(folder / "gone.txt") == "g"; }));
  replica->stop();
  spit(folder / "gone.txt", "kept");
  service->erase(gone);
  replica.reset();
  start(true);
  ASSERT_TRUE(eventually([&] {
    auto e = service->find(service->root(), "gone.txt");
    return e && e->id != gone && e->content == "kept";
  }));
  EXPECT_EQ(slurp(folder / "gone.txt"), "kept");
}

TEST_F(ReplicaTest, ANewRemoteItemNeverReplacesALocalFileOfTheSameName) {
  start(true);
  ASSERT_TRUE(eventually([&] { return service->requests("list") >= 1; }));
  replica->stop();
  spit(folder / "same.txt", "local");
  service->add(service->root(), "same.txt", false, "remote");
  replica.reset();
  start(true);
  ASSERT_TRUE(eventually([&] { return said_line("same.txt"); }));
  EXPECT_EQ(slurp(folder / "same.txt"), "local");
}

// Names from the service never leave their folder nor take the replica's own names.
TEST_F(ReplicaTest, NamesThatCantBeAFileNameAreNotShown) {
  for (const char* name : {"..", "a/b", ".vesk-index", "."})
    service->add(service->root(), name, false, "x");
  service->add(service->root(), "fine.txt", false, "ok");
  start(true);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "fine.txt") == "ok"; }));
  EXPECT_TRUE(said_line("can't show an item named \"a/b\""));
  EXPECT_TRUE(said_line("can't show an item named \"..\""));
  EXPECT_FALSE(fs::exists(folder / "a"));
  EXPECT_FALSE(fs::exists(folder / ".vesk-index"));

  Replica other(ReplicaOptions{base / "other", {}, false, {}});
  auto refused = other.start({platform::Domain{{"../escape"}, "Team"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "a domain identifier can't name a file: \"../escape\"");
}

TEST(StatusLine, ShowsStateCountsCacheAndPlan) {
  provider::VeskShared::Status s;
  s.state = "offline";
  s.reason = "no network";
  s.queued = 3;
  s.conflicts.resize(1);
  s.cacheBytes = 1'234'567;
  s.cacheMaxBytes = 10'000'000'000;
  s.plan = provider::VeskShared::PlanInfo{"storage_full", "Storage is full", {}, 2, {}, "u"};
  EXPECT_EQ(status_line(s),
            "status: offline: no network (3 queued, 0 failed, 1 conflict, cache 1.2 MB of 10.0 "
            "GB, plan storage_full: Storage is full, 2 held)");
  EXPECT_EQ(human_bytes(999), "999 B");
  EXPECT_EQ(human_bytes(999'999), "1.0 MB");
}

}  // namespace
}  // namespace vesk::driver
