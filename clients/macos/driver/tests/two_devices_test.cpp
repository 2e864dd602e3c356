// Two devices on one workspace: two driver processes, each with its own container, state and
// folder, against one fake service, in the cases that cost users their bytes: a driver killed
// during a burst of edits or during a download, the same new name on both devices, a file
// that can't be read and then can, a file written all the time beside a quiet one, a delete
// or rename of a version the other device moved on from, a folder deleted while the other
// device adds to it, a folder replaced by a new one of its name, two names swapped, appends
// through an open descriptor while the other device's edit lands, a remote edit after a local
// folder rename. After each, both folders and the service hold the same tree, both devices
// are idle with nothing failed, every file holds bytes some device wrote (no zeros of a
// placeholder, nothing made up) and the bytes each device last left in a file are there
// (under a disambiguated name such as "name 2.txt" when another file took the name).
//
// The races make the order of their steps certain with the fake service's switches, held
// event streams and devices paused (SIGSTOP) while the other acts, and wait for states,
// never for a time.
//
// The crash cases and the races run once a seed: the seed chooses the bytes, and for the
// crash cases the files, the edits and the kill point.
//
//   VESK_SEEDS=<count> VESK_FIRST_SEED=<n>   (defaults: 2 seeds of the burst, 4 of the
//                                            download, 1 of each race; first seed 1)
//   VESK_SEED=<n>                            one seed
//
// The other cases run once.

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver_process.hpp"
#include "test_files.hpp"
#include "vesk/provider/shared.hpp"
#include "vesk/testing/fake_service.hpp"

namespace vesk::driver {
namespace {

using namespace std::chrono_literals;
using provider::VeskShared;
namespace fs = std::filesystem;

using testing::Child;
using testing::eventually;
using testing::slurp;
using testing::spit;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// What a folder holds: each path below it with the file's bytes, or "/" for a folder.
using Tree = std::map<std::string, std::string>;
constexpr std::string_view kFolderMark = "/";

Tree folder_tree(const fs::path& root) {
  Tree tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Read as it is while the driver may change it: a file gone meanwhile reads as empty.
    const std::string path = it->path().lexically_relative(root).string();
    std::error_code kind_ec;
    tree[path] = it->is_directory(kind_ec) ? std::string(kFolderMark) : slurp(it->path());
  }
  return tree;
}

Tree service_tree(const vesk::testing::FakeService& fake, const types::Uuid& workspace) {
  Tree tree;
  for (const auto& [path, entry] : fake.tree(workspace))
    tree[path] = entry.kind == types::EntryKind::Dir ? std::string(kFolderMark)
                                                     : fake.content(entry.id).value_or("<none>");
  return tree;
}

std::string shown(const Tree& tree) {
  std::string out;
  for (const auto& [path, bytes] : tree) {
    out += fmt::format("  {}: ", path);
    out += bytes.size() > 40 ? fmt::format("{}... ({} bytes)", bytes.substr(0, 40), bytes.size())
                             : bytes;
    out += '\n';
  }
  return out;
}

// The group container and the notifications of a device, in this process's environment while
// `f` runs (the test plays the host application of each device in turn).
template <class F>
auto as_device(const fs::path& dir, F f) {
  ::setenv("VESK_GROUP_CONTAINERS", (dir / "containers").c_str(), 1);
  ::setenv("VESK_NOTIFY_DIR", (dir / "notify").c_str(), 1);
  return f();
}

// What runs a program without the power to read any file, which root has.
constexpr const char* kSetpriv = "/usr/bin/setpriv";

bool reads_as_a_user() { return ::geteuid() != 0 || fs::exists(kSetpriv); }

// One device: a driver process over a folder of its own, signed in with a session of its own.
class Device {
 public:
  Device(std::string name, fs::path dir) : name_(std::move(name)), dir_(std::move(dir)) {
    fs::create_directories(dir_ / "notify");
    fs::permissions(dir_ / "notify", fs::perms::owner_all);
  }

  void sign_in(vesk::testing::FakeService& fake) {
    const std::string session = name_ + "-session";
    fake.add_session(session);
    ASSERT_TRUE(as_device(dir_, [&] {
      return VeskShared::saveSettings({fake.base_url(), fake.base_url(), fake.user_id().to_string(),
                                       fake.org_id().to_string(), std::nullopt})
                 .has_value() &&
             VeskShared::saveSession(session).has_value();
    }));
  }

