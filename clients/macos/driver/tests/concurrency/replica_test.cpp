// The replica folder driven against a small in-memory extension: the working set laid out as
// folders and placeholders, contents fetched on opening, local edits sent with the versions
// last received, remote changes brought down, and no edit lost to a racing remote change.

#include "vesk/driver/replica.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/capability.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "memory_extension.hpp"
#include "replica_store.hpp"
#include "test_files.hpp"
#include "vesk/driver/status_line.hpp"

namespace vesk::driver {
namespace {

using namespace std::chrono_literals;
using testing::MemoryExtension;
using testing::MemoryEntry;
using testing::MemoryService;
namespace fs = std::filesystem;

using testing::slurp;
using testing::spit;

template <class F>
bool eventually(F f, std::chrono::seconds limit = testing::kPatience) {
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

  void start(bool hydrate_all = false) { ASSERT_TRUE(try_start(hydrate_all).has_value()); }

  std::expected<void, std::string> try_start(bool hydrate_all) {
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
    o.unreadable = [this](std::size_t n) { unreadable = n; };
    o.waiting = [this](std::size_t n, std::string_view) { waiting = n; };
    o.meanwhile = meanwhile;
    o.crash_at = crash_at;
    o.not_synced = [this](std::size_t n, std::string_view why) {
      std::lock_guard lock(said_mu);
      not_synced = n;
      not_synced_why = why;
    };
    replica = std::make_unique<Replica>(std::move(o));
    folder = base / "replica" / "Team";
    return replica->start({platform::Domain{{"ws-1"}, "Team"}});
  }

  // Writes a new file after the changes a test made, and waits until it reaches the service:
  // the replica takes the folder's changes in order, so by then it has handled the earlier
  // ones, and what they sent is there to count.
  bool marker_sent(const std::string& name = "marker.txt") {
    spit(folder / name, "marker");
    return eventually([&] { return service->find(service->root(), name).has_value(); });
  }

  // Makes a remote change and waits until the replica has taken in its report: a file made
  // after it has gone up.
  bool reported(const std::function<void()>& change) {
    const int reports = service->requests("changes");
    change();
    return eventually([&] { return service->requests("changes") > reports; }) && marker_sent();
  }

  // Once the replica has asked for the changes after its listing and taken them in (a file
  // `name` made after has gone up): a change the test then makes untold stays untold.
  bool caught_up(const std::string& name = "ready.txt") {
    return eventually([&] { return service->requests("changes") > 0; }) && marker_sent(name);
  }

  // The folders a, holding x.txt, and b, synced and caught up: their ids.
  std::pair<std::string, std::string> two_folders() {
    const auto a = service->add(service->root(), "a", true);
    service->add(a, "x.txt", false, "x");
    const auto b = service->add(service->root(), "b", true);
    start(true);
    EXPECT_TRUE(eventually(
        [&] { return slurp(folder / "a" / "x.txt") == "x" && fs::is_directory(folder / "b"); }));
    EXPECT_TRUE(caught_up());
    return {a, b};
  }

  // Opens log.txt ("start\n" at the service, as `log`) for appending once it is in the folder,
  // appends a line and waits until the service has it; -1 when that fails.
  int appending(const std::string& log) {
    if (!eventually([&] { return slurp(folder / "log.txt") == "start\n"; })) return -1;
    const int fd = ::open((folder / "log.txt").c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) return -1;
    if (::write(fd, "one\n", 4) != 4 ||
        !eventually([&] { return service->entry(log)->content == "start\none\n"; })) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Keeps the replica waiting in the fetch of the placeholder `name` until the test calls
  // hold_fetches(false): what the test does meanwhile, it meets together.
  bool held_in_fetch(const std::string& name) {
    service->hold_fetches(true);
    const int fd = ::open((folder / name).c_str(), O_RDONLY);
    if (fd < 0) return false;
    ::close(fd);
    return eventually([&] { return service->fetches_waiting() == 1; });
  }

  // Keeps the replica waiting in the fetch of a new file, other.txt, until the test calls
  // hold_fetches(false): what the test does meanwhile, it meets together.
  bool held_in_new_fetch() {
    service->hold_fetches(true);
    service->add(service->root(), "other.txt", false, "other");
    return eventually([&] { return service->fetches_waiting() == 1; });
  }

  bool said_line(std::string_view part) { return !lines_with(part).empty(); }

  std::vector<std::string> lines_with(std::string_view part) {
    std::lock_guard lock(said_mu);
    std::vector<std::string> out;
    for (const auto& l : said)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

  std::size_t not_synced_now() {
    std::lock_guard lock(said_mu);
    return not_synced;
  }

  fs::path base;
  fs::path folder;
  std::shared_ptr<MemoryService> service;
  std::unique_ptr<Replica> replica;
  std::mutex said_mu;
  std::vector<std::string> said;
  std::atomic<std::size_t> unreadable{0};
  std::atomic<std::size_t> waiting{0};
  std::function<void(std::string_view)> meanwhile;  // given to the next start
  std::function<bool(std::string_view)> crash_at;    // given to the next start
  std::size_t not_synced = 0;  // guarded by said_mu
  std::string not_synced_why;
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
  ASSERT_TRUE(marker_sent());
  EXPECT_EQ(service->requests("modify"), 0);
  EXPECT_EQ(service->requests("create"), 1);  // the marker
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

// Hydrating everything, a file whose bytes can't be had (the disk is full) shows nowhere
// until they come, by themselves once they can: no file of zeros stands in for it. Meanwhile
// it takes a remote rename, and a local file made under its name is kept and goes up, the
// remote one coming in beside it.
TEST_F(ReplicaTest, AFileWhoseBytesCantBeHadShowsOnlyOnceTheyCome) {
  const auto docs = service->add(service->root(), "Docs", true);
  const auto a = service->add(docs, "a.txt", false, "alpha");
  service->add(service->root(), "c.txt", false, "gamma");
  service->fill_disk(true);
  start(/*hydrate_all=*/true);
  ASSERT_TRUE(eventually([&] { return service->requests("fetch") >= 2; }));
  ASSERT_TRUE(marker_sent());
  EXPECT_TRUE(fs::is_directory(folder / "Docs"));
  EXPECT_FALSE(fs::exists(folder / "Docs" / "a.txt"));
  EXPECT_FALSE(fs::exists(folder / "c.txt"));

  const int reports = service->requests("changes");
  service->rename(a, docs, "b.txt");
  ASSERT_TRUE(eventually([&] { return service->requests("changes") > reports; }));
  spit(folder / "c.txt", "mine");
  ASSERT_TRUE(marker_sent("marker-2.txt"));
  EXPECT_FALSE(fs::exists(folder / "Docs" / "b.txt"));

  service->fill_disk(false);
  ASSERT_TRUE(eventually([&] {
    return slurp(folder / "Docs" / "b.txt") == "alpha" && slurp(folder / "c 2.txt") == "gamma";
  }));
  EXPECT_FALSE(fs::exists(folder / "Docs" / "a.txt"));
  EXPECT_EQ(slurp(folder / "c.txt"), "mine");
  ASSERT_TRUE(eventually([&] {
    auto mine = service->find(service->root(), "c.txt");
    return mine && mine->content == "mine";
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
  ASSERT_TRUE(marker_sent());
  EXPECT_EQ(service->requests("modify"), modifies);
  EXPECT_EQ(service->requests("create"), creates + 1);  // the marker
  EXPECT_EQ(service->requests("delete"), 1);
}

// A move is sent as a move even when the scan doesn't see both of its folders at once: here
// the file goes into a folder made just before, which is scanned only once it is sent.
TEST_F(ReplicaTest, AMoveIntoAFolderMadeJustBeforeIsAMove) {
  const auto docs = service->add(service->root(), "Docs", true);
  const auto plan = service->add(docs, "plan.txt", false, "plan");
  service->add(service->root(), "held.txt", false, "held");
  start();
  ASSERT_TRUE(eventually(
      [&] { return fs::exists(folder / "Docs" / "plan.txt") && fs::exists(folder / "held.txt"); }));
  // The replica waits in a fetch while the folder is made and the file moved into it.
  service->hold_fetches(true);
  slurp(folder / "held.txt");
  ASSERT_TRUE(eventually([&] { return service->fetches_waiting() == 1; }));
  fs::create_directory(folder / "New");
  fs::rename(folder / "Docs" / "plan.txt", folder / "New" / "plan.txt");
  service->hold_fetches(false);

  std::optional<testing::MemoryEntry> arrived;
  ASSERT_TRUE(eventually([&] {
    auto made = service->find(service->root(), "New");
    if (made) arrived = service->find(made->id, "plan.txt");
    return arrived.has_value();
  }));
  EXPECT_EQ(arrived->id, plan);
  EXPECT_EQ(arrived->content, "plan");  // not the placeholder's zeros
  EXPECT_EQ(service->requests("delete"), 0);
}

// A new file goes once the writer who made it has closed it, with all it wrote; a further link
// to a file, which nobody writes, goes at once.
TEST_F(ReplicaTest, ANewFileGoesOnceItsWriterClosesIt) {
  start(true);
  ASSERT_TRUE(eventually([&] { return service->requests("list") >= 1; }));
  const int fd = ::open((folder / "open.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "part", 4), 4);
  // Two batches later the one that saw the file is handled.
  ASSERT_TRUE(marker_sent("first.txt"));
  ASSERT_TRUE(marker_sent("second.txt"));
  EXPECT_FALSE(service->find(service->root(), "open.txt"));
  fs::create_hard_link(folder / "first.txt", folder / "linked.txt");
  ASSERT_TRUE(eventually([&] { return service->find(service->root(), "linked.txt").has_value(); }));

  ASSERT_EQ(::write(fd, " and the rest", 13), 13);
  ASSERT_EQ(::close(fd), 0);
  ASSERT_TRUE(eventually([&] {
    auto e = service->find(service->root(), "open.txt");
    return e && e->content == "part and the rest";
  }));
  EXPECT_EQ(service->requests("modify"), 0);
}

// A crash between making new files and naming them: on restart each is in its place, once,
// and nothing goes up.
TEST_F(ReplicaTest, NewFilesCutShortByACrashAreNamedOnRestart) {
  for (const bool hydrate : {false, true}) {
    SCOPED_TRACE(hydrate ? "hydrating" : "placeholders");
    const auto dir = service->add(service->root(), hydrate ? "H" : "P", true);
    service->add(dir, "big.bin", false, std::string(5000, 'b'));
    service->add(dir, "small.txt", false, "small");
    ReplicaOptions o;
    o.folder = base / "replica";
    o.hydrate_all = hydrate;
    o.make_extension = [s = service, tmp = base / "ext-tmp"](const platform::Domain&) {
      return std::make_shared<MemoryExtension>(s, tmp);
    };
    o.say = [](std::string_view) {};
    std::atomic<bool> crashed{false};
    o.crash_at = [&](std::string_view point) {
      return (point == "placeholders recorded" || point == "file recorded") && !crashed.exchange(true);
    };
    replica = std::make_unique<Replica>(std::move(o));
    ASSERT_TRUE(replica->start({platform::Domain{{"ws-1"}, "Team"}}).has_value());
    ASSERT_TRUE(eventually([&] { return crashed.load(); }));
    replica.reset();
    platform::FileProviderManager::removeAll();
    start(hydrate);
    const fs::path sub = folder / (hydrate ? "H" : "P");
    ASSERT_TRUE(eventually([&] {
      return fs::exists(sub / "big.bin") && fs::exists(sub / "small.txt") &&
             fs::file_size(sub / "big.bin") == 5000 && fs::file_size(sub / "small.txt") == 5;
    }));
    ASSERT_TRUE(marker_sent(hydrate ? "m1.txt" : "m2.txt"));
    if (hydrate) {
      EXPECT_TRUE(slurp(sub / "big.bin") == std::string(5000, 'b'));
    }
    EXPECT_EQ(service->requests("modify"), 0);
    for (const auto& e : fs::recursive_directory_iterator(folder))
      EXPECT_FALSE(e.path().filename().string().starts_with(".vesk")) << e.path();
    EXPECT_FALSE(fs::exists(sub / "big 2.bin"));
    replica.reset();
    platform::FileProviderManager::removeAll();
  }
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

// A known file moved over another is a move and a delete at the service, not an edit.
TEST_F(ReplicaTest, AFileMovedOverAnotherTakesItsPlace) {
  const auto keep = service->add(service->root(), "file.txt", false, "old");
  const auto moved = service->add(service->root(), "new.txt", false, "new");
  start(true);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "new.txt") == "new"; }));
  fs::rename(folder / "new.txt", folder / "file.txt");
  ASSERT_TRUE(eventually([&] {
    auto e = service->entry(moved);
    return e && e->name == "file.txt" && !service->find(service->root(), "new.txt");
  }));
  EXPECT_TRUE(service->entry(keep)->deleted);
  EXPECT_EQ(service->find(service->root(), "file.txt")->content, "new");
}

TEST_F(ReplicaTest, AListingOfManyPagesLetsAKnownItemLeaveItsNameFirst) {
  service->set_page_size(2);
  const auto old = service->add(service->root(), "a.txt", false, "old");
  service->add(service->root(), "b.txt", false, "b");
  service->add(service->root(), "c.txt", false, "c");
  start();
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "c.txt"); }));
  EXPECT_TRUE(fs::exists(folder / "a.txt") && fs::exists(folder / "b.txt"));
  replica.reset();

  // While the replica is away the known a.txt becomes z.txt and a new a.txt comes; with the
  // change log gone the folder is listed afresh: the new a.txt on the first page, z.txt on
  // the last.
  service->rename(old, service->root(), "z.txt");
  const auto fresh = service->add(service->root(), "a.txt", false, "new!");
  service->forget_changes();
  const int pages = service->requests("page");
  start();
  ASSERT_TRUE(eventually([&] {
    return fs::exists(folder / "z.txt") && fs::exists(folder / "a.txt") &&
           fs::file_size(folder / "a.txt") == 4;
  }));
  EXPECT_GE(service->requests("page") - pages, 2);
  EXPECT_EQ(fs::file_size(folder / "z.txt"), 3u);
  EXPECT_FALSE(fs::exists(folder / "a 2.txt"));
  EXPECT_EQ(service->entry(fresh)->name, "a.txt") << "the new item kept its name";
  EXPECT_EQ(service->requests("modify"), 0);
}

// The folders of a first listing are listed ahead of the one being applied. A folder whose
// listing fails ends the listing there: what the listings started after it bring is not
// applied, nothing is taken as deleted on either side, and the listing that follows lays out
// the whole tree.
TEST_F(ReplicaTest, AFolderThatCantBeListedIsListedAgainAndNothingIsSent) {
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  std::vector<std::string> dirs;
  for (const auto& name : names) {
    dirs.push_back(service->add(service->root(), name, true));
    service->add(dirs.back(), "f.txt", false, name + name);
  }
  service->fail_listing(dirs[1], 1);
  start();
  ASSERT_TRUE(eventually([&] {
    return std::all_of(names.begin(), names.end(),
                       [&](const auto& n) { return fs::exists(folder / n / "f.txt"); });
  }));
  EXPECT_TRUE(said_line("can't list"));
  for (const auto& n : names) EXPECT_EQ(fs::file_size(folder / n / "f.txt"), 2u) << n;
  ASSERT_TRUE(marker_sent());
  EXPECT_EQ(service->requests("delete") + service->requests("modify"), 0);
  EXPECT_EQ(service->requests("create"), 1) << "only the marker";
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

// A file deleted here while the replica fetches the new version another device made: the
// folder still showed the old one, so the delete is of that version, which the service keeps
// as a branch; the new version comes back.
TEST_F(ReplicaTest, ADeleteWhileANewVersionIsFetchedIsOfTheVersionShown) {
  const auto file = service->add(service->root(), "c2.bin", false, "first");
  start(true);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "c2.bin") == "first"; }));
  service->hold_fetches(true);
  service->write(file, "second");
  ASSERT_TRUE(eventually([&] { return service->fetches_waiting() == 1; }));
  fs::remove(folder / "c2.bin");
  service->hold_fetches(false);
  ASSERT_TRUE(eventually([&] { return service->requests("delete") == 1; }));
  EXPECT_FALSE(service->entry(file)->deleted);
  // As the core tells the system once it has kept the delete as a branch.
  service->signal();
  EXPECT_TRUE(eventually([&] { return slurp(folder / "c2.bin") == "second"; }));
  EXPECT_EQ(service->entry(file)->content, "second");
}

