// The driver program running the real extension over a replica folder against the fake
// service: the workspace appears in the folder, local edits land on the service and remote
// edits reach the folder.

#include <fcntl.h>
#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_process.hpp"
#include "test_files.hpp"
#include "vesk/driver/local_counts.hpp"
#include "vesk/provider/shared.hpp"
#include "vesk/testing/fake_service.hpp"
#include "vesk/testing/small_filesystem.hpp"

namespace vesk::driver {
namespace {

using namespace std::chrono_literals;
using provider::VeskShared;
namespace fs = std::filesystem;

using testing::Child;
using testing::eventually;
using testing::fresh_base;
using testing::slurp;
using testing::spit;

// Plays the host application having signed in to `fake` with `session`.
bool signed_in(vesk::testing::FakeService& fake, const std::string& session) {
  fake.add_session(session);
  return VeskShared::saveSettings({fake.base_url(), fake.base_url(), fake.user_id().to_string(),
                                   fake.org_id().to_string(), std::nullopt})
             .has_value() &&
         VeskShared::saveSession(session).has_value();
}

// Runs the host command to its end, its output in `base`: what it printed (a failed run fails
// the test).
std::string run_host(const fs::path& base, std::vector<std::string> args) {
  const fs::path out = base / "host.out";
  fs::remove(out);
  args.insert(args.begin(), VESK_HOST);
  Child run(std::move(args), out);
  const int status = run.stop(false);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(out);
  return slurp(out);
}

TEST(EndToEnd, TheDriverMirrorsAWorkspaceOfTheService) {
  const fs::path base = fresh_base("driver-e2e");

  auto fake = std::move(*vesk::testing::FakeService::start());
  auto ws = fake->add_workspace("Team");
  auto a = fake->add_file(ws.root_entry_id, "a.txt", "alpha");
  auto docs = fake->add_folder(ws.root_entry_id, "Docs");
  auto b = fake->add_file(docs.id, "b.txt", "beta");
  ASSERT_TRUE(signed_in(*fake, "e2e-session"));

  const fs::path output = base / "driver.out";
  Child driver({VESK_PROVIDER_DRIVER, (base / "replica").string(), "--hydrate-all"}, output);
  ASSERT_TRUE(driver.running());
  const fs::path team = base / "replica" / "Team";

  // The workspace appears.
  ASSERT_TRUE(eventually([&] {
    return slurp(team / "a.txt") == "alpha" && slurp(team / "Docs" / "b.txt") == "beta";
  })) << slurp(output);

  // Local edits land on the service.
  spit(team / "a.txt", "alpha, edited here");
  spit(team / "Docs" / "c.txt", "gamma");
  ASSERT_TRUE(eventually([&] {
    auto c = fake->child(docs.id, "c.txt");
    return fake->content(a.id) == "alpha, edited here" && c && fake->content(c->id) == "gamma";
  })) << slurp(output);

  // Remote edits reach the folder.
  fake->write_file(b.id, "beta, edited elsewhere");
  fake->add_file(ws.root_entry_id, "d.txt", "delta");
  ASSERT_TRUE(eventually([&] {
    return slurp(team / "Docs" / "b.txt") == "beta, edited elsewhere" &&
           slurp(team / "d.txt") == "delta";
  })) << slurp(output);
  fake->delete_entry(a.id);
  ASSERT_TRUE(eventually([&] { return !fs::exists(team / "a.txt"); })) << slurp(output);

  // A local delete and a local rename too.
  fs::remove(team / "d.txt");
  fs::rename(team / "Docs" / "b.txt", team / "b-renamed.txt");
  ASSERT_TRUE(eventually([&] {
    auto moved = fake->entry(b.id);
    return !fake->child(ws.root_entry_id, "d.txt") && moved && moved->name == "b-renamed.txt";
  })) << slurp(output);

  // The status reached the driver's output.
  ASSERT_TRUE(eventually([&] { return slurp(output).find("status: ok") != std::string::npos; }))
      << slurp(output);

  // A new session starts the extension again, which goes on from where it was.
  fake->add_session("e2e-session-2");
  ASSERT_TRUE(VeskShared::saveSession("e2e-session-2").has_value());
  ASSERT_TRUE(eventually([&] {
    return slurp(output).find("starting the extension again") != std::string::npos;
  })) << slurp(output);
  fake->write_file(b.id, "beta, after the restart");
  spit(team / "Docs" / "c.txt", "gamma, after the restart");
  ASSERT_TRUE(eventually([&] {
    auto c = fake->child(docs.id, "c.txt");
    return slurp(team / "b-renamed.txt") == "beta, after the restart" && c &&
           fake->content(c->id) == "gamma, after the restart";
  })) << slurp(output);

  const int status = driver.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fs::remove_all(base);
}

// SIGTERM ends the driver within seconds whatever the service does: here the store holds
// every download's body for ever, far longer than the limit waited for. What was in flight
// resumes at the next start.
TEST(EndToEnd, SigtermEndsTheDriverWhileTheStoreHoldsAFetch) {
  const fs::path base = fresh_base("driver-term");
  auto fake = std::move(*vesk::testing::FakeService::start());
  auto ws = fake->add_workspace("Team");
  fake->add_file(ws.root_entry_id, "held.txt", "held by the store");
  ASSERT_TRUE(signed_in(*fake, "term-session"));
  fake->stall_next_body("/storage/", 1000);

  const fs::path output = base / "driver.out";
  Child driver({VESK_PROVIDER_DRIVER, (base / "replica").string(), "--hydrate-all"}, output);
  ASSERT_TRUE(driver.running());
  ASSERT_TRUE(eventually([&] { return fake->count("GET", "/storage/") > 0; })) << slurp(output);

  const auto status = driver.end_within(SIGTERM, 15s);
  ASSERT_TRUE(status.has_value()) << slurp(output);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  fake.reset();
  fs::remove_all(base);
}

// What the driver prints is safe for a terminal and short: names from the service and from
// the disk escaped, a large copy into the folder summed up in one line. At a normal stop it
// removes its notification socket.
TEST(EndToEnd, TheDriverPrintsEscapedSummedUpLinesAndCleansUp) {
  const fs::path base = fresh_base("driver-print");
  auto fake = std::move(*vesk::testing::FakeService::start());
  auto ws = fake->add_workspace("Team\x1b]0;pwned\x07\x1b[2J");
  ASSERT_TRUE(signed_in(*fake, "print-session"));

  const fs::path output = base / "driver.out";
  Child driver({VESK_PROVIDER_DRIVER, (base / "replica").string(), "--hydrate-all"}, output);
  ASSERT_TRUE(driver.running());
  // Control characters of the workspace's name are not taken into its folder's.
  const fs::path team = base / "replica" / "Team_]0;pwned__[2J";
  ASSERT_TRUE(eventually([&] {
    return slurp(output).find("mirroring Team\\x1b]0;pwned\\x07\\x1b[2J into") !=
           std::string::npos;
  })) << slurp(output);

  // A file with a line break in its name.
  spit(team / "line\nbreak.txt", "x");
  ASSERT_TRUE(eventually([&] { return slurp(output).find("line\\nbreak.txt") != std::string::npos; }))
      << slurp(output);

  // A folder of 40 files copied in at once.
  fs::create_directories(base / "stage" / "Import");
  for (int i = 0; i < 40; ++i)
    spit(base / "stage" / "Import" / fmt::format("f{}.txt", i), fmt::format("file {}", i));
  fs::rename(base / "stage" / "Import", team / "Import");
  ASSERT_TRUE(eventually([&] {
    return slurp(output).find("queued 41 local changes (41 new)") != std::string::npos;
  })) << slurp(output);
  ASSERT_TRUE(eventually([&] {
    auto import = fake->child(ws.root_entry_id, "Import");
    return import && fake->child(import->id, "f39.txt").has_value();
  })) << slurp(output);

  const pid_t pid = driver.pid();
  const int status = driver.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string shown = slurp(output);
  // The driver's own lines (the core's log lines, stamped with their time, are its logger's).
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 10 && line[4] == '-' && line[10] == 'T') continue;
    EXPECT_EQ(line.find_first_of("\x1b\x07"), std::string::npos) << line;
  }
  EXPECT_EQ(shown.find("Import/f1.txt"), std::string::npos) << shown;
  for (const auto& e : fs::directory_iterator(base / "notify"))
    EXPECT_FALSE(e.path().filename().string().starts_with(fmt::format("{}-", pid)))
        << e.path() << " left behind";
  fs::remove_all(base);
}