  // Runs the driver; as root, without the power to read any file, as a user's driver would.
  void start() {
    std::vector<std::string> args;
    if (::geteuid() == 0 && fs::exists(kSetpriv))
      args = {kSetpriv, "--bounding-set=-dac_override,-dac_read_search", "--"};
    args.insert(args.end(), {VESK_PROVIDER_DRIVER, (dir_ / "replica").string()});
    if (hydrate_all) args.push_back("--hydrate-all");
    driver_ = std::make_unique<Child>(
        args, dir_ / "driver.out",
        std::vector<std::string>{"VESK_GROUP_CONTAINERS=" + (dir_ / "containers").string(),
                                 "VESK_NOTIFY_DIR=" + (dir_ / "notify").string()});
    ASSERT_TRUE(driver_->running());
  }
  void kill() { driver_->end(SIGKILL); }
  void stop() {
    if (!driver_) return;
    resume();  // a stopped process would never take the signal
    driver_->stop();
  }
  // Stops the driver where it is, as a device put to sleep, and lets it go on: what happens
  // meanwhile elsewhere reaches it all at once, and what happens in its folder is seen all at
  // once.
  void pause() {
    if (driver_ && driver_->running()) ::kill(driver_->pid(), SIGSTOP);
  }
  void resume() {
    if (driver_ && driver_->running()) ::kill(driver_->pid(), SIGCONT);
  }

  const std::string& name() const { return name_; }
  fs::path folder() const { return dir_ / "replica" / "Team"; }
  // Where the driver's files wait while they are made complete.
  fs::path temporary() const { return dir_ / "replica" / ".vesk" / "tmp"; }
  std::string output() const { return slurp(dir_ / "driver.out"); }
  // What the extension last published, with the files the driver can't read in the line.
  std::optional<VeskShared::Status> status() const {
    return as_device(dir_, [] { return VeskShared::loadStatus(); });
  }

  bool hydrate_all = true;

 private:
  std::string name_;
  fs::path dir_;
  std::unique_ptr<Child> driver_;
};

// A device paused while it lives.
class Paused {
 public:
  explicit Paused(Device& d) : d_(d) { d_.pause(); }
  ~Paused() { d_.resume(); }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;

 private:
  Device& d_;
};

// One service and two devices, and every content either device gave a file.
struct World {
  explicit World(std::string_view name)
      : base(testing::fresh_base(name)), fake(std::move(*vesk::testing::FakeService::start())) {
    ws = fake->add_workspace("Team");
    a.sign_in(*fake);
    b.sign_in(*fake);
  }
  ~World() {
    a.stop();
    b.stop();
    if (!::testing::Test::HasFailure()) fs::remove_all(base);
  }

  // Writes `bytes` into the file at `path` of the device's folder, and notes them.
  void write(Device& d, const std::string& path, const std::string& bytes) {
    spit(d.folder() / path, bytes);
    note(d, path, bytes);
  }
  void note(Device& d, const std::string& path, const std::string& bytes) {
    std::lock_guard lock(mu);
    ever.insert(bytes);
    last[{d.name(), path}] = bytes;
  }
  // Bytes a device wrote that a later change of the case may take away for good.
  void may_go(const std::string& bytes) {
    std::lock_guard lock(mu);
    ever.insert(bytes);
  }

  // Waits until the service's tree holds `bytes` at `path` (or, with none, nothing there).
  void on_service(const std::string& path, const std::optional<std::string>& bytes,
                  const Device& by) {
    std::optional<std::string> now;
    ASSERT_TRUE(eventually([&] {
      const Tree tree = service_tree(*fake, ws.id);
      auto it = tree.find(path);
      now = it == tree.end() ? std::nullopt : std::optional(it->second);
      return now == bytes;
    })) << path << " on the service: " << now.value_or("<none>") << "\n--- device " << by.name()
        << "\n"
        << by.output();
  }

  void start_both() {
    a.start();
    b.start();
    ASSERT_TRUE(eventually([&] { return fs::exists(a.folder()) && fs::exists(b.folder()); }))
        << a.output() << b.output();
  }