// Both are kept, on both sides: the new item comes in under a free name, sent to the
// service, and the local file goes up under its own.
TEST_F(ReplicaTest, ANewRemoteItemNeverReplacesALocalFileOfTheSameName) {
  start(true);
  ASSERT_TRUE(eventually([&] { return service->requests("list") >= 1; }));
  replica->stop();
  spit(folder / "same.txt", "local");
  spit(folder / "same 2.txt", "local too");
  service->add(service->root(), "same.txt", false, "remote");
  replica.reset();
  start(true);
  ASSERT_TRUE(eventually([&] {
    auto mine = service->find(service->root(), "same.txt");
    auto mine_too = service->find(service->root(), "same 2.txt");
    auto theirs = service->find(service->root(), "same 3.txt");
    return mine && mine->content == "local" && mine_too && mine_too->content == "local too" &&
           theirs && theirs->content == "remote" && slurp(folder / "same 3.txt") == "remote";
  }));
  EXPECT_EQ(slurp(folder / "same.txt"), "local");
  EXPECT_EQ(service->live(), 3u);

  // A name another item leaves in the same report is free: no copy is made.
  const auto old = service->find(service->root(), "same.txt")->id;
  replica->stop();
  service->erase(old);
  service->add(service->root(), "same.txt", false, "replaced");
  replica.reset();
  start(true);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "same.txt") == "replaced"; }));
  EXPECT_FALSE(fs::exists(folder / "same 4.txt"));
  EXPECT_EQ(service->live(), 3u);
}

// A first listing of placeholders meets what this device holds under their names: a file,
// a folder and a link stay as they are, the link still pointing where it did and nothing
// written through it, and each new item comes in beside them under a free name.
TEST_F(ReplicaTest, NewPlaceholdersComeInBesideWhatHoldsTheirNames) {
  folder = base / "replica" / "Team";  // the domain's folder, made before the first start
  fs::create_directories(folder / "dir.txt");
  spit(folder / "file.txt", "local");
  spit(base / "outside.txt", "outside");
  fs::create_symlink(base / "outside.txt", folder / "link.txt");
  for (const char* name : {"file.txt", "dir.txt", "link.txt", "free.txt"})
    service->add(service->root(), name, false, std::string(7, 'r'));
  start();
  auto placeholder = [&](const fs::path& p) {
    return fs::is_regular_file(fs::symlink_status(p)) && fs::file_size(p) == 7;
  };
  ASSERT_TRUE(eventually([&] {
    for (const char* name : {"file 2.txt", "dir 2.txt", "link 2.txt"}) {
      auto e = service->find(service->root(), name);
      if (!e || e->content != std::string(7, 'r') || !placeholder(folder / name)) return false;
    }
    return placeholder(folder / "free.txt");
  }));
  EXPECT_EQ(slurp(folder / "file.txt"), "local");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder / "dir.txt")));
  EXPECT_TRUE(fs::is_symlink(folder / "link.txt"));
  EXPECT_EQ(slurp(base / "outside.txt"), "outside");
  EXPECT_FALSE(service->find(service->root(), "free 2.txt").has_value());
}

// A local file made under the name of a new item while the item comes down, or after a crash
// kept the item from being laid out: the same, and neither's bytes are taken for the other's.
TEST_F(ReplicaTest, ALocalFileMadeWhileANewItemComesDownIsKeptBesideIt) {
  // Kept beside it, with its bytes, and the new item with its own.
  auto both_kept = [&](const std::string& id, const std::string& local, const std::string& free,
                       const std::string& remote) {
    auto mine = service->find(service->root(), local);
    auto theirs = service->entry(id);
    return mine && mine->id != id && mine->content == slurp(folder / local) && theirs &&
           theirs->name == free && theirs->content == remote && slurp(folder / free) == remote;
  };
  start(true);
  ASSERT_TRUE(eventually([&] { return service->requests("list") >= 1; }));
  service->hold_fetches(true);
  const auto fetched = service->add(service->root(), "same.txt", false, "remote");
  ASSERT_TRUE(eventually([&] { return service->fetches_waiting() == 1; }));
  spit(folder / "same.txt", "local");
  service->hold_fetches(false);
  ASSERT_TRUE(eventually([&] { return both_kept(fetched, "same.txt", "same 2.txt", "remote"); }))
      << service->entry(fetched)->name << ": " << service->entry(fetched)->content;
  EXPECT_EQ(slurp(folder / "same.txt"), "local");

  replica->stop();
  const auto recorded = service->add(service->root(), "crash.txt", false, "remote too");
  {
    // Recorded as the replica records a new item before laying it out, and no further.
    auto store = ReplicaStore::open(base / "replica" / ".vesk" / "replica.db");
    ASSERT_TRUE(store.has_value());
    Record r;
    r.id = recorded;
    r.parent = platform::ItemIdentifier::rootContainer().rawValue;
    r.name = "crash.txt";
    r.size = 10;
    r.placeholder = true;
    ASSERT_TRUE((*store)->put("ws-1", r).has_value());
  }
  spit(folder / "crash.txt", "local too");
  replica.reset();
  start(true);
  ASSERT_TRUE(eventually([&] {
    return both_kept(recorded, "crash.txt", "crash 2.txt", "remote too");
  })) << service->entry(recorded)->name
      << ": " << service->entry(recorded)->content;
  EXPECT_EQ(slurp(folder / "crash.txt"), "local too");
  EXPECT_EQ(service->live(), 4u);
}

// A crash as a placeholder waits beside its place, laid out in the inode a file removed here
// had just freed: the placeholder goes to its own item's place, not to the removed file's,
// whose record still names that inode. No zeros go up, and the remove does.
TEST_F(ReplicaTest, AnArrivalInTheInodeOfAFileRemovedHereGoesToItsOwnPlace) {
  const auto d = service->add(service->root(), "d", true);
  auto crashed = std::make_shared<std::atomic<int>>(0);  // 1: armed, 2: crashed
  crash_at = [crashed](std::string_view point) {
    int armed = 1;
    return point == "placeholders recorded" && crashed->compare_exchange_strong(armed, 2);
  };
  start();
  ASSERT_TRUE(eventually([&] { return fs::is_directory(folder / "d"); }));
  spit(folder / "d" / "mine.txt", "my own bytes");
  ASSERT_TRUE(eventually([&] { return service->find(d, "mine.txt").has_value(); }));
  const auto mine = service->find(d, "mine.txt")->id;
  *crashed = 1;
  const auto arriving = service->add(service->root(), "new.txt", false, "remote bytes");
  ASSERT_TRUE(eventually([&] { return *crashed == 2; }));
  replica.reset();
  platform::FileProviderManager::removeAll();
  // The file removed here had the inode the placeholder took.
  std::uint64_t ino = 0;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".vesk-in-")) {
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      ino = st.st_ino;
    }
  ASSERT_NE(ino, 0u);
  {
    auto store = ReplicaStore::open(base / "replica" / ".vesk" / "replica.db");
    ASSERT_TRUE(store.has_value());
    auto records = (*store)->records("ws-1");
    ASSERT_TRUE(records.has_value());
    for (auto r : *records) {
      if (r.id != mine) continue;
      r.ino = ino;
      ASSERT_TRUE((*store)->put("ws-1", r).has_value());
    }
  }
  fs::remove(folder / "d" / "mine.txt");
  crash_at = nullptr;
  start();
  EXPECT_TRUE(eventually([&] {
    return fs::exists(folder / "new.txt") && fs::file_size(folder / "new.txt") == 12 &&
           service->entry(mine)->deleted &&
           !fs::exists(folder / "d" / "mine.txt");
  }));
  ASSERT_TRUE(marker_sent());
  EXPECT_EQ(service->entry(arriving)->content, "remote bytes");
  EXPECT_EQ(service->requests("modify"), 0);
}

TEST_F(ReplicaTest, LeftoversOfAnEarlierRunAreClearedAtStart) {
  fs::create_directories(base / "replica" / ".vesk" / "tmp" / "half");
  spit(base / "replica" / ".vesk" / "tmp" / ".vesk-up-0123", "a copy being sent");
  spit(base / "replica" / ".vesk" / "tmp" / "half" / "inner", "x");
  start();
  EXPECT_TRUE(fs::is_empty(base / "replica" / ".vesk" / "tmp"));
}