// The host application's command prints what the extension published and what the replica
// counted of its own (changes waiting, with why), escaped; without the replica's counts, the
// extension's alone.
TEST(EndToEnd, TheHostCommandPrintsTheStatusAndTheReplicasCountsEscaped) {
  const fs::path base = fresh_base("host-status");
  VeskShared::Status status;
  status.state = "offline";
  status.reason = "\x1b]0;pwned\x07\nsecond line";
  VeskShared::saveStatus(status);
  ASSERT_TRUE(VeskShared::saveSession("host-status-session"));
  auto shown = [&] { return run_host(base, {"status"}); };
  const std::string published =
      "status: offline: \\x1b]0;pwned\\x07\\nsecond line (0 queued, 0 failed, 0 conflicts, "
      "cache 0 B of 0 B";
  EXPECT_EQ(shown(), published + ")\n");

  ASSERT_TRUE(
      save_local_counts({.unreadable = 1,
                         .pending = 2,
                         .pending_reason = "No space left on device: /r/Team/\x1b[2Jnew.txt"}));
  const std::string all = shown();
  EXPECT_EQ(all, published +
                     ", 2 waiting (No space left on device: /r/Team/\\x1b[2Jnew.txt), 1 "
                     "unreadable)\n");
  EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
  fs::remove_all(base);
}