  // Waits until the devices and the service agree, as the header says; fails with what
  // differs when they don't within a generous limit.
  void settle() {
    std::string why;
    const bool agreed = eventually([&] {
      why = disagreement();
      return why.empty();
    });
    ASSERT_TRUE(agreed) << why << "\n--- device A\n"
                        << a.output() << "\n--- device B\n"
                        << b.output();
  }

  std::string disagreement() {
    const Tree service = service_tree(*fake, ws.id);
    const Tree at_a = folder_tree(a.folder());
    const Tree at_b = folder_tree(b.folder());
    std::string why;
    if (at_a != service || at_b != service) {
      why += fmt::format("the trees differ\nservice:\n{}device A:\n{}device B:\n{}", shown(service),
                         shown(at_a), shown(at_b));
    }
    std::set<std::string> held;
    for (const auto& [path, bytes] : service) {
      if (bytes == kFolderMark) continue;
      held.insert(bytes);
      std::lock_guard lock(mu);
      if (!ever.contains(bytes))
        why += fmt::format("{} holds bytes no device wrote: {}\n", path, shown({{path, bytes}}));
    }
    {
      std::lock_guard lock(mu);
      for (const auto& [where, bytes] : last) {
        if (!held.contains(bytes))
          why += fmt::format("lost what device {} last wrote to {}: {}\n", where.first,
                             where.second, shown({{where.second, bytes}}));
      }
    }
    for (const Device* d : {&a, &b}) {
      auto s = d->status();
      if (!s || s->state != "ok" || s->queued != 0 || s->failed != 0) {
        why += fmt::format("device {} is not idle: {}\n", d->name(),
                           s ? fmt::format("{} {} queued {} failed", s->state, s->queued, s->failed)
                             : "no status");
      }
    }
    return why;
  }