// A placeholder recorded before a crash kept it from being laid out, or laid out before its
// place on disk was recorded, is laid out again and never sent: not as a delete, not as
// contents.
TEST_F(ReplicaTest, APlaceholderCutShortByACrashIsNeverSent) {
  service->add(service->root(), "big.bin", false, std::string(4096, 'b'));
  service->add(service->root(), "gone.bin", false, std::string(512, 'g'));
  start();
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "gone.bin"); }));
  replica.reset();
  {
    auto store = ReplicaStore::open(base / "replica" / ".vesk" / "replica.db");
    ASSERT_TRUE(store.has_value());
    auto records = (*store)->records("ws-1");
    ASSERT_TRUE(records.has_value());
    for (auto r : *records) {
      r.set_seen(Fingerprint{});
      ASSERT_TRUE((*store)->put("ws-1", r).has_value());
    }
  }
  fs::remove(folder / "gone.bin");
  fs::remove(folder / "big.bin");
  spit(folder / "big.bin", std::string(4096, '\0'));
  start();
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "gone.bin"); }));
  EXPECT_EQ(fs::file_size(folder / "gone.bin"), 512u);
  // Opening them fetches their contents; nothing was sent.
  ASSERT_TRUE(eventually([&] { return slurp(folder / "big.bin") == std::string(4096, 'b'); }));
  EXPECT_EQ(service->requests("delete") + service->requests("create") +
                service->requests("modify"),
            0);
}

// An index record naming a place outside the replica is dropped when read, and nothing
// outside is touched when the folder is listed afresh.
TEST_F(ReplicaTest, AStoredNameThatLeavesTheFolderIsDropped) {
  fs::create_directories(base / "outside");
  spit(base / "outside" / "target.txt", "not the replica's");
  struct stat st {};
  ASSERT_EQ(::stat((base / "outside" / "target.txt").c_str(), &st), 0);
  fs::create_directories(base / "replica" / ".vesk");
  // The index as earlier versions wrote it, moved into the store at start; the record holds
  // what the outside file is, as if the replica had left it there.
  spit(base / "replica" / ".vesk" / "ws-1.json",
       fmt::format(R"({{"anchor":"1","records":[{{"id":"e9","parent":"{}",)"
                   R"("name":"../../outside/target.txt","dir":false,"contentVersion":"c",)"
                   R"("metadataVersion":"v1","size":{},"placeholder":false,"ino":{},)"
                   R"("fileSize":{},"mtime":{}}}]}})",
                   platform::ItemIdentifier::rootContainer().rawValue, st.st_size, st.st_ino,
                   st.st_size,
                   std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec));
  service->add(service->root(), "fine.txt", false, "ok");
  service->forget_changes();
  start(true);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "fine.txt") == "ok"; }));
  EXPECT_TRUE(said_line("dropped a damaged index record"));
  EXPECT_EQ(slurp(base / "outside" / "target.txt"), "not the replica's");
  EXPECT_FALSE(fs::exists(base / "replica" / ".vesk" / "ws-1.json"));
}

// Each workspace has a folder no other can take, whatever the names and the order, and
// keeps it.
TEST_F(ReplicaTest, EveryDomainHasAFolderOfItsOwn) {
  ReplicaOptions o;
  o.folder = base / "replica";
  o.make_extension = [s = service, tmp = base / "ext-tmp"](const platform::Domain&) {
    return std::make_shared<MemoryExtension>(s, tmp);
  };
  o.say = [](std::string_view) {};
  const platform::Domain named_like_an_id{{"ws-c"}, "ws-b"};
  const platform::Domain team{{"ws-a"}, "Team"};
  const platform::Domain also_team{{"ws-b"}, "Team"};
  const platform::Domain unusable{{"ws-d"}, "a/b"};
  std::vector<fs::path> first;
  {
    Replica r(o);
    ASSERT_TRUE(r.start({named_like_an_id, team, also_team, unusable}).has_value());
    for (const auto& d : {named_like_an_id, team, also_team, unusable})
      first.push_back(r.domain_folder(d.identifier));
  }
  platform::FileProviderManager::removeAll();
  EXPECT_EQ(first, (std::vector<fs::path>{o.folder / "ws-b", o.folder / "Team",
                                          o.folder / "Team 2", o.folder / "ws-d"}));
  // Another run, in another order and with a newcomer named like a folder in use.
  Replica r(o);
  const platform::Domain newcomer{{"ws-e"}, "Team 2"};
  ASSERT_TRUE(r.start({newcomer, also_team, unusable, team}).has_value());
  EXPECT_EQ(r.domain_folder(also_team.identifier), o.folder / "Team 2");
  EXPECT_EQ(r.domain_folder(team.identifier), o.folder / "Team");
  EXPECT_EQ(r.domain_folder(unusable.identifier), o.folder / "ws-d");
  EXPECT_EQ(r.domain_folder(newcomer.identifier), o.folder / "Team 2 2");
}

// Names from the service never leave their folder nor take the replica's own names.
TEST_F(ReplicaTest, NamesThatCantBeAFileNameAreNotShown) {
  for (const char* name : {"..", "a/b", ".vesk-index", "."})
    service->add(service->root(), name, false, "x");
  service->add(service->root(), "fine.txt", false, "ok");
  start(true);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "fine.txt") == "ok"; }));
  EXPECT_TRUE(said_line("a/b not synced: the name can't name a file here"));
  EXPECT_TRUE(said_line("/.. not synced: the name can't name a file here"));
  EXPECT_FALSE(fs::exists(folder / "a"));
  EXPECT_FALSE(fs::exists(folder / ".vesk-index"));

  ReplicaOptions others;
  others.folder = base / "other";
  Replica other(std::move(others));
  auto refused = other.start({platform::Domain{{"../escape"}, "Team"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "a domain identifier can't name a file: \"../escape\"");
}

// A link in place of the workspace's folder or of the replica's own, or a folder of another
// user: the replica doesn't start, and nothing is sent, written there or deleted.
TEST_F(ReplicaTest, RefusesAFolderThatIsALinkOrAnotherUsers) {
  struct Case {
    const char* name;
    bool after_a_run;  // planted after a first run, or before any
    // Plants the case; false when this process can't.
    std::function<bool(const fs::path& replica, const fs::path& outside)> plant;
    const char* error;
  };
  const auto link = [](const char* at) {
    return [at](const fs::path& replica, const fs::path& outside) {
      fs::remove_all(replica / at);
      fs::create_directory_symlink(outside, replica / at);
      return true;
    };
  };
  const Case cases[] = {
      {"workspace folder, first run", false, link("Team"), "Team is a symbolic link; not used"},
      {"workspace folder, later run", true, link("Team"), "Team is a symbolic link; not used"},
      {"own folder", true, link(".vesk"), ".vesk is a symbolic link; not used"},
      {"another user's folder", true,
       [](const fs::path& replica, const fs::path&) {
         return ::chown((replica / "Team").c_str(), 4242, 4242) == 0;
       },
       "Team belongs to another user; not used"},
  };
  service->add(service->root(), "a.txt", false, "alpha");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base / "replica");
    const fs::path outside = base / "outside";
    fs::remove_all(outside);
    fs::create_directories(outside);
    spit(outside / "private.txt", "private");
    fs::create_directories(base / "replica");
    if (c.after_a_run) {
      start(true);
      ASSERT_TRUE(eventually([&] { return slurp(folder / "a.txt") == "alpha"; }));
      replica.reset();
      platform::FileProviderManager::removeAll();
    }
    if (!c.plant(base / "replica", outside)) continue;
    const int deletes = service->requests("delete"), creates = service->requests("create");
    auto started = try_start(true);
    ASSERT_FALSE(started.has_value());
    EXPECT_NE(started.error().find(c.error), std::string::npos) << started.error();
    replica.reset();
    platform::FileProviderManager::removeAll();
    EXPECT_EQ(service->requests("delete"), deletes);
    EXPECT_EQ(service->requests("create"), creates);
    EXPECT_EQ(service->live(), 1u);
    std::vector<fs::path> there;
    for (const auto& e : fs::directory_iterator(outside)) there.push_back(e.path().filename());
    EXPECT_EQ(there, std::vector<fs::path>{"private.txt"});
    EXPECT_EQ(slurp(outside / "private.txt"), "private");
  }
}

// Links inside the workspace, in place of a folder or as new entries, are not followed: what
// they lead to is neither sent nor written.
TEST_F(ReplicaTest, LinksInsideTheFolderAreNotFollowed) {
  const auto docs = service->add(service->root(), "Docs", true);
  service->add(docs, "plan.txt", false, "plan");
  start(true);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "Docs" / "plan.txt") == "plan"; }));
  replica.reset();
  const fs::path outside = base / "outside";
  fs::create_directories(outside);
  spit(outside / "private.txt", "private");
  fs::remove_all(folder / "Docs");
  fs::create_directory_symlink(outside, folder / "Docs");
  fs::create_symlink(outside / "private.txt", folder / "link.txt");
  fs::create_directory_symlink(outside, folder / "linked");
  start(true);
  // The folder replaced by a link is gone from here, so it goes; the links are not sent.
  ASSERT_TRUE(eventually([&] { return service->entry(docs)->deleted && said_line("linked"); }));
  EXPECT_TRUE(said_line("link.txt not synced: a symbolic link"));
  service->add(service->root(), "after.txt", false, "after");
  ASSERT_TRUE(eventually([&] { return slurp(folder / "after.txt") == "after"; }));
  for (const auto& e : service->all()) {
    EXPECT_NE(e.content, "private") << e.name;
    EXPECT_NE(e.name, "private.txt");
  }
  std::vector<fs::path> there;
  for (const auto& e : fs::directory_iterator(outside)) there.push_back(e.path().filename());
  EXPECT_EQ(there, std::vector<fs::path>{"private.txt"});
}

// The workspace's folder exchanged with a link to a folder outside right when the replica has
// looked at it and is about to act in it, and put back once that piece of work is done:
// nothing the link leads to is sent, written or removed, and nothing of the workspace is
// deleted at the service.
TEST_F(ReplicaTest, AFolderExchangedWithALinkLeadsNowhereOutside) {
  const auto docs = service->add(service->root(), "Docs", true);
  service->add(docs, "plan.txt", false, "plan");
  const auto a = service->add(service->root(), "a.txt", false, "alpha");
  const fs::path outside = base / "outside";
  const std::map<fs::path, std::string> planted = {
      {"private.txt", "private"}, {"a.txt", "outside a"}, {"Docs/plan.txt", "outside plan"}};
  fs::create_directories(outside / "Docs");
  for (const auto& [name, text] : planted) spit(outside / name, text);
  const fs::path team = base / "replica" / "Team", link = base / "replica" / "Team.link";
  fs::create_directories(base / "replica");
  fs::create_directory_symlink(outside, link);

  // Kept by the hook, which the replica may call until it is stopped.
  struct Swap {
    std::mutex mu;
    std::string armed;  // the point where the folder is to be exchanged
    bool swapped = false, fired = false;
  };
  auto swap = std::make_shared<Swap>();
  meanwhile = [swap, team, link](std::string_view point) {
    std::lock_guard lock(swap->mu);
    if (swap->swapped ? point != "done" : point != swap->armed) return;
    EXPECT_EQ(::renameat2(AT_FDCWD, team.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0)
        << std::strerror(errno);
    swap->swapped = !swap->swapped;
    if (swap->swapped) swap->armed.clear();
    swap->fired = true;
  };
  start(true);
  ASSERT_TRUE(eventually([&] {
    return slurp(team / "a.txt") == "alpha" && slurp(team / "Docs" / "plan.txt") == "plan";
  }));

  struct Case {
    const char* point;
    std::function<void()> reach;  // makes the replica come to the point
  };
  const Case cases[] = {
      {"list", [&] { spit(team / "new.txt", "new"); }},
      {"remove", [&] { service->erase(a); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    {
      std::lock_guard lock(swap->mu);
      swap->armed = c.point;
      swap->fired = false;
    }
    c.reach();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(swap->mu);
      return swap->fired && !swap->swapped;
    }));
    ASSERT_TRUE(marker_sent(fmt::format("marker-{}.txt", c.point)));
    EXPECT_EQ(service->requests("delete"), 0);
    EXPECT_EQ(service->requests("modify"), 0);
    EXPECT_FALSE(service->entry(docs)->deleted);
    for (const auto& sent : service->sent()) {
      EXPECT_NE(sent.name, "private.txt");
      EXPECT_EQ(sent.content.find("outside"), std::string::npos) << sent.name;
      EXPECT_NE(sent.content, "private") << sent.name;
    }
    std::map<fs::path, std::string> there;
    for (const auto& e : fs::recursive_directory_iterator(outside)) {
      if (!e.is_directory()) there[e.path().lexically_relative(outside)] = slurp(e.path());
    }
    EXPECT_EQ(there, planted);
  }
  EXPECT_FALSE(fs::exists(team / "a.txt"));  // the remote delete reached the workspace
  EXPECT_EQ(slurp(team / "new.txt"), "new");
}