// The driver mirroring the service's workspace "Team", which holds a.txt, once a.txt has come
// down; and the host application's command beside it.
struct MirroredTeam {
  void start(std::string_view name) {
    base = fresh_base(name);
    fake = std::move(*vesk::testing::FakeService::start());
    ws = fake->add_workspace("Team");
    fake->add_file(ws.root_entry_id, "a.txt", "alpha");
    ASSERT_TRUE(signed_in(*fake, fmt::format("{}-session", name)));
    output = base / "driver.out";
    driver.emplace(std::vector<std::string>{VESK_PROVIDER_DRIVER, (base / "replica").string(),
                                            "--hydrate-all"},
                   output);
    ASSERT_TRUE(driver->running());
    team = base / "replica" / "Team";
    ASSERT_TRUE(eventually([&] { return slurp(team / "a.txt") == "alpha"; })) << slurp(output);
  }
  std::string host(std::vector<std::string> args) const { return run_host(base, std::move(args)); }

  fs::path base;
  std::unique_ptr<vesk::testing::FakeService> fake;
  types::Workspace ws;
  fs::path output;
  fs::path team;
  std::optional<Child> driver;
};

// Signed out, the device says so, in the driver's output and in the host command's status,
// and no longer what it showed before (paused, with a change queued).
TEST(EndToEnd, ASignedOutDeviceSaysSoInEveryStatus) {
  MirroredTeam t;
  ASSERT_NO_FATAL_FAILURE(t.start("signed-out"));
  t.host({"pause"});
  spit(t.team / "new.txt", "new bytes");
  std::string shown;
  ASSERT_TRUE(eventually([&] {
    shown = t.host({"status"});
    return shown.starts_with("status: paused (1 queued");
  })) << shown
      << slurp(t.output);

  t.host({"sign-out"});
  const std::string said = "status: signed out — sign in to go on (1 queued";
  ASSERT_TRUE(eventually([&] { return slurp(t.output).find(said) != std::string::npos; }))
      << slurp(t.output);
  shown = t.host({"status"});
  EXPECT_TRUE(shown.starts_with(said)) << shown;

  const int status = t.driver->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fs::remove_all(t.base);
}

// Changes the service refuses for good are listed by the host command with their reasons,
// escaped; acknowledging one dismisses it: it is no longer counted or listed, and what the
// user saved stays on disk, a new file and an edit alike.
TEST(EndToEnd, TheHostCommandListsFailedChangesAndDismissesThemKeepingTheFiles) {
  MirroredTeam t;
  ASSERT_NO_FATAL_FAILURE(t.start("host-failed"));
  const auto& [base, fake, ws, output, team, driver] = t;
  auto host = [&t](std::vector<std::string> args) { return t.host(std::move(args)); };

  // The service refuses the next two uploads: a new file's and an edit's.
  fake->fail_next(2, 400, R"({"status":"invalid_name","message":"not here\u001b[2J"})",
                  "/v1/uploads");
  spit(team / "new.txt", "new bytes");
  spit(team / "a.txt", "alpha, edited here");

  // The journal id of each failed change listed, by name.
  auto failed = [](const std::string& shown) {
    std::map<std::string, std::string> ids;
    std::istringstream lines(shown);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("failed ")) continue;
      const auto colon = line.find(": ");
      const auto next = line.find(": ", colon + 2);
      ids[line.substr(colon + 2, next - colon - 2)] = line.substr(7, colon - 7);
      EXPECT_NE(line.find(": API answered HTTP 400 InvalidName/"), std::string::npos) << line;
      EXPECT_TRUE(line.ends_with(": not here\\x1b[2J")) << line;
    }
    return ids;
  };
  std::string shown;
  ASSERT_TRUE(eventually([&] {
    shown = host({"status"});
    return shown.find("(0 queued, 2 failed") != std::string::npos && failed(shown).size() == 2;
  })) << shown
      << slurp(output);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  const auto ids = failed(shown);
  ASSERT_TRUE(ids.contains("new.txt") && ids.contains("a.txt")) << shown;

  // One by its id, then the rest.
  host({"acknowledge", ids.at("new.txt")});
  ASSERT_TRUE(eventually([&] {
    shown = host({"status"});
    return shown.find(", 1 failed") != std::string::npos && failed(shown).size() == 1;
  })) << shown
      << slurp(output);
  EXPECT_TRUE(failed(shown).contains("a.txt")) << shown;
  host({"acknowledge", "--all"});
  ASSERT_TRUE(eventually([&] {
    shown = host({"status"});
    return shown.find(", 0 failed") != std::string::npos && failed(shown).empty();
  })) << shown
      << slurp(output);

  // Once the folder has taken in what changed since, the user's bytes are still there.
  fake->add_file(ws.root_entry_id, "later.txt", "later");
  ASSERT_TRUE(eventually([&] { return slurp(team / "later.txt") == "later"; })) << slurp(output);
  EXPECT_EQ(slurp(team / "new.txt"), "new bytes");
  EXPECT_EQ(slurp(team / "a.txt"), "alpha, edited here");

  const int status = t.driver->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fs::remove_all(base);
}