  fs::path base;
  std::unique_ptr<vesk::testing::FakeService> fake;
  types::Workspace ws;
  Device a{"A", base / "a"};
  Device b{"B", base / "b"};
  std::mutex mu;
  std::set<std::string> ever;
  std::map<std::pair<std::string, std::string>, std::string> last;  // (device, path) → bytes
};

int pick(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution(lo, hi)(rng); }

// Reads every file of a folder over and over while it lives, and keeps the path of each one
// seen at `size` bytes that are all zeros: a file whose bytes were not all there yet.
class ZerosWatch {
 public:
  ZerosWatch(fs::path folder, std::uintmax_t size)
      : thread_([this, folder = std::move(folder), size] {
          while (!stop_) {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
                 it.increment(ec)) {
              std::error_code size_ec;
              if (!it->is_regular_file(size_ec) || fs::file_size(it->path(), size_ec) != size)
                continue;
              const std::string bytes = slurp(it->path());
              if (bytes.size() == size && bytes.find_first_not_of('\0') == std::string::npos) {
                std::lock_guard lock(mu_);
                seen_.insert(it->path().string());
              }
            }
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~ZerosWatch() {
    stop_ = true;
    thread_.join();
  }
  std::set<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::set<std::string> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Bytes nobody else writes, some of them long enough to go up in more than one request.
std::string bytes_of(std::mt19937& rng, const std::string& what) {
  return fmt::format("{}\n{}", what,
                     std::string(static_cast<std::size_t>(pick(rng, 0, 3000)),
                                 static_cast<char>('a' + pick(rng, 0, 25))));
}

// ---------------------------------------------------------------------------------------------
// The cases

// A is killed in the middle of a burst of edits and new files; the edits go on while it is
// down, B edits files of its own meanwhile; then A starts again.
void kill_during_a_burst(World& w, std::mt19937& rng, int) {
  w.start_both();
  const int files = pick(rng, 3, 10);
  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) {
    names.push_back(fmt::format("f{}.txt", i));
    w.write(w.a, names.back(), bytes_of(rng, fmt::format("A {} first", names.back())));
    w.write(w.b, fmt::format("b{}.txt", i), bytes_of(rng, fmt::format("B b{} first", i)));
  }
  ASSERT_NO_FATAL_FAILURE(w.settle());

  const int edits = pick(rng, 30, 120);
  const int kill_at = pick(rng, edits / 5, edits - edits / 5);
  for (int e = 0; e < edits; ++e) {
    if (e == kill_at) w.a.kill();
    if (pick(rng, 0, 9) == 0) {
      const int i = pick(rng, 0, files - 1);
      w.write(w.b, fmt::format("b{}.txt", i), bytes_of(rng, fmt::format("B b{} edit {}", i, e)));
    } else {
      std::string name = names[static_cast<std::size_t>(pick(rng, 0, files - 1))];
      if (pick(rng, 0, 7) == 0) name = fmt::format("n{}.txt", e);  // a new file
      w.write(w.a, name, bytes_of(rng, fmt::format("A {} edit {}", name, e)));
    }
    if (pick(rng, 0, 2) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(rng, 1, 40)));
  }
  w.a.start();
  w.settle();
}

// B adds a large file; A is killed while it comes down (its download held at the service, or
// as a placeholder not fetched yet, or held while the opened placeholder is fetched: the seeds
// take these in turn); B renames it meanwhile, or not; then A starts again. A that fetches
// every file never shows one before all its bytes are there; at the end neither device holds
// a conflict or a file left in its temporary folder.
void kill_during_a_download(World& w, std::mt19937& rng, int seed) {
  enum { HydratingAll, Placeholder, FetchingPlaceholder, KillPoints };
  const int when = seed % KillPoints;
  const bool rename = pick(rng, 0, 3) != 0;
  SCOPED_TRACE(fmt::format("kill point {}, {}", when, rename ? "renamed" : "not renamed"));
  w.a.hydrate_all = when == HydratingAll;
  w.b.start();
  ASSERT_TRUE(eventually([&] { return fs::exists(w.b.folder()); })) << w.b.output();
  std::string big(static_cast<std::size_t>(pick(rng, 1, 4)) << 20, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  w.write(w.b, "big.bin", big);
  ASSERT_TRUE(eventually([&] {
    auto e = w.fake->child(w.ws.root_entry_id, "big.bin");
    return e && w.fake->content(e->id) == big;
  })) << w.b.output();

  const std::size_t downloads = w.fake->count("GET", "/storage/");
  if (when != Placeholder) w.fake->stall_next_body("/storage/");
  std::optional<ZerosWatch> zeros;
  if (w.a.hydrate_all) zeros.emplace(w.a.folder(), big.size());
  w.a.start();
  if (when == HydratingAll) {
    ASSERT_TRUE(eventually([&] { return w.fake->count("GET", "/storage/") > downloads; }))
        << w.a.output();
  } else {
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      return fs::file_size(w.a.folder() / "big.bin", ec) == big.size();
    })) << w.a.output();
    if (when == FetchingPlaceholder) {
      // Opened, as a reader would: the fetch starts and is held.
      std::thread([path = w.a.folder() / "big.bin"] { (void)slurp(path); }).detach();
      ASSERT_TRUE(eventually([&] { return w.fake->count("GET", "/storage/") > downloads; }))
          << w.a.output();
    }
  }
  w.a.kill();
  w.fake->release_stalls();
  w.fake->clear_faults();

  if (rename) {
    fs::rename(w.b.folder() / "big.bin", w.b.folder() / "big renamed.bin");
    ASSERT_TRUE(eventually([&] {
      return w.fake->child(w.ws.root_entry_id, "big renamed.bin").has_value();
    })) << w.b.output();
  }
  w.a.start();
  ASSERT_NO_FATAL_FAILURE(w.settle());
  if (zeros) {
    EXPECT_EQ(zeros->seen(), std::set<std::string>()) << "seen as zeros at full size";
  }
  for (const Device* d : {&w.a, &w.b}) {
    EXPECT_TRUE(eventually([&] {
      std::error_code ec;
      return fs::is_empty(d->temporary(), ec) && !ec;
    })) << "left in the temporary folder of device "
        << d->name();
    auto s = d->status();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->conflicts.empty()) << "device " << d->name() << " holds a conflict";
  }
}