// With every file fetched at once, a file appears only with all its bytes: none while its
// contents are on their way, and no placeholder of zeros.
TEST_F(ReplicaTest, HydratingEverythingShowsOnlyCompleteFiles) {
  const std::string big(256 * 1024, 'b');
  service->add(service->root(), "big.bin", false, big);
  service->hold_fetches(true);
  start(/*hydrate_all=*/true);
  ASSERT_TRUE(eventually([&] { return service->fetches_waiting() == 1; }));
  std::vector<fs::path> shown;
  for (const auto& e : fs::directory_iterator(folder)) shown.push_back(e.path().filename());
  EXPECT_EQ(shown, std::vector<fs::path>{});
  service->hold_fetches(false);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "big.bin") == big; }));

  // Also when a crash kept a recorded file from being laid out.
  replica.reset();
  {
    auto store = ReplicaStore::open(base / "replica" / ".vesk" / "replica.db");
    ASSERT_TRUE(store.has_value());
    auto records = (*store)->records("ws-1");
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 1u);
    Record r = records->front();
    r.placeholder = true;
    r.set_seen(Fingerprint{});
    ASSERT_TRUE((*store)->put("ws-1", r).has_value());
  }
  fs::remove(folder / "big.bin");
  service->hold_fetches(true);
  start(/*hydrate_all=*/true);
  ASSERT_TRUE(eventually([&] { return service->fetches_waiting() == 1; }));
  EXPECT_FALSE(fs::exists(folder / "big.bin"));
  service->hold_fetches(false);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "big.bin") == big; }));
}

// Reads as the user would: without the power to read any file, which root has.
class WithoutReadingAnyFile {
 public:
  WithoutReadingAnyFile() {
    if (::geteuid() != 0) return;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutReadingAnyFile() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }
  bool works() const { return ::geteuid() != 0 || active_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// A file or folder that can't be read is told, with its reason, and counted; once its mode
// lets it be read it is sent.
TEST_F(ReplicaTest, UnreadableFilesAreToldAndSentOnceReadable) {
  WithoutReadingAnyFile user;
  if (!user.works()) GTEST_SKIP() << "can't give up reading every file";
  start(true);
  ASSERT_TRUE(eventually([&] { return service->requests("changes") >= 1; }));
  // Made unreadable under a name the replica leaves alone, then renamed at once.
  fs::create_directories(folder / ".vesk-Locked");
  spit(folder / ".vesk-locked.txt", "locked");
  spit(folder / ".vesk-Locked" / "inner.txt", "inner");
  fs::permissions(folder / ".vesk-locked.txt", fs::perms::none);
  fs::permissions(folder / ".vesk-Locked", fs::perms::none);
  fs::rename(folder / ".vesk-locked.txt", folder / "locked.txt");
  fs::rename(folder / ".vesk-Locked", folder / "Locked");
  spit(folder / "plain.txt", "plain");

  ASSERT_TRUE(eventually([&] { return unreadable == 2; })) << unreadable;
  EXPECT_TRUE(said_line("locked.txt: Permission denied"));
  EXPECT_TRUE(said_line("Locked: Permission denied"));
  ASSERT_TRUE(eventually([&] { return service->find(service->root(), "plain.txt").has_value(); }));
  EXPECT_FALSE(service->find(service->root(), "locked.txt"));
  LocalCounts counted;
  counted.unreadable = unreadable;
  EXPECT_NE(status_line(provider::VeskShared::Status{}, counted).find(", 2 unreadable)"),
            std::string::npos);

  fs::permissions(folder / "locked.txt", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(folder / "Locked", fs::perms::owner_all);
  ASSERT_TRUE(eventually([&] {
    auto file = service->find(service->root(), "locked.txt");
    auto dir = service->find(service->root(), "Locked");
    auto inner = dir ? service->find(dir->id, "inner.txt") : std::nullopt;
    return file && file->content == "locked" && inner && inner->content == "inner";
  }));
  EXPECT_TRUE(eventually([&] { return unreadable == 0; }));
}

// A file written to all the time doesn't hold back the others: a quiet file goes up while
// the busy one is still being appended to.
TEST_F(ReplicaTest, ABusyFileDoesNotHoldBackTheOthers) {
  start(true);
  ASSERT_TRUE(eventually([&] { return service->requests("changes") >= 1; }));
  std::atomic<bool> stop{false}, gave_up{false};
  std::thread busy([&] {
    // Written to for longer than the quiet file is waited for.
    const auto end = std::chrono::steady_clock::now() + testing::kPatience + 30s;
    while (!stop) {
      if (std::chrono::steady_clock::now() > end) {
        gave_up = true;
        return;
      }
      std::ofstream(folder / "busy.log", std::ios::app) << "line\n";
      std::this_thread::sleep_for(50ms);
    }
  });
  spit(folder / "quiet.txt", "quiet");
  const bool sent = eventually(
      [&] {
        auto e = service->find(service->root(), "quiet.txt");
        return e && e->content == "quiet";
      });
  const bool busy_then = !gave_up;
  stop = true;
  busy.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(busy_then) << "the quiet file went up only once the busy one was left alone";
}

// A change that can't go up for a reason that can pass (no space where the core keeps bodies)
// waits, is counted with its reason, and goes up by itself once it can: nobody touches the
// file again.
TEST_F(ReplicaTest, AChangeThatCantGoUpYetWaitsAndIsRetried) {
  std::mutex mu;
  std::size_t waiting = 0;
  std::string reason;
  ReplicaOptions o;
  o.folder = base / "replica";
  o.make_extension = [s = service, tmp = base / "ext-tmp"](const platform::Domain&) {
    return std::make_shared<MemoryExtension>(s, tmp);
  };
  o.say = [](std::string_view) {};
  o.waiting = [&](std::size_t n, std::string_view why) {
    std::lock_guard lock(mu);
    waiting = n;
    reason = why;
  };
  replica = std::make_unique<Replica>(std::move(o));
  folder = base / "replica" / "Team";
  ASSERT_TRUE(replica->start({platform::Domain{{"ws-1"}, "Team"}}).has_value());
  ASSERT_TRUE(eventually([&] { return service->requests("list") >= 1; }));

  service->fail_creates(2);
  spit(folder / "new.txt", "kept for later");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return waiting == 1;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_NE(reason.find("No space left on device"), std::string::npos) << reason;
    EXPECT_NE(reason.find("new.txt"), std::string::npos) << reason;
  }
  ASSERT_TRUE(eventually([&] {
    auto e = service->find(service->root(), "new.txt");
    return e && e->content == "kept for later";
  }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return waiting == 0;
  }));
  EXPECT_EQ(service->requests("create"), 3);
}

// The free name a new item takes beside a local file of its name is one a file can have, also
// beside a name as long as names can be: shortened, between characters.
TEST_F(ReplicaTest, AFreeNameBesideTheLongestNameFits) {
  struct Case {
    std::string name;  // 255 bytes
    std::string copy;
  };
  std::string wide;
  for (int i = 0; i < 125; ++i) wide += "\xc3\xa9";
  const std::vector<Case> cases = {
      {std::string(251, 's') + ".txt", std::string(249, 's') + " 2.txt"},
      {wide + "w.txt", wide.substr(0, 248) + " 2.txt"},
  };
  start(true);
  ASSERT_TRUE(eventually([&] { return service->requests("list") >= 1; }));
  replica->stop();
  for (const auto& c : cases) {
    ASSERT_EQ(c.name.size(), 255u);
    spit(folder / c.name, "local");
    service->add(service->root(), c.name, false, "remote");
  }
  replica.reset();
  start(true);
  for (const auto& c : cases) {
    ASSERT_TRUE(eventually([&] {
      auto theirs = service->find(service->root(), c.copy);
      auto mine = service->find(service->root(), c.name);
      return theirs && theirs->content == "remote" && slurp(folder / c.copy) == "remote" && mine &&
             mine->content == "local";
    })) << c.copy;
    EXPECT_EQ(slurp(folder / c.name), "local");
  }
  EXPECT_EQ(not_synced_now(), 0u);
}

// What the replica doesn't send or can't show is counted for the status and named once in the
// log, however often its folder is scanned or listed again; once it goes, it no longer counts.
// Each name holds a token of its own ("r1", "l1"...), which no other line holds.
TEST_F(ReplicaTest, WhatIsNotSyncedIsCountedAndNamedOnce) {
  const std::string control = "the name has a control character";
  const std::string not_a_name = "the name can't name a file here";
  struct Case {
    std::string token;
    std::string name;
    std::string why;
  };
  // Items of the service, in one change report.
  const std::vector<Case> remote = {
      {"r1", "r1\nbreak.txt", control},
      {"r2", "r2\x1b]0;title\x07.txt", control},
      {"r3", "r3\xc2\x85next-line.txt", control},
      {"r4", std::string("r4\0nul.txt", 10), not_a_name},
      {"r5", "r5/slash.txt", not_a_name},
      {"r6", ".vesk-r6", not_a_name},
      {"r7", "r7" + std::string(300, 'x'), "the name is longer than 255 bytes"},
  };
  // Local entries: made as files, but for the folder, the links and the pipe.
  const std::vector<Case> local = {
      {"l1", "l1\nbreak.txt", control},
      {"l2", "l2\ttab.txt", control},
      {"l3", "l3\xff\xfe.txt", "the name is not UTF-8"},
      {"l4", "l4\x7f folder", control},
      {"l5", "l5-link", "a symbolic link"},
      {"l6", "l6-pipe", "neither a file nor a folder"},
      {"l7", "sub-folder/l7-link", "a symbolic link"},
  };
  // Two folders of the service, each the other's parent.
  const std::vector<Case> cycle = {{"k1", "k1-folder", "no known parent"},
                                   {"k2", "k2-folder", "no known parent"}};
  const auto each_named_once = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.token);
      const auto lines = lines_with(c.token);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(" not synced: " + c.why), std::string::npos) << printable(lines[0]);
      // As the driver prints it: one line, its control characters escaped.
      EXPECT_EQ(printable(lines[0]).find_first_of("\n\x1b\x7f"), std::string::npos);
    }
  };

  start();
  ASSERT_TRUE(eventually([&] { return service->requests("changes") >= 1; }));
  std::vector<std::string> remote_ids;
  service->batch([&](MemoryService::Batch& b) {
    for (const auto& c : remote) remote_ids.push_back(b.add(service->root(), c.name, false, "x"));
  });
  const fs::path outside = base / "outside.txt";
  spit(outside, "private");
  for (const auto& c : local) {
    const fs::path p = folder / c.name;
    if (c.token == "l4") {
      fs::create_directory(p);
      spit(p / "inner.txt", "inner");
    } else if (c.token == "l5" || c.token == "l7") {
      fs::create_directories(p.parent_path());
      fs::create_symlink(outside, p);
    } else if (c.token == "l6") {
      ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
    } else {
      spit(p, "local");
    }
  }
  const std::size_t refused = remote.size() + local.size();
  ASSERT_TRUE(eventually([&] { return not_synced_now() == refused; })) << not_synced_now();
  each_named_once(remote);
  each_named_once(local);
  {
    std::lock_guard lock(said_mu);
    LocalCounts counted;
    counted.not_synced = not_synced;
    counted.not_synced_reason = not_synced_why;
    const auto line = status_line(provider::VeskShared::Status{}, counted);
    EXPECT_NE(line.find(fmt::format(", {} not synced (", refused)), std::string::npos) << line;
    EXPECT_NE(not_synced_why.find(folder.string()), std::string::npos) << not_synced_why;
  }

  // Neither folder of the cycle comes in.
  std::vector<std::string> cycle_ids;
  service->batch([&](MemoryService::Batch& b) {
    cycle_ids.push_back(b.add(service->root(), cycle[0].name, true));
    cycle_ids.push_back(b.add(cycle_ids[0], cycle[1].name, true));
    b.rename(cycle_ids[0], cycle_ids[1], cycle[0].name);
  });
  ASSERT_TRUE(eventually([&] { return not_synced_now() == refused + 2; })) << not_synced_now();
  each_named_once(cycle);

  // Scans, change reports and a listing afresh tell none of them again; the listing doesn't
  // reach the cycle, which is no longer counted.
  ASSERT_TRUE(marker_sent());
  service->forget_changes();
  service->add(service->root(), "after.txt", false, "after");
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "after.txt"); }));
  ASSERT_TRUE(marker_sent("marker 2.txt"));
  ASSERT_TRUE(eventually([&] { return not_synced_now() == refused; })) << not_synced_now();
  each_named_once(remote);
  each_named_once(local);
  each_named_once(cycle);
  EXPECT_EQ(service->requests("create"), 3) << "only the markers and the sub-folder";
  for (const auto& e : service->all()) EXPECT_NE(e.content, "private") << e.name;
  EXPECT_FALSE(fs::exists(folder / remote[0].name));

  // Gone on either side, or with the folder that held it: no longer counted.
  for (const auto& id : remote_ids) service->erase(id);
  for (const auto& c : local) fs::remove_all(folder / *fs::path(c.name).begin());
  ASSERT_TRUE(eventually([&] { return not_synced_now() == 0; })) << not_synced_now();
}