// The names of the regular files under `dir`, at any depth.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path().string());
  }
  return out;
}

// The replica folder on a disk that is full: a remote file too big for it shows nowhere (no
// file of zeros in its place, no part of it in the replica's temporary folder) while small
// ones come in; a new local file that can't be copied aside to go up waits, which the status
// says, the driver's and the host command's alike. Once the disk has room both go on by
// themselves.
TEST(EndToEnd, AFullDiskHoldsWhatDoesntFitAndItGoesOnOnceThereIsRoom) {
  const fs::path base = fresh_base("disk-full");
  const fs::path replica = base / "replica";
  std::optional<vesk::testing::SmallFilesystem> small;
  small.emplace(replica, 2 << 20);
  if (!small->mounted()) {
    const std::string why = small->why_not();
    small.reset();
    fs::remove_all(base);
    GTEST_SKIP() << why;
  }
  auto fake = std::move(*vesk::testing::FakeService::start());
  auto ws = fake->add_workspace("Team");
  const std::string big_bytes(4 << 20, 'b');
  fake->add_file(ws.root_entry_id, "big.bin", big_bytes);
  fake->add_file(ws.root_entry_id, "small.txt", "small");
  ASSERT_TRUE(signed_in(*fake, "disk-full-session"));

  const fs::path output = base / "driver.out";
  Child driver({VESK_PROVIDER_DRIVER, replica.string(), "--hydrate-all"}, output);
  ASSERT_TRUE(driver.running());
  const fs::path team = replica / "Team";
  const fs::path tmp = replica / ".vesk" / "tmp";
  auto host_status = [&] { return run_host(base, {"status"}); };

  ASSERT_TRUE(eventually([&] { return slurp(team / "small.txt") == "small"; })) << slurp(output);
  ASSERT_TRUE(eventually([&] {
    return slurp(output).find(fmt::format("can't fetch {}: ", (team / "big.bin").string())) !=
           std::string::npos;
  })) << slurp(output);
  // A copy under way may be there for a moment; none stays. From now on the big file's
  // retries fail before a byte comes, so the room measured below stays as it is.
  fake->fail_next(1 << 20, 503, {}, "GET /storage/");
  ASSERT_TRUE(eventually([&] { return files_under(tmp).empty(); }))
      << fmt::format("{}", fmt::join(files_under(tmp), ", "));
  EXPECT_FALSE(fs::exists(team / "big.bin")) << "nothing shows until its bytes are here";

  // A new file that fits on the disk, but not twice.
  // Measured once no fetch holds room: the disk is then all but empty.
  std::size_t free_bytes = 0;
  ASSERT_TRUE(eventually([&] {
    struct statvfs room {};
    if (::statvfs(replica.c_str(), &room) != 0) return false;
    free_bytes = room.f_bavail * room.f_frsize;
    return free_bytes > (room.f_blocks * room.f_frsize) / 8 * 7;
  })) << free_bytes;
  const std::string new_bytes(free_bytes / 2 + (64 << 10), 'n');
  ASSERT_TRUE(eventually([&] {
    spit(team / "new.bin", new_bytes);
    return fs::file_size(team / "new.bin") == new_bytes.size();
  }));
  const std::string waits =
      fmt::format("1 waiting (No space left on device: {})", (team / "new.bin").string());
  ASSERT_TRUE(eventually([&] { return slurp(output).find(waits) != std::string::npos; }))
      << slurp(output);
  std::string shown = host_status();
  EXPECT_NE(shown.find(waits), std::string::npos) << shown;
  EXPECT_FALSE(fake->child(ws.root_entry_id, "new.bin")) << slurp(output);

  // Room again: nobody touches anything.
  fake->clear_faults();
  ASSERT_TRUE(small->resize(64 << 20));
  ASSERT_TRUE(eventually([&] {
    auto up = fake->child(ws.root_entry_id, "new.bin");
    return slurp(team / "big.bin") == big_bytes && up && fake->content(up->id) == new_bytes;
  })) << slurp(output);
  ASSERT_TRUE(eventually([&] {
    shown = host_status();
    return shown.starts_with("status: ") && shown.find("waiting") == std::string::npos;
  })) << shown;
  EXPECT_TRUE(files_under(tmp).empty()) << fmt::format("{}", fmt::join(files_under(tmp), ", "));

  const int status = driver.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  small.reset();
  fs::remove_all(base);
}