// The same new name on both devices, B first and A a tenth of a second later.
void same_name_on_both(World& w, std::mt19937&, int) {
  w.start_both();
  ASSERT_NO_FATAL_FAILURE(w.settle());
  for (const char* name : {"new.txt", "notes"}) {
    w.write(w.b, name, fmt::format("{} by B", name));
    std::this_thread::sleep_for(100ms);
    w.write(w.a, name, fmt::format("{} by A", name));
  }
  w.settle();
}

// A file that A can't read is told and not sent; once its mode lets it be read it is.
void unreadable_then_readable(World& w, std::mt19937&, int) {
  if (!reads_as_a_user()) GTEST_SKIP() << "can't run the driver without reading every file";
  w.start_both();
  ASSERT_NO_FATAL_FAILURE(w.settle());
  // Made unreadable under a name the replica leaves alone, then renamed at once.
  spit(w.a.folder() / ".vesk-locked.txt", "locked");
  fs::permissions(w.a.folder() / ".vesk-locked.txt", fs::perms::none);
  fs::rename(w.a.folder() / ".vesk-locked.txt", w.a.folder() / "locked.txt");
  w.note(w.a, "locked.txt", "locked");
  w.write(w.a, "plain.txt", "plain");
  ASSERT_TRUE(eventually([&] {
    return w.a.output().find("locked.txt: Permission denied") != std::string::npos &&
           w.fake->child(w.ws.root_entry_id, "plain.txt").has_value();
  })) << w.a.output();
  EXPECT_FALSE(w.fake->child(w.ws.root_entry_id, "locked.txt"));
  fs::permissions(w.a.folder() / "locked.txt", fs::perms::owner_read | fs::perms::owner_write);
  w.settle();
}

// A file appended to every 50 ms beside a quiet one: the quiet one reaches the other device
// while the busy one is still being written.
void busy_beside_quiet(World& w, std::mt19937&, int) {
  w.start_both();
  ASSERT_NO_FATAL_FAILURE(w.settle());
  std::atomic<bool> stop{false}, gave_up{false};
  std::vector<std::string> versions;
  std::thread busy([&, path = w.a.folder() / "busy.log"] {
    std::string bytes;
    // Written to for longer than the quiet file is waited for.
    const auto end = std::chrono::steady_clock::now() + testing::kPatience + 30s;
    while (!stop) {
      if (std::chrono::steady_clock::now() > end) {
        gave_up = true;
        return;
      }
      bytes += fmt::format("line {}\n", versions.size());
      spit(path, bytes);
      versions.push_back(bytes);
      std::this_thread::sleep_for(50ms);
    }
  });
  w.write(w.a, "quiet.txt", "quiet");
  const bool arrived = eventually([&] { return slurp(w.b.folder() / "quiet.txt") == "quiet"; });
  const bool busy_then = !gave_up;
  stop = true;
  busy.join();
  for (const auto& v : versions) w.note(w.a, "busy.log", v);
  ASSERT_TRUE(arrived) << w.a.output();
  EXPECT_TRUE(busy_then) << "the quiet file arrived only once the busy one was left alone";
  w.settle();
}

// B saves a new version of a file both devices hold; A's core has it, but A's download of it
// is held, so A still shows the old bytes when A's user deletes the file. The delete is of the
// version A showed: the service keeps it as a branch, and B's bytes stay on both devices.
// (Downloads alone are held: B's upload goes to the storage too.)
void delete_of_a_version_that_moved_on(World& w, std::mt19937& rng, int) {
  w.start_both();
  w.write(w.b, "c2.bin", bytes_of(rng, "B first"));
  ASSERT_NO_FATAL_FAILURE(w.settle());
  const std::size_t downloads = w.fake->count("GET", "/storage/");
  w.fake->stall_next_body("GET /storage/");
  w.write(w.b, "c2.bin", bytes_of(rng, "B second"));
  ASSERT_TRUE(eventually([&] { return w.fake->count("GET", "/storage/") > downloads; }))
      << w.a.output();
  fs::remove(w.a.folder() / "c2.bin");
  w.fake->release_stalls();
  w.fake->clear_faults();
  w.settle();
}