// A first listing of nothing whose change report fails, as when the extension lists what it
// kept (nothing yet) while the service can't be reached, is told as failed with the reason; a
// fetch that fails names the file and the reason.
TEST_F(ReplicaTest, FailuresAreToldWithTheirReason) {
  service->fail_changes(1);
  start();
  ASSERT_TRUE(eventually([&] { return said_line("can't list"); }));
  EXPECT_TRUE(
      said_line("Team: can't list: NSFileProviderErrorDomain -1004: the service can't be "
                "reached"));
  EXPECT_FALSE(said_line("listed"));
  service->add(service->root(), "a.txt", false, "alpha");
  ASSERT_TRUE(eventually([&] { return said_line("Team: listed 1 items"); }));

  service->fail_fetches(1);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "a.txt") == "alpha"; }));
  EXPECT_TRUE(
      said_line(fmt::format("Team: can't fetch {}: NSFileProviderErrorDomain -1004: the "
                            "service can't be reached",
                            (folder / "a.txt").string())));
}

// The names a folder shows, the replica's own left out, in order.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    if (!n.starts_with(".vesk")) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Remote, one report: folder Docs deleted, a new Docs (another item) holding b.txt.
TEST_F(ReplicaTest, AFolderReplacedInOneReportTakesItsName) {
  const auto docs = service->add(service->root(), "Docs", true);
  service->add(docs, "a.txt", false, "a");
  start(true);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "Docs" / "a.txt") == "a"; }));
  std::string fresh;
  service->batch([&](MemoryService::Batch& b) {
    b.erase(docs);
    fresh = b.add(service->root(), "Docs", true);
    b.add(fresh, "b.txt", false, "b");
  });
  ASSERT_TRUE(eventually([&] { return slurp(folder / "Docs" / "b.txt") == "b"; }));
  ASSERT_TRUE(marker_sent());
  EXPECT_EQ(names(folder), (std::vector<std::string>{"Docs", "marker.txt"}));
  EXPECT_EQ(names(folder / "Docs"), (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(service->entry(fresh)->name, "Docs");
}

// A new file saved as link(tmp, final); unlink(tmp) reaches the service.
TEST_F(ReplicaTest, ANewFileSavedThroughALinkIsSent) {
  start(true);
  ASSERT_TRUE(eventually([&] { return service->requests("list") >= 1; }));
  spit(folder / "final.part", "linked bytes");
  ASSERT_EQ(::link((folder / "final.part").c_str(), (folder / "final.txt").c_str()), 0);
  ASSERT_EQ(::unlink((folder / "final.part").c_str()), 0);
  ASSERT_TRUE(marker_sent());
  EXPECT_TRUE(eventually([&] {
    auto e = service->find(service->root(), "final.txt");
    return e && e->content == "linked bytes";
  }));
  EXPECT_FALSE(service->find(service->root(), "final.part"));
}

// A file written in a new folder while the folder goes up is never created half written.
TEST_F(ReplicaTest, AFileHeldOpenInANewFolderIsNotSentHalfWritten) {
  start(true);
  ASSERT_TRUE(eventually([&] { return service->requests("list") >= 1; }));
  fs::create_directory(folder / "New");
  const int fd = ::open((folder / "New" / "f.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "first half", 10), 10);
  ASSERT_TRUE(eventually([&] { return service->find(service->root(), "New").has_value(); }));
  ASSERT_TRUE(marker_sent());  // the batches that saw New/f.txt are handled
  ASSERT_EQ(::write(fd, " and the rest", 13), 13);
  ASSERT_EQ(::close(fd), 0);
  const auto dir = service->find(service->root(), "New")->id;
  ASSERT_TRUE(eventually([&] {
    auto e = service->find(dir, "f.txt");
    return e && e->content == "first half and the rest";
  }));
  for (const auto& s : service->sent())
    EXPECT_FALSE(s.name == "f.txt" && s.content == "first half") << s.kind << " sent half the file";
}

// Remote swap of a.txt and b.txt in one report.
TEST_F(ReplicaTest, ARemoteSwapInOneReportIsShown) {
  const auto a = service->add(service->root(), "a.txt", false, "alpha");
  const auto b = service->add(service->root(), "b.txt", false, "beta");
  start(true);
  ASSERT_TRUE(eventually(
      [&] { return slurp(folder / "a.txt") == "alpha" && slurp(folder / "b.txt") == "beta"; }));
  service->batch([&](MemoryService::Batch& x) {
    x.rename(a, service->root(), "b.txt");
    x.rename(b, service->root(), "a.txt");
  });
  EXPECT_TRUE(eventually(
      [&] { return slurp(folder / "a.txt") == "beta" && slurp(folder / "b.txt") == "alpha"; }));
  ASSERT_TRUE(marker_sent());
  EXPECT_EQ(names(folder), (std::vector<std::string>{"a.txt", "b.txt", "marker.txt"}));
  EXPECT_EQ(service->live(), 3u);
}

// Two-step saves (O_TRUNC and close, then the contents a moment later) send no empty
// version.
TEST_F(ReplicaTest, TwoStepSavesSendNoEmptyVersion) {
  const auto doc = service->add(service->root(), "doc.txt", false, "v0");
  start(true);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "doc.txt") == "v0"; }));
  for (int i = 1; i <= 10; ++i) {
    int fd = ::open((folder / "doc.txt").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::this_thread::sleep_for(20ms);  // the moment between the two steps, as an editor makes
    const std::string text = fmt::format("version {}", i);
    fd = ::open((folder / "doc.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return service->entry(doc)->content == text; }));
  }
  // The moment between the steps only makes the race likely; a machine stalled for longer
  // than the quiet spell may let one empty version through, which the bound allows.
  int empty = 0;
  for (const auto& s : service->sent()) empty += s.content.empty() ? 1 : 0;
  EXPECT_LE(empty, 1) << "empty versions were sent";
}

// Bytes a program appends through a descriptor it holds open while a remote version of the
// file arrives are not lost.
TEST_F(ReplicaTest, AppendsAcrossARemoteEditAreKept) {
  const auto log = service->add(service->root(), "log.txt", false, "start\n");
  start(true);
  const int fd = appending(log);
  ASSERT_GE(fd, 0);
  // The remote version waits while the file is held open.
  ASSERT_TRUE(reported([&] { service->write(log, "remote\n"); }));
  ASSERT_EQ(::write(fd, "two\n", 4), 4);
  ::close(fd);
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : service->all())
      if (e.content == "start\none\ntwo\n") return true;
    return false;
  })) << "the appended line is nowhere on the service";
  // Then the folder shows the service's version.
  EXPECT_TRUE(eventually([&] { return slurp(folder / "log.txt") == "remote\n"; }));
}

// A remote edit of c6/f.txt arriving after c6 was renamed here lands in the renamed
// folder.
TEST_F(ReplicaTest, ARemoteEditAfterALocalFolderRenameLands) {
  const auto c6 = service->add(service->root(), "c6", true);
  const auto f = service->add(c6, "f.txt", false, "old");
  start(true);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "c6" / "f.txt") == "old"; }));
  // The replica waits in the fetch of a new item while the folder is renamed here and the
  // edit is made there.
  ASSERT_TRUE(held_in_new_fetch());
  fs::rename(folder / "c6", folder / "c6-renamed");
  service->write(f, "remote bytes");
  service->hold_fetches(false);
  EXPECT_TRUE(eventually([&] {
    auto dir = service->entry(c6);
    return dir && dir->name == "c6-renamed" &&
           slurp(folder / "c6-renamed" / "f.txt") == "remote bytes";
  })) << slurp(folder / "c6-renamed" / "f.txt");
  EXPECT_EQ(service->entry(f)->content, "remote bytes");
  EXPECT_FALSE(fs::exists(folder / "c6"));
}

// The service moves f5.txt into d7 while d7 is deleted here: the delete of d7 doesn't take
// f5.txt, which this device never showed in it.
TEST_F(ReplicaTest, AFolderDeletedHereKeepsAFileMovedIntoItThere) {
  const auto d7 = service->add(service->root(), "d7", true);
  service->add(d7, "in.txt", false, "in");
  const auto f5 = service->add(service->root(), "f5.txt", false, "five");
  start(true);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "f5.txt") == "five"; }));
  // The replica waits in a fetch while both happen, then meets them together.
  ASSERT_TRUE(held_in_new_fetch());
  fs::remove_all(folder / "d7");
  service->rename(f5, d7, "f5.txt");
  service->hold_fetches(false);
  EXPECT_TRUE(eventually([&] {
    auto e = service->entry(f5);
    if (!e || e->deleted) return false;
    const fs::path here = e->parent == d7 ? folder / "d7" / "f5.txt" : folder / e->name;
    return slurp(here) == "five" && e->content == "five";
  }));
}

// As above, but the name the file has here went meanwhile to another item there, whose delete
// here the service doesn't take (it was renamed since it was shown): the file goes back
// beside it under a free name, and the delete of the folder doesn't take it.
TEST_F(ReplicaTest, AFileMovedIntoAFolderDeletedHereGoesBackUnderAFreeName) {
  const auto d7 = service->add(service->root(), "d7", true);
  const auto f5 = service->add(service->root(), "f5.txt", false, "five");
  const auto g = service->add(service->root(), "g.txt", false, "gee");
  start(true);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "g.txt") == "gee"; }));
  ASSERT_TRUE(held_in_new_fetch());
  fs::remove_all(folder / "d7");
  fs::remove(folder / "g.txt");
  service->batch([&](auto& b) {
    b.rename(f5, d7, "f5.txt");
    b.rename(g, service->root(), "f5.txt");
  });
  service->hold_fetches(false);
  EXPECT_TRUE(eventually([&] {
    auto e = service->entry(f5);
    if (!e || e->deleted || e->parent != service->root() || e->name == "f5.txt") return false;
    return slurp(folder / e->name) == "five" && slurp(folder / "f5.txt") == "gee" &&
           service->entry(d7)->deleted;
  }));
}

// New contents and new names for r1.txt (to r3.txt) and r3.txt (to z.txt), both open for
// writing here: both wait. The service then deletes r3.txt's item, which the replica hears
// of only later. r1.txt, closed, is tried again and finds r3.txt's record still on its new
// name: it waits for that record to go, and then takes the name.
TEST_F(ReplicaTest, AnItemWhoseNameARecordDeletedThereHoldsTakesItOnceTheDeleteIsTold) {
  const auto e1 = service->add(service->root(), "r1.txt", false, "one");
  const auto e2 = service->add(service->root(), "r3.txt", false, "three");
  start(true);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "r3.txt") == "three"; }));
  ASSERT_TRUE(caught_up());
  const int fd1 = ::open((folder / "r1.txt").c_str(), O_WRONLY);
  const int fd3 = ::open((folder / "r3.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd1, 0);
  ASSERT_GE(fd3, 0);
  ASSERT_TRUE(reported([&] {
    service->batch([&](auto& b) {
      b.write(e2, "three v2");
      b.rename(e2, service->root(), "z.txt");
      b.write(e1, "one v2");
      b.rename(e1, service->root(), "r3.txt");
    });
  }));
  service->batch([&](auto& b) { b.erase(e2); }, /*tell=*/false);
  ::close(fd1);
  ASSERT_TRUE(caught_up("closed.txt"));
  ::close(fd3);
  service->signal();
  EXPECT_TRUE(eventually([&] {
    return slurp(folder / "r3.txt") == "one v2" && !fs::exists(folder / "r1.txt") &&
           !fs::exists(folder / "z.txt");
  }));
  EXPECT_EQ(not_synced_now(), 0u);
}

// A folder made here inside a folder the service deleted meanwhile: the deleted folder comes
// back holding it, with its file.
TEST_F(ReplicaTest, ANewFolderInAFolderDeletedThereGoesUpWithIt) {
  const auto rd1 = service->add(service->root(), "rd1", true);
  start(true);
  ASSERT_TRUE(eventually([&] { return fs::is_directory(folder / "rd1"); }));
  ASSERT_TRUE(caught_up());
  service->batch([&](auto& b) { b.erase(rd1); }, /*tell=*/false);
  const int creates = service->requests("create");
  fs::create_directory(folder / "rd1" / "d25");
  // Its create is refused for want of a parent before the replica hears of the delete.
  ASSERT_TRUE(eventually([&] { return service->requests("create") > creates; }));
  spit(folder / "rd1" / "d25" / "f.txt", "kept");
  service->signal();
  EXPECT_TRUE(eventually([&] {
    auto dir = service->find(service->root(), "rd1");
    auto sub = dir ? service->find(dir->id, "d25") : std::nullopt;
    auto f = sub ? service->find(sub->id, "f.txt") : std::nullopt;
    return f && f->content == "kept";
  }));
}

// The replica stopped after it took a report that moved f2.txt into rd1 and before it
// applied it; rd1 was deleted here meanwhile. On restart the delete of rd1 doesn't take
// f2.txt, which this device never showed in it.
TEST_F(ReplicaTest, AFolderDeletedWhileStoppedKeepsAFileMovedIntoItUnseen) {
  const auto rd1 = service->add(service->root(), "rd1", true);
  const auto f2 = service->add(service->root(), "f2.txt", false, "two");
  start(true);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "f2.txt") == "two"; }));
  ASSERT_TRUE(marker_sent());
  replica.reset();
  platform::FileProviderManager::removeAll();
  service->batch([&](auto& b) { b.rename(f2, rd1, "f2.txt"); }, /*tell=*/false);
  service->told();
  fs::remove_all(folder / "rd1");
  start(true);
  EXPECT_TRUE(eventually([&] {
    auto e = service->entry(f2);
    return e && !e->deleted && !service->entry(rd1)->deleted == fs::exists(folder / "rd1") &&
           slurp(e->parent == rd1 ? folder / "rd1" / "f2.txt" : folder / e->name) == "two";
  }));
}