// What the replica doesn't send is counted in both statuses, the driver's and the host
// command's, and named once in the driver's output, escaped.
TEST(EndToEnd, WhatTheReplicaDoesntSendIsCountedInEveryStatus) {
  MirroredTeam t;
  ASSERT_NO_FATAL_FAILURE(t.start("not-synced"));
  spit(t.team / "two\nlines.txt", "two lines");
  fs::create_symlink(t.base / "elsewhere", t.team / "link");
  std::string shown;
  ASSERT_TRUE(eventually([&] {
    shown = t.host({"status"});
    return shown.find(", 2 not synced (") != std::string::npos;
  })) << shown
      << slurp(t.output);
  ASSERT_TRUE(eventually([&] {
    return slurp(t.output).find(", 2 not synced (") != std::string::npos;
  })) << slurp(t.output);
  // A later change goes up past them, and they are not named again.
  spit(t.team / "later.txt", "later");
  ASSERT_TRUE(eventually([&] {
    return t.fake->child(t.ws.root_entry_id, "later.txt").has_value();
  })) << slurp(t.output);
  const std::string out = slurp(t.output);
  for (const char* line : {"two\\nlines.txt not synced: the name has a control character",
                           "link not synced: a symbolic link"}) {
    const auto at = out.find(line);
    EXPECT_NE(at, std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << line << "\n" << out;
  }
  EXPECT_FALSE(t.fake->child(t.ws.root_entry_id, "two\nlines.txt"));
  EXPECT_FALSE(t.fake->child(t.ws.root_entry_id, "link"));

  const int status = t.driver->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fs::remove_all(t.base);
}

// The host application's command signs in with a device code, shown with its address, and
// writes the settings and the session; pause writes the setting.
TEST(EndToEnd, TheHostCommandSignsInAndPauses) {
  const fs::path base = fresh_base("host-e2e");
  auto fake = std::move(*vesk::testing::FakeService::start());
  const fs::path output = base / "host.out";
  Child host({VESK_HOST, "sign-in", fake->base_url(), fake->base_url()}, output);
  ASSERT_TRUE(host.running());
  // Approved in the browser once the code is shown.
  ASSERT_TRUE(eventually([&] { return slurp(output).find("the code") != std::string::npos; }))
      << slurp(output);
  fake->approve_device_sign_ins();
  const int status = host.stop(/*terminate=*/false);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(output);
  const std::string shown = slurp(output);
  EXPECT_NE(shown.find("Open " + fake->base_url() + "/device"), std::string::npos) << shown;
  EXPECT_NE(shown.find("shows the code "), std::string::npos) << shown;

  auto settings = VeskShared::loadSettings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->webURL, fake->base_url());
  EXPECT_EQ(settings->userId, fake->user_id().to_string());
  EXPECT_EQ(settings->orgId, fake->org_id().to_string());
  auto session = VeskShared::loadSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(fake->signed_in_sessions(), std::vector<std::string>{*session});
  // The token is not shown.
  EXPECT_EQ(shown.find(*session), std::string::npos);

  Child pause({VESK_HOST, "pause"}, base / "pause.out");
  ASSERT_EQ(pause.stop(false), 0);
  EXPECT_EQ(VeskShared::loadSettings()->paused, true);
  fs::remove_all(base);
}

}  // namespace
}  // namespace vesk::driver