// A removes the folder c7 it shows with one file, after B added a file to it that A has not
// pulled yet (the event streams are held): A's delete takes the file A showed, and the folder
// comes back holding B's.
void folder_deleted_while_a_file_arrives(World& w, std::mt19937& rng, int) {
  w.start_both();
  fs::create_directories(w.a.folder() / "c7");
  const std::string shown_bytes = bytes_of(rng, "A shown");
  spit(w.a.folder() / "c7" / "a.bin", shown_bytes);
  w.may_go(shown_bytes);
  ASSERT_NO_FATAL_FAILURE(w.settle());
  w.fake->hold_streams(w.ws.id);
  const std::string added = bytes_of(rng, "B added");
  w.write(w.b, "c7/new-in-B.bin", added);
  ASSERT_TRUE(eventually([&] {
    auto c7 = w.fake->child(w.ws.root_entry_id, "c7");
    return c7 && w.fake->child(c7->id, "new-in-B.bin").has_value();
  })) << w.b.output();
  fs::remove_all(w.a.folder() / "c7");
  ASSERT_TRUE(eventually([&] {
    auto c7 = w.fake->child(w.ws.root_entry_id, "c7");
    return !c7 || !w.fake->child(c7->id, "a.bin");
  })) << w.a.output();
  w.fake->close_streams(w.ws.id);
  // What the held streams let go of is told once both devices are back on the stream, as a
  // service tells a reader that fell behind.
  ASSERT_TRUE(w.fake->wait_for_streams(w.ws.id, 2, testing::kPatience));
  w.fake->send_lagged(w.ws.id);
  ASSERT_NO_FATAL_FAILURE(w.settle());
  EXPECT_EQ(service_tree(*w.fake, w.ws.id),
            (Tree{{"c7", std::string(kFolderMark)}, {"c7/new-in-B.bin", added}}));
}

// Both devices rename one file, B first; A's rename reaches the service before A has pulled
// B's (the event streams are held) and is kept as a branch: A shows B's name again.
void renamed_on_both(World& w, std::mt19937& rng, int) {
  w.start_both();
  const std::string bytes = bytes_of(rng, "B wrote");
  w.write(w.b, "r.txt", bytes);
  ASSERT_NO_FATAL_FAILURE(w.settle());
  w.fake->hold_streams(w.ws.id);
  fs::rename(w.b.folder() / "r.txt", w.b.folder() / "by B.txt");
  ASSERT_TRUE(eventually([&] {
    return w.fake->child(w.ws.root_entry_id, "by B.txt").has_value();
  })) << w.b.output();
  fs::rename(w.a.folder() / "r.txt", w.a.folder() / "by A.txt");
  ASSERT_TRUE(eventually([&] {
    auto s = w.a.status();
    return s && !s->conflicts.empty();
  })) << w.a.output();
  w.fake->close_streams(w.ws.id);
  ASSERT_NO_FATAL_FAILURE(w.settle());
  EXPECT_EQ(folder_tree(w.a.folder()), (Tree{{"by B.txt", bytes}}));
}

// A deletes the folder Docs, then makes a new Docs with a file in it, while B sleeps: B takes
// the delete and the new folder in one report. B shows the new folder under its own name; the
// old one doesn't come back, not even empty, and nothing takes a numbered name.
void folder_replaced_in_one_report(World& w, std::mt19937& rng, int) {
  w.start_both();
  fs::create_directories(w.a.folder() / "Docs");
  const std::string old_bytes = bytes_of(rng, "A old");
  spit(w.a.folder() / "Docs" / "old.bin", old_bytes);
  w.may_go(old_bytes);
  ASSERT_NO_FATAL_FAILURE(w.settle());
  const types::Uuid old_docs = w.fake->child(w.ws.root_entry_id, "Docs")->id;
  const std::string new_bytes = bytes_of(rng, "A new");
  {
    Paused paused(w.b);
    fs::remove_all(w.a.folder() / "Docs");
    ASSERT_NO_FATAL_FAILURE(w.on_service("Docs", std::nullopt, w.a));
    fs::create_directories(w.a.folder() / "Docs");
    w.write(w.a, "Docs/new.bin", new_bytes);
    ASSERT_NO_FATAL_FAILURE(w.on_service("Docs/new.bin", new_bytes, w.a));
  }
  ASSERT_NO_FATAL_FAILURE(w.settle());
  const Tree want{{"Docs", std::string(kFolderMark)}, {"Docs/new.bin", new_bytes}};
  EXPECT_EQ(folder_tree(w.b.folder()), want);
  EXPECT_EQ(service_tree(*w.fake, w.ws.id), want);
  EXPECT_NE(w.fake->child(w.ws.root_entry_id, "Docs")->id, old_docs);
}