// A new file refused because the service has an unseen item of its name goes up once the
// report that brings the item frees the name.
TEST_F(ReplicaTest, ANewFileRefusedForATakenNameGoesUpWhenTheNameIsFree) {
  start(true);
  ASSERT_TRUE(caught_up());
  std::string theirs;
  service->batch([&](auto& b) { theirs = b.add(service->root(), "r2.txt", false, "theirs"); },
                 /*tell=*/false);
  const int creates = service->requests("create");
  spit(base / "r2.txt", "mine");
  fs::rename(base / "r2.txt", folder / "r2.txt");
  ASSERT_TRUE(eventually([&] { return service->requests("create") > creates; }));
  service->rename(theirs, service->root(), "rn.txt");
  EXPECT_TRUE(eventually([&] {
    auto mine = service->find(service->root(), "r2.txt");
    return mine && mine->content == "mine" && slurp(folder / "rn.txt") == "theirs";
  }));
}

// The folder's top level and the service's hold the same files, with the same bytes.
bool same_top(const fs::path& folder, const MemoryService& service) {
  std::map<std::string, std::string> here, there;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) here[e.path().filename().string()] = slurp(e.path());
  for (const auto& e : service.all())
    if (!e.deleted && !e.dir && e.parent == service.root()) there[e.name] = e.content;
  return here == there;
}

// The service swaps a.txt and b.txt while b.txt is saved here by an editor (a new file in its
// place): the folder shows the swap, the save is kept (the service branches it: it was made
// on the version before the rename), and nothing is left over or held back.
TEST_F(ReplicaTest, ARemoteSwapMeetingALocalSaveKeepsTheSave) {
  const auto a = service->add(service->root(), "a.txt", false, "alpha");
  const auto b = service->add(service->root(), "b.txt", false, "beta");
  start(true);
  ASSERT_TRUE(eventually(
      [&] { return slurp(folder / "a.txt") == "alpha" && slurp(folder / "b.txt") == "beta"; }));
  // The replica waits in a fetch while both happen, then meets them together.
  ASSERT_TRUE(held_in_new_fetch());
  spit(base / "saved", "mine");
  fs::rename(base / "saved", folder / "b.txt");
  service->batch([&](MemoryService::Batch& x) {
    x.rename(a, service->root(), "b.txt");
    x.rename(b, service->root(), "a.txt");
  });
  service->hold_fetches(false);
  // The save was of b's version before the swap: the service branches it, and tells so.
  ASSERT_TRUE(eventually([&] { return service->conflicts() == 1; }));
  service->signal();
  EXPECT_TRUE(eventually([&] {
    auto all = service->all();
    const bool kept = std::any_of(all.begin(), all.end(), [](const auto& e) {
      return !e.deleted && e.content == "mine";
    });
    return kept && slurp(folder / "a.txt") == "beta" && slurp(folder / "b.txt") == "alpha" &&
           same_top(folder, *service);
  })) << names(folder).size() << " here, " << service->live() << " there" << [&] {
    std::string o;
    for (auto& n : names(folder)) o += " H:" + n;
    for (auto& e : service->all()) o += fmt::format(" S:{}:{}:{}:{}", e.id, e.name, e.content, e.deleted);
    return o;
  }();
  ASSERT_TRUE(marker_sent());
  EXPECT_TRUE(eventually([&] { return same_top(folder, *service); }));
}

// A program appends to a placeholder before its bytes come (nothing here holds its open()
// until they are in), where it is or after moving it: the bytes go under what it appended,
// and no zeros go up.
TEST_F(ReplicaTest, AppendsToAPlaceholderGoAfterItsBytes) {
  const auto log = service->add(service->root(), "log.txt", false, "start\n");
  const auto moved = service->add(service->root(), "moved.txt", false, "first\n");
  service->add(service->root(), "other.txt", false, "other");
  start();
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "other.txt"); }));
  service->hold_fetches(true);
  // Appended to where it is: the replica waits in its fetch meanwhile.
  int fd = ::open((folder / "log.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(eventually([&] { return service->fetches_waiting() == 1; }));
  ASSERT_EQ(::write(fd, "more\n", 5), 5);
  ::close(fd);
  // Moved, then appended to.
  fs::rename(folder / "moved.txt", folder / "there.txt");
  fd = ::open((folder / "there.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "second\n", 7), 7);
  ::close(fd);
  service->hold_fetches(false);
  EXPECT_TRUE(eventually([&] {
    return service->entry(log)->content == "start\nmore\n" &&
           slurp(folder / "log.txt") == "start\nmore\n" &&
           service->entry(moved)->name == "there.txt" &&
           service->entry(moved)->content == "first\nsecond\n" &&
           slurp(folder / "there.txt") == "first\nsecond\n";
  })) << service->entry(log)->content.size() << " " << service->entry(moved)->content.size();
  for (const auto& s : service->sent())
    EXPECT_EQ(s.content.find('\0'), std::string::npos) << "zeros went up";
}

// New bytes from the service for a placeholder a program holds open for appending: the file
// stays the placeholder it opened, and what is appended goes up after the new bytes.
TEST_F(ReplicaTest, NewBytesForAPlaceholderBeingAppendedToGoUnderTheAppend) {
  const auto log = service->add(service->root(), "log.txt", false, "start\n");
  start();
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "log.txt"); }));
  const int fd = ::open((folder / "log.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(reported([&] { service->write(log, "start, then longer\n"); }));
  ASSERT_EQ(::write(fd, "more\n", 5), 5);
  ::close(fd);
  EXPECT_TRUE(eventually([&] {
    return service->entry(log)->content == "start, then longer\nmore\n" &&
           slurp(folder / "log.txt") == "start, then longer\nmore\n";
  })) << service->entry(log)->content.size();
  for (const auto& s : service->sent())
    EXPECT_EQ(s.content.find('\0'), std::string::npos) << "zeros went up";
}

// The service deletes a file a program is still writing here: the file stays, and all it
// wrote goes up as a new file.
TEST_F(ReplicaTest, AFileBeingWrittenIsKeptWhenTheServiceDeletesIt) {
  const auto log = service->add(service->root(), "log.txt", false, "start\n");
  start(true);
  const int fd = appending(log);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(reported([&] { service->erase(log); }));
  ASSERT_EQ(::write(fd, "two\n", 4), 4);
  ::close(fd);
  EXPECT_TRUE(eventually([&] {
    auto e = service->find(service->root(), "log.txt");
    return e && e->content == "start\none\ntwo\n" && slurp(folder / "log.txt") == e->content;
  }));
}

// A folder moved here while the service deletes it: it stays, as the user's move, and the
// placeholders it held go with their items; their zeros never go up.
TEST_F(ReplicaTest, PlaceholdersInAFolderMovedHereAndDeletedThereAreNotSent) {
  const auto d3 = service->add(service->root(), "d3", true);
  service->add(d3, "r.txt", false, "remote");
  service->add(service->root(), "other.txt", false, "other");
  start();
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "d3" / "r.txt"); }));
  // The replica waits in a fetch while both happen, then meets them together.
  ASSERT_TRUE(held_in_fetch("other.txt"));
  fs::rename(folder / "d3", folder / "m20");
  service->erase(d3);
  service->hold_fetches(false);
  ASSERT_TRUE(marker_sent());
  EXPECT_TRUE(eventually([&] {
    return !fs::exists(folder / "m20" / "r.txt") && !fs::exists(folder / "d3") &&
           service->live() == (fs::exists(folder / "m20") ? 3u : 2u);
  }));
  for (const auto& s : service->sent())
    EXPECT_NE(s.content, std::string(6, '\0')) << "a placeholder's zeros went up";
}

// A file the service deleted, found moved here, is removed; written to just as that is done
// (after its folder was listed), it stays and goes up as a new file.
TEST_F(ReplicaTest, AnEditOfAFileDeletedThereAsItIsRemovedIsKept) {
  const auto f = service->add(service->root(), "f.txt", false, "remote");
  service->add(service->root(), "other.txt", false, "other");
  auto armed = std::make_shared<std::atomic<bool>>(false);
  meanwhile = [armed, file = base / "replica" / "Team" / "g.txt"](std::string_view point) {
    if (point == "create" && armed->exchange(false)) spit(file, "mine");
  };
  start();
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "f.txt"); }));
  ASSERT_TRUE(held_in_fetch("other.txt"));
  fs::rename(folder / "f.txt", folder / "g.txt");
  service->erase(f);
  armed->store(true);
  service->hold_fetches(false);
  EXPECT_TRUE(eventually([&] {
    auto g = service->find(service->root(), "g.txt");
    return g && g->content == "mine" && slurp(folder / "g.txt") == "mine";
  }));
  EXPECT_FALSE(*armed);
}

// A folder moved here after the service deleted it, before the replica heard of it: once the
// report of the delete comes, the folder goes up as a new one with what was edited in it; what
// was not is gone with the service's delete.
TEST_F(ReplicaTest, AFolderMovedHereAfterTheServiceDeletedItGoesUpAsNew) {
  const auto d = service->add(service->root(), "d", true);
  service->add(d, "kept.txt", false, "old");
  service->add(d, "same.txt", false, "same");
  start(true);
  ASSERT_TRUE(eventually([&] {
    return slurp(folder / "d" / "kept.txt") == "old" && slurp(folder / "d" / "same.txt") == "same";
  }));
  // Nothing the replica was told before is still to be taken in when the delete is made.
  ASSERT_TRUE(caught_up("before.txt"));
  service->batch([&](auto& b) { b.erase(d); }, /*tell=*/false);
  const int modifies = service->requests("modify");
  fs::rename(folder / "d", folder / "m");
  // The move is refused: the service has no such item.
  ASSERT_TRUE(eventually([&] { return service->requests("modify") > modifies; }));
  spit(folder / "m" / "kept.txt", "edited");
  service->signal();
  EXPECT_TRUE(eventually([&] {
    auto m = service->find(service->root(), "m");
    auto kept = m ? service->find(m->id, "kept.txt") : std::nullopt;
    return kept && kept->content == "edited" && !fs::exists(folder / "m" / "same.txt") &&
           !service->find(m->id, "same.txt");
  }));
}