// A swaps the names of a.txt and b.txt through a third name while both devices sleep: A sees
// the three renames at once (names crossing), B takes them in one report. Both show the swap,
// made of moves: each file keeps its item.
void names_swapped(World& w, std::mt19937& rng, int) {
  w.start_both();
  const std::string alpha = bytes_of(rng, "A alpha"), beta = bytes_of(rng, "A beta");
  w.write(w.a, "a.txt", alpha);
  w.write(w.a, "b.txt", beta);
  ASSERT_NO_FATAL_FAILURE(w.settle());
  const types::Uuid a_id = w.fake->child(w.ws.root_entry_id, "a.txt")->id;
  const types::Uuid b_id = w.fake->child(w.ws.root_entry_id, "b.txt")->id;
  {
    Paused asleep_b(w.b);
    {
      Paused asleep_a(w.a);
      fs::rename(w.a.folder() / "a.txt", w.a.folder() / "swap.tmp");
      fs::rename(w.a.folder() / "b.txt", w.a.folder() / "a.txt");
      fs::rename(w.a.folder() / "swap.tmp", w.a.folder() / "b.txt");
    }
    ASSERT_NO_FATAL_FAILURE(w.on_service("a.txt", beta, w.a));
    ASSERT_NO_FATAL_FAILURE(w.on_service("b.txt", alpha, w.a));
  }
  ASSERT_NO_FATAL_FAILURE(w.settle());
  EXPECT_EQ(folder_tree(w.b.folder()), (Tree{{"a.txt", beta}, {"b.txt", alpha}}));
  EXPECT_EQ(w.fake->child(w.ws.root_entry_id, "a.txt")->id, b_id);
  EXPECT_EQ(w.fake->child(w.ws.root_entry_id, "b.txt")->id, a_id);
}

// A program on B appends to log.txt through a descriptor it keeps open; A's edit of the file
// lands, and B has taken it in (a file A makes after it has reached B), before the program
// appends again and closes. Each line B appended is kept: in B's folder, or on the service
// (on the main line or on a branch). A's edit stays the main line.
void appended_while_an_edit_lands(World& w, std::mt19937& rng, int) {
  w.start_both();
  const std::string start = bytes_of(rng, "A start") + "\n";
  spit(w.a.folder() / "log.txt", start);
  w.may_go(start);
  ASSERT_NO_FATAL_FAILURE(w.settle());
  const int fd = ::open((w.b.folder() / "log.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  const std::string one = start + "one\n", two = one + "two\n";
  w.may_go(one);
  w.may_go(two);
  ASSERT_EQ(::write(fd, "one\n", 4), 4);
  // A write through a descriptor kept open tells the replica nothing; a file saved beside it
  // has the folder looked at again.
  w.write(w.b, "note.txt", bytes_of(rng, "B note"));
  ASSERT_NO_FATAL_FAILURE(w.on_service("log.txt", one, w.b));
  ASSERT_TRUE(eventually([&] { return slurp(w.a.folder() / "log.txt") == one; })) << w.a.output();
  const std::string edit = bytes_of(rng, "A edit");
  w.write(w.a, "log.txt", edit);
  ASSERT_NO_FATAL_FAILURE(w.on_service("log.txt", edit, w.a));
  const std::string marker = bytes_of(rng, "A marker");
  w.write(w.a, "marker.txt", marker);
  ASSERT_TRUE(eventually([&] { return slurp(w.b.folder() / "marker.txt") == marker; }))
      << w.b.output();
  ASSERT_EQ(::write(fd, "two\n", 4), 4);
  ASSERT_EQ(::close(fd), 0);
  ASSERT_NO_FATAL_FAILURE(w.settle());
  const types::Uuid log = w.fake->child(w.ws.root_entry_id, "log.txt")->id;
  std::vector<std::string> kept = w.fake->branches(log);
  for (const Tree& t : {folder_tree(w.b.folder()), service_tree(*w.fake, w.ws.id)})
    for (const auto& [path, bytes] : t) kept.push_back(bytes);
  EXPECT_NE(std::find(kept.begin(), kept.end(), two), kept.end())
      << "the lines B appended are nowhere\n--- device B\n"
      << w.b.output();
}

// B renames the folder c6 while it sleeps, and A's edit of c6/f.txt lands meanwhile: B wakes
// with the rename to send and the edit to take in, and shows the edit in the renamed folder.
void edit_after_a_local_folder_rename(World& w, std::mt19937& rng, int) {
  w.start_both();
  fs::create_directories(w.a.folder() / "c6");
  w.write(w.a, "c6/f.txt", bytes_of(rng, "A first"));
  ASSERT_NO_FATAL_FAILURE(w.settle());
  const std::string edit = bytes_of(rng, "A edit");
  {
    Paused paused(w.b);
    fs::rename(w.b.folder() / "c6", w.b.folder() / "c6 renamed");
    w.write(w.a, "c6/f.txt", edit);
    ASSERT_NO_FATAL_FAILURE(w.on_service("c6/f.txt", edit, w.a));
  }
  ASSERT_NO_FATAL_FAILURE(w.settle());
  EXPECT_EQ(folder_tree(w.b.folder()),
            (Tree{{"c6 renamed", std::string(kFolderMark)}, {"c6 renamed/f.txt", edit}}));
}

struct Case {
  const char* name;
  // How many seeds it runs with by default; 0: runs once.
  int seeds;
  void (*run)(World&, std::mt19937&, int seed);
};

// The races run one seed by default (the order of their steps is made certain; the seed
// chooses the bytes); VESK_SEEDS repeats them.
const Case kCases[] = {
    {"KillDuringABurstOfEdits", 2, kill_during_a_burst},
    {"KillDuringADownloadRenamedElsewhere", 4, kill_during_a_download},
    {"SameNewNameOnBothDevices", 0, same_name_on_both},
    {"UnreadableFileMadeReadable", 0, unreadable_then_readable},
    {"BusyFileBesideAQuietOne", 0, busy_beside_quiet},
    {"DeleteOfAVersionThatMovedOn", 1, delete_of_a_version_that_moved_on},
    {"FolderDeletedWhileAFileArrives", 1, folder_deleted_while_a_file_arrives},
    {"RenamedOnBoth", 1, renamed_on_both},
    {"FolderReplacedInOneReport", 1, folder_replaced_in_one_report},
    {"NamesSwapped", 1, names_swapped},
    {"AppendedWhileAnEditLands", 1, appended_while_an_edit_lands},
    {"EditAfterALocalFolderRename", 1, edit_after_a_local_folder_rename},
};

struct Run {
  const Case* c;
  int seed;
};

void PrintTo(const Run& run, std::ostream* out) { *out << run.c->name << " seed " << run.seed; }

std::vector<Run> runs() {
  std::vector<Run> out;
  for (const auto& c : kCases) {
    if (c.seeds == 0) {
      out.push_back({&c, 1});
    } else if (std::getenv("VESK_SEED")) {
      out.push_back({&c, env_int("VESK_SEED", 1)});
    } else {
      for (int i = 0; i < env_int("VESK_SEEDS", std::max(c.seeds, 1)); ++i)
        out.push_back({&c, env_int("VESK_FIRST_SEED", 1) + i});
    }
  }
  return out;
}

class TwoDevices : public ::testing::TestWithParam<Run> {};

TEST_P(TwoDevices, AgreeAndLoseNoByte) {
  const auto [c, seed] = GetParam();
  SCOPED_TRACE(c->seeds ? fmt::format("replay with VESK_SEED={}", seed) : std::string(c->name));
  std::mt19937 rng(static_cast<std::uint32_t>(seed));
  World world(fmt::format("two-{}-{}", c->name, seed));
  c->run(world, rng, seed);
}

INSTANTIATE_TEST_SUITE_P(Cases, TwoDevices, ::testing::ValuesIn(runs()),
                         [](const ::testing::TestParamInfo<Run>& info) {
                           return info.param.c->seeds ? fmt::format("{}_seed{}", info.param.c->name,
                                                                    info.param.seed)
                                                      : std::string(info.param.c->name);
                         });

}  // namespace
}  // namespace vesk::driver