// A placeholder swapped with a file of another folder, where the scan of its old folder sees
// the swap done but the other folder's scan comes later: the placeholder's item is not taken
// for deleted by the file that took its name; it moves where it went.
TEST_F(ReplicaTest, APlaceholderSwappedIntoAFolderScannedLaterIsMovedNotDeleted) {
  const auto p = service->add(service->root(), "p.txt", false, "remote");
  const auto d = service->add(service->root(), "d", true);
  const auto f = service->add(d, "f.txt", false, "local");
  // The first step is in the top folder alone; the rest happen while it is listed.
  auto armed = std::make_shared<std::atomic<bool>>(false);
  meanwhile = [armed, top = base / "replica" / "Team"](std::string_view point) {
    if (point != "list" || !armed->exchange(false)) return;
    fs::rename(top / "d" / "f.txt", top / "p.txt");
    fs::rename(top / "swap.tmp", top / "d" / "f.txt");
  };
  start();
  ASSERT_TRUE(eventually(
      [&] { return fs::exists(folder / "p.txt") && slurp(folder / "d" / "f.txt") == "local"; }));
  ASSERT_TRUE(caught_up("before.txt"));
  armed->store(true);
  fs::rename(folder / "p.txt", folder / "swap.tmp");
  ASSERT_TRUE(eventually([&] { return !*armed; }));
  ASSERT_TRUE(marker_sent());
  EXPECT_TRUE(eventually([&] {
    auto pe = service->entry(p);
    auto fe = service->entry(f);
    return pe && !pe->deleted && pe->parent == d && pe->name == "f.txt" && fe && !fe->deleted &&
           fe->parent == service->root() && fe->name == "p.txt";
  }));
  EXPECT_EQ(slurp(folder / "p.txt"), "local");
  for (const auto& s : service->sent())
    EXPECT_NE(s.content, std::string(6, '\0')) << "a placeholder's zeros went up";
}

// The service deletes a placeholder the user has just moved, and the replica stops before it
// looks where it went: on restart the placeholder is removed there, not sent as a new file of
// zeros.
TEST_F(ReplicaTest, APlaceholderMovedAndDeletedThereIsNotSentAfterACrash) {
  const auto d = service->add(service->root(), "d", true);
  const auto r = service->add(d, "r.txt", false, "remote");
  service->add(service->root(), "other.txt", false, "other");
  struct Plan {
    std::atomic<bool> armed{false}, crashed{false};
  };
  auto plan = std::make_shared<Plan>();
  crash_at = [plan](std::string_view point) {
    return point == "placeholders made" && plan->armed && !plan->crashed.exchange(true);
  };
  start();
  ASSERT_TRUE(eventually(
      [&] { return fs::exists(folder / "d" / "r.txt") && fs::exists(folder / "other.txt"); }));
  ASSERT_TRUE(caught_up("before.txt"));
  // The replica waits in a fetch while the report comes and the file moves: the report goes
  // first, and the replica stops while laying out what it brings.
  ASSERT_TRUE(held_in_fetch("other.txt"));
  plan->armed = true;
  service->batch([&](MemoryService::Batch& b) {
    b.erase(r);
    b.add(service->root(), "n.txt", false, "new");
  });
  fs::rename(folder / "d" / "r.txt", folder / "x.txt");
  service->hold_fetches(false);
  ASSERT_TRUE(eventually([&] { return plan->crashed.load(); }));
  replica.reset();
  platform::FileProviderManager::removeAll();
  crash_at = nullptr;
  start();
  ASSERT_TRUE(marker_sent());
  EXPECT_TRUE(eventually([&] { return fs::exists(folder / "n.txt") && !fs::exists(folder / "x.txt"); }));
  EXPECT_FALSE(service->find(service->root(), "x.txt"));
  for (const auto& s : service->sent())
    EXPECT_NE(s.content, std::string(6, '\0')) << "a placeholder's zeros went up";
}

// A file written in a folder whose parent is moved before the replica looks: it goes up from
// where the move took it.
TEST_F(ReplicaTest, AFileWrittenInAFolderMovedWithItsParentIsSent) {
  const auto a = service->add(service->root(), "a", true);
  const auto b = service->add(a, "b", true);
  service->add(service->root(), "other.txt", false, "other");
  start();
  ASSERT_TRUE(eventually(
      [&] { return fs::exists(folder / "a" / "b") && fs::exists(folder / "other.txt"); }));
  ASSERT_TRUE(caught_up("before.txt"));
  // The replica waits in a fetch while both happen, then meets them together.
  ASSERT_TRUE(held_in_fetch("other.txt"));
  spit(folder / "a" / "b" / "new.txt", "new");
  fs::rename(folder / "a", folder / "c");
  service->hold_fetches(false);
  EXPECT_TRUE(eventually([&] {
    auto n = service->find(b, "new.txt");
    return n && n->content == "new" && service->entry(a)->name == "c";
  }));
}

// A program opens a file for writing just as the replica removes it for the service's delete:
// either the open finds no file, or what it writes is kept and goes up as a new file.
TEST_F(ReplicaTest, AWriteAsTheServiceDeletesAFileIsRefusedOrKept) {
  const auto f = service->add(service->root(), "f.txt", false, "old");
  // -1: not tried yet; 0: the open found no file; 1: written.
  auto wrote = std::make_shared<std::atomic<int>>(-1);
  meanwhile = [wrote, file = base / "replica" / "Team" / "f.txt"](std::string_view point) {
    if (point != "remove" || *wrote != -1) return;
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) {
      *wrote = 0;
      return;
    }
    *wrote = ::write(fd, "mine", 4) == 4 ? 1 : 0;
    ::close(fd);
  };
  start(true);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "f.txt") == "old"; }));
  service->erase(f);
  ASSERT_TRUE(eventually([&] { return *wrote != -1; }));
  ASSERT_TRUE(marker_sent());
  if (*wrote == 1) {
    EXPECT_TRUE(eventually([&] {
      auto e = service->find(service->root(), "f.txt");
      return slurp(folder / "f.txt") == "oldmine" && e && e->content == "oldmine";
    }));
  } else {
    EXPECT_TRUE(eventually([&] { return !fs::exists(folder / "f.txt"); }));
  }
}

// A program opens a file for writing just as new contents from the service take its place:
// the file it holds keeps its name, so what it writes then goes up instead of being lost with
// the old file.
TEST_F(ReplicaTest, AFileOpenedAsNewContentsArriveKeepsWhatIsWrittenToIt) {
  const auto f = service->add(service->root(), "f.txt", false, "old");
  auto armed = std::make_shared<std::atomic<bool>>(false);
  auto fd = std::make_shared<std::atomic<int>>(-1);
  meanwhile = [armed, fd, file = base / "replica" / "Team" / "f.txt"](std::string_view point) {
    if (point == "replace" && armed->exchange(false)) *fd = ::open(file.c_str(), O_WRONLY);
  };
  start();
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "f.txt"); }));
  armed->store(true);
  service->write(f, "new and longer");
  ASSERT_TRUE(eventually([&] { return *fd >= 0; }));
  ASSERT_TRUE(marker_sent());
  ASSERT_EQ(::ftruncate(*fd, 0), 0);
  ASSERT_EQ(::write(*fd, "mine", 4), 4);
  ::close(*fd);
  // Written over the old contents, it goes up against them: both are kept.
  EXPECT_TRUE(eventually([&] {
    const auto all = service->all();
    auto mine = std::ranges::find(all, std::string("mine"), &MemoryEntry::content);
    return mine != all.end() && slurp(folder / mine->name) == "mine";
  }));
  EXPECT_EQ(service->entry(f)->content, "new and longer");
}

// A file swapped with a placeholder just as the replica reads it to send it, new or edited:
// what it read then is the placeholder's zeros. Nothing goes up as that file; the folder is
// scanned again and the swap goes up (an edited file moved is sent as a new one).
TEST_F(ReplicaTest, AFileSwappedWithAPlaceholderAsItIsReadIsNotSentAsZeros) {
  const auto p1 = service->add(service->root(), "p1.txt", false, "remote one");
  const auto p2 = service->add(service->root(), "p2.txt", false, "remote two");
  struct Swap {
    std::mutex mu;
    std::optional<std::pair<std::string, std::string>> names;
  };
  auto swap = std::make_shared<Swap>();
  meanwhile = [swap, top = base / "replica" / "Team"](std::string_view point) {
    std::lock_guard lock(swap->mu);
    if (point != "snapshot" || !swap->names) return;
    const auto [a, b] = *std::exchange(swap->names, std::nullopt);
    fs::rename(top / a, top / "swap.tmp");
    fs::rename(top / b, top / a);
    fs::rename(top / "swap.tmp", top / b);
  };
  const auto swapped = [&] {
    std::lock_guard lock(swap->mu);
    return !swap->names;
  };
  start();
  ASSERT_TRUE(eventually(
      [&] { return fs::exists(folder / "p1.txt") && fs::exists(folder / "p2.txt"); }));
  spit(folder / "k.txt", "known");
  ASSERT_TRUE(eventually([&] { return service->find(service->root(), "k.txt").has_value(); }));

  // A new file, then a known one edited: each written, then swapped with a placeholder.
  const std::array<std::tuple<std::string, std::string, std::string>, 2> cases = {
      {{"n.txt", "p1.txt", p1}, {"k.txt", "p2.txt", p2}}};
  for (const auto& [file, placeholder, id] : cases) {
    SCOPED_TRACE(file);
    {
      std::lock_guard lock(swap->mu);
      swap->names = {file, placeholder};
    }
    spit(folder / file, "written " + file);
    ASSERT_TRUE(eventually(swapped));
    EXPECT_TRUE(eventually([&] {
      auto written = service->find(service->root(), placeholder);
      return service->entry(id)->name == file && written && written->content == "written " + file;
    }));
  }
  ASSERT_TRUE(marker_sent());
  for (const auto& e : service->all())
    EXPECT_EQ(e.content.find('\0'), std::string::npos) << e.name;
  EXPECT_EQ(service->entry(p1)->content, "remote one");
  EXPECT_EQ(service->entry(p2)->content, "remote two");
}

// A crash between recording a file being brought in and giving it its name, then a file made
// here under that name before the restart: the item comes in beside it, and neither
// overwrites the other.
TEST_F(ReplicaTest, AFileMadeWhereACrashLeftAnArrivalIsKeptBesideIt) {
  auto crashed = std::make_shared<std::atomic<bool>>(false);
  crash_at = [crashed](std::string_view point) {
    return point == "file recorded" && !crashed->exchange(true);
  };
  const auto id = service->add(service->root(), "same.txt", false, "remote");
  start(true);
  ASSERT_TRUE(eventually([&] { return crashed->load(); }));
  replica.reset();
  platform::FileProviderManager::removeAll();
  spit(folder / "same.txt", "local");
  crash_at = nullptr;
  start(true);
  EXPECT_TRUE(eventually([&] {
    auto theirs = service->entry(id);
    auto mine = service->find(service->root(), "same.txt");
    return theirs && theirs->name == "same 2.txt" && theirs->content == "remote" &&
           slurp(folder / "same 2.txt") == "remote" && mine && mine->content == "local" &&
           slurp(folder / "same.txt") == "local";
  })) << service->entry(id)->name << ": " << service->entry(id)->content;
}

// A remote change held while a writer has the file open, and a crash at a later report: the
// change is applied after the restart, though the report that brought it is behind the anchor.
TEST_F(ReplicaTest, ARemoteChangeHeldAcrossACrashIsAppliedAfterIt) {
  const auto f = service->add(service->root(), "f.txt", false, "old");
  auto plan = std::make_shared<std::atomic<int>>(0);  // 1: armed, 2: crashed
  crash_at = [plan](std::string_view point) {
    int armed = 1;
    return point == "file recorded" && plan->compare_exchange_strong(armed, 2);
  };
  start(true);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "f.txt") == "old"; }));
  const int fd = ::open((folder / "f.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  service->write(f, "new");
  ASSERT_TRUE(caught_up("before.txt"));
  EXPECT_EQ(slurp(folder / "f.txt"), "old");  // held while the writer has it open
  *plan = 1;
  service->add(service->root(), "n.txt", false, "next");
  ASSERT_TRUE(eventually([&] { return *plan == 2; }));
  ::close(fd);
  replica.reset();
  platform::FileProviderManager::removeAll();
  crash_at = nullptr;
  start(true);
  EXPECT_TRUE(eventually([&] {
    return slurp(folder / "f.txt") == "new" && slurp(folder / "n.txt") == "next";
  }));
  EXPECT_EQ(service->entry(f)->content, "new");
}

// A remote swap meets a file saved here, and the replica stops before the report ends: the
// saved file, moved out of the way, takes a name again after the restart and its edit goes
// up.
TEST_F(ReplicaTest, AFileMovedAsideForASwapIsPutBackAfterACrash) {
  service->add(service->root(), "other.txt", false, "other");
  auto plan = std::make_shared<std::atomic<int>>(0);  // 1: armed, 2: crashed
  crash_at = [plan](std::string_view point) {
    int armed = 1;
    return point == "placeholders recorded" && plan->compare_exchange_strong(armed, 2);
  };
  start();
  spit(folder / "a.txt", "alpha");
  spit(folder / "b.txt", "beta");
  ASSERT_TRUE(eventually([&] {
    return service->find(service->root(), "a.txt") && service->find(service->root(), "b.txt");
  }));
  const auto a = service->find(service->root(), "a.txt")->id;
  const auto b = service->find(service->root(), "b.txt")->id;
  ASSERT_TRUE(caught_up("before.txt"));
  // The replica waits in a fetch while both happen, then meets them together.
  ASSERT_TRUE(held_in_fetch("other.txt"));
  *plan = 1;
  service->batch([&](MemoryService::Batch& x) {
    x.rename(b, service->root(), "a.txt");
    x.rename(a, service->root(), "b.txt");
  });
  // Saved as a new file over b.txt, still open for writing when the report comes: the scan
  // waits for its close.
  const int fd = ::open((base / "saved").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "mine", 4), 4);
  fs::rename(base / "saved", folder / "b.txt");
  service->hold_fetches(false);
  ASSERT_TRUE(eventually([&] { return *plan == 2; }));
  ::close(fd);
  replica.reset();
  platform::FileProviderManager::removeAll();
  crash_at = nullptr;
  start();
  // The edit goes up (branched at the service, as it was made on the version before the
  // swap), and the folder ends as the service has it.
  const auto mine = [](const auto& all) {
    return std::any_of(all.begin(), all.end(),
                       [](const auto& e) { return !e.deleted && e.content == "mine"; });
  };
  ASSERT_TRUE(eventually([&] { return mine(service->all()); }));
  service->signal();
  EXPECT_TRUE(eventually([&] {
    return slurp(folder / "b.txt") == "alpha" && same_top(folder, *service);
  }));
  EXPECT_TRUE(mine(service->all()));
}

// A file the replica was bringing in when it stopped waits beside its place; on restart the
// user moves its folder just after the scan listed it: the item is not taken as deleted, and
// the file takes its place where the folder went.
TEST_F(ReplicaTest, AnArrivalCutShortInAFolderMovedAsTheScanRunsIsKept) {
  const auto d = service->add(service->root(), "d", true);
  auto plan = std::make_shared<std::atomic<int>>(0);  // 1: armed, 2: crashed
  crash_at = [plan](std::string_view point) {
    int armed = 1;
    return point == "file recorded" && plan->compare_exchange_strong(armed, 2);
  };
  start(true);
  ASSERT_TRUE(eventually([&] { return fs::is_directory(folder / "d"); }));
  *plan = 1;
  const auto r = service->add(d, "r.txt", false, "remote");
  ASSERT_TRUE(eventually([&] { return *plan == 2; }));
  replica.reset();
  platform::FileProviderManager::removeAll();
  crash_at = nullptr;
  // The folder is listed before the top one; the move comes as the top one is.
  auto listed = std::make_shared<std::atomic<int>>(0);
  meanwhile = [listed, top = base / "replica" / "Team"](std::string_view point) {
    if (point == "list" && ++*listed == 2) fs::rename(top / "d", top / "m");
  };
  start(true);
  ASSERT_TRUE(marker_sent());
  EXPECT_TRUE(eventually([&] {
    return slurp(folder / "m" / "r.txt") == "remote" && service->entry(d)->name == "m";
  }));
  EXPECT_FALSE(service->entry(r)->deleted);
}

// Two names swapped at the service while the user moves their folder here: the swap waits
// for the move to go up, and is then applied whole.
TEST_F(ReplicaTest, ARemoteSwapInAFolderMovedHereMeanwhileIsApplied) {
  const auto d = service->add(service->root(), "d", true);
  const auto a = service->add(d, "a.txt", false, "alpha");
  const auto b = service->add(d, "b.txt", false, "beta");
  start(true);
  ASSERT_TRUE(eventually([&] {
    return slurp(folder / "d" / "a.txt") == "alpha" && slurp(folder / "d" / "b.txt") == "beta";
  }));
  // The replica waits in a fetch while both happen, then meets them together.
  ASSERT_TRUE(held_in_new_fetch());
  fs::rename(folder / "d", folder / "m");
  service->batch([&](MemoryService::Batch& x) {
    x.rename(a, d, "b.txt");
    x.rename(b, d, "a.txt");
  });
  service->hold_fetches(false);
  EXPECT_TRUE(eventually([&] {
    return slurp(folder / "m" / "a.txt") == "beta" && slurp(folder / "m" / "b.txt") == "alpha" &&
           service->entry(d)->name == "m";
  }));
  // Each name is the item the service has under it.
  spit(folder / "m" / "a.txt", "edited");
  EXPECT_TRUE(eventually([&] { return service->entry(b)->content == "edited"; }));
  EXPECT_EQ(service->entry(a)->content, "alpha");
}

// Two folders moved into each other, one here and one at the service: the service refuses the
// local move (a folder can't hold itself), so the folder moved here goes back where the service
// has it and takes the other in. What was made in it here goes up, and nothing is left waiting.
TEST_F(ReplicaTest, FoldersMovedIntoEachOtherOnBothSidesEndAsTheServiceHasThem) {
  const auto [a, b] = two_folders();
  service->batch([&](auto& x) { x.rename(a, b, "a"); }, /*tell=*/false);
  const int modifies = service->requests("modify");
  fs::rename(folder / "b", folder / "a" / "b");
  ASSERT_TRUE(eventually([&] { return service->requests("modify") > modifies; }));
  spit(folder / "a" / "b" / "new.txt", "made here");
  service->signal();
  EXPECT_TRUE(eventually([&] {
    auto made = service->find(b, "new.txt");
    return slurp(folder / "b" / "a" / "x.txt") == "x" &&
           slurp(folder / "b" / "new.txt") == "made here" && made &&
           made->content == "made here" && waiting == 0;
  }));
  EXPECT_EQ(service->entry(a)->parent, b);
  EXPECT_EQ(service->entry(b)->parent, service->root());
  EXPECT_FALSE(fs::exists(folder / "a"));
}

// The service moves a folder into one deleted here meanwhile: the move is not left out, and
// the delete doesn't take the folder, which was never shown in there.
TEST_F(ReplicaTest, AFolderMovedThereIntoOneDeletedHereWaitsForTheDelete) {
  const auto [a, b] = two_folders();
  // The replica waits in a fetch while both happen, then meets the move before the delete.
  ASSERT_TRUE(held_in_new_fetch());
  service->batch([&](MemoryService::Batch& x) { x.rename(a, b, "a"); });
  fs::remove_all(folder / "b");
  service->hold_fetches(false);
  EXPECT_TRUE(eventually([&] {
    return service->entry(b)->deleted && !fs::exists(folder / "b") &&
           service->entry(a)->parent == service->root() && slurp(folder / "a" / "x.txt") == "x";
  }));
  ASSERT_TRUE(marker_sent());
  EXPECT_EQ(not_synced_now(), 0u);
}

// A remote swap of two names, one of them a file edited here and not sent yet: that file
// keeps its name, which a program saving it in two steps opens again, until its edit has gone
// up; then the swap is applied.
TEST_F(ReplicaTest, ARemoteSwapWaitsForTheEditOfAFileItMoves) {
  const auto a = service->add(service->root(), "a.txt", false, "alpha");
  const auto b = service->add(service->root(), "b.txt", false, "beta");
  // What a.txt holds as the edit is read to go up.
  auto at_send = std::make_shared<std::optional<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  meanwhile = [at_send, mu, file = base / "replica" / "Team" / "a.txt"](std::string_view point) {
    std::lock_guard lock(*mu);
    if (point == "snapshot" && !*at_send) *at_send = slurp(file);
  };
  start(true);
  ASSERT_TRUE(eventually([&] {
    return slurp(folder / "a.txt") == "alpha" && slurp(folder / "b.txt") == "beta";
  }));
  // The replica waits in a fetch while both happen, then meets the swap before the edit.
  ASSERT_TRUE(held_in_new_fetch());
  service->batch([&](MemoryService::Batch& x) {
    x.rename(a, service->root(), "b.txt");
    x.rename(b, service->root(), "a.txt");
  });
  spit(folder / "a.txt", "edited");
  service->hold_fetches(false);
  EXPECT_TRUE(eventually([&] {
    const auto all = service->all();
    auto edited = std::ranges::find(all, std::string("edited"), &MemoryEntry::content);
    return slurp(folder / "a.txt") == "beta" && edited != all.end() &&
           slurp(folder / edited->name) == "edited";
  }));
  EXPECT_EQ(service->entry(b)->name, "a.txt");
  EXPECT_EQ(service->entry(b)->content, "beta");
  std::lock_guard lock(*mu);
  EXPECT_EQ(*at_send, "edited");
}

// A folder moved into a synced folder, which the user moves as the replica goes to list the
// new one: what the new folder holds goes up from where the move took it, once the move is
// seen.
TEST_F(ReplicaTest, AFolderMadeAsItsParentMovesIsListedWhereItWent) {
  const auto p = service->add(service->root(), "p", true);
  start();
  ASSERT_TRUE(eventually([&] { return fs::is_directory(folder / "p"); }));
  ASSERT_TRUE(caught_up("before.txt"));
  fs::create_directories(base / "staged" / "d");
  spit(base / "staged" / "d" / "f.txt", "inside");
  // The first listing is of p, which finds d; the second, of d, comes after p moved.
  auto listed = std::make_shared<std::atomic<int>>(0);
  meanwhile = [listed, top = base / "replica" / "Team"](std::string_view point) {
    if (point == "list" && listed->load() > 0 && ++*listed == 3) fs::rename(top / "p", top / "q");
  };
  replica.reset();
  platform::FileProviderManager::removeAll();
  start();
  ASSERT_TRUE(marker_sent("again.txt"));
  *listed = 1;
  fs::rename(base / "staged" / "d", folder / "p" / "d");
  EXPECT_TRUE(eventually([&] {
    auto d = service->find(p, "d");
    auto f = d ? service->find(d->id, "f.txt") : std::nullopt;
    return f && f->content == "inside" && service->entry(p)->name == "q";
  })) << listed->load() << [&] {
    std::string o;
    for (auto& e : service->all()) o += fmt::format(" S:{}:{}:{}:{}", e.id, e.name, e.parent, e.content);
    for (auto& l : lines_with("")) o += "\n" + l;
    return o;
  }();
  EXPECT_GE(listed->load(), 3) << [&] {
    std::string o;
    for (auto& e : service->all()) o += fmt::format(" S:{}:{}:{}:{}", e.id, e.name, e.parent, e.content);
    for (auto& l : lines_with("")) o += "\n" + l;
    return o;
  }();
}

// A folder renamed while the replica was stopped: after the restart, what is written in a
// folder inside it goes up.
TEST_F(ReplicaTest, AFolderInOneRenamedWhileStoppedIsWatchedWhereItWent) {
  const auto p = service->add(service->root(), "p", true);
  const auto s = service->add(p, "s", true);
  start();
  ASSERT_TRUE(eventually([&] { return fs::is_directory(folder / "p" / "s"); }));
  ASSERT_TRUE(caught_up("before.txt"));
  replica.reset();
  platform::FileProviderManager::removeAll();
  fs::rename(folder / "p", folder / "q");
  start();
  ASSERT_TRUE(eventually([&] { return service->entry(p)->name == "q"; }));
  ASSERT_TRUE(marker_sent());
  spit(folder / "q" / "s" / "new.txt", "new");
  EXPECT_TRUE(eventually([&] {
    auto f = service->find(s, "new.txt");
    return f && f->content == "new";
  }));
}

// A rename here into a name that an item this device doesn't show yet holds at the service is
// refused there: the renamed file yields to a free name, and its move goes up under it.
TEST_F(ReplicaTest, ARenameIntoANameTakenAtTheServiceYieldsToAFreeName) {
  const auto a = service->add(service->root(), "a.txt", false, "mine");
  start(true);
  ASSERT_TRUE(eventually([&] { return slurp(folder / "a.txt") == "mine"; }));
  ASSERT_TRUE(caught_up());
  std::string theirs;
  service->batch([&](MemoryService::Batch& b) { theirs = b.add(service->root(), "b.txt", false, "theirs"); },
                 /*tell=*/false);
  fs::rename(folder / "a.txt", folder / "b.txt");
  EXPECT_TRUE(eventually([&] {
    return service->entry(a)->name == "b 2.txt" && slurp(folder / "b 2.txt") == "mine";
  })) << service->entry(a)->name;
  service->signal();
  EXPECT_TRUE(eventually([&] { return slurp(folder / "b.txt") == "theirs"; }));
  EXPECT_EQ(service->entry(theirs)->name, "b.txt");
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
