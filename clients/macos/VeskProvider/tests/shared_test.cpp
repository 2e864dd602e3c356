/*
 * Checks the state that programs of one app group exchange through files, from both ends: tests
 * save through VeskShared and inspect the raw bytes and modes, or plant bytes and see what the
 * loaders make of them. The file tests run on a fixture that points the process-wide group
 * container root at a new directory and puts it back afterwards, so they depend on that setup and
 * can't share a process in parallel. Date parsing and bundle identity are tested without the
 * fixture. The last test starts a second program, because bundle information belongs to a whole
 * process.
 */
#include "vesk/provider/shared.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>

#include "support/isolation.hpp"
#include "support/peer.hpp"
#include "vesk/platform/file_manager.hpp"
#include "vesk/types/json.hpp"

namespace vesk::provider {
namespace {

namespace fs = std::filesystem;
namespace json = types::json;
using namespace std::chrono_literals;
using Date = VeskShared::Date;

// The initialiser runs before main, so the isolated directory is in place before any test body.
// SetUp makes its roots beneath it and TearDown points the container root back into it.
[[maybe_unused]] const auto& kIsolated = platform::testing::isolatedDirectory();

// Both ids are in the hyphenated 8-4-4-4-12 form that stateDir accepts. The refused ids further
// down include this one with braces, without hyphens and with a wrong last character.
constexpr std::string_view kUser = "0190f5a2-7c1e-7a3b-9c4d-1e2f3a4b5c6d";
constexpr std::string_view kOrg = "0190f5a2-7c1e-7a3b-9c4d-aaaaaaaaaaaa";
// Compared as a whole, so the wording and the default group's name are both pinned by the test
// that uses it.
constexpr std::string_view kNoContainer =
    "no app group container for sh.vesk.desktop (is the app signed with its entitlements?)";

// lstat reports a symlink's own mode instead of its target's. The mask drops the file type but
// keeps setuid, setgid and sticky, so a comparison with 0700 also fails on a stray special bit. A
// missing path records a failure and gives 0, because st starts zeroed.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Stream buffer iterators keep whitespace, which the compactness check needs. A file that can't be
// opened gives "" without a failure.
std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces old content but makes no directories, and a failed open goes unnoticed, so the
// container must exist first. The stream is a temporary: it is flushed and closed at the end of
// the statement, before a loader can read the file.
void writeFile(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The keys of the object at the top of a JSON text, in order, and the object itself.
json::Object objectOf(std::string_view text) {
  // On text that isn't an object the failure is recorded and an empty object comes back, so the
  // caller's key comparison fails too instead of dereferencing null.
  auto value = json::read_value(text);
  EXPECT_TRUE(value && value->as_object()) << text;
  return value && value->as_object() ? *value->as_object() : json::Object{};
}

// Gives the object's iteration order, not the order of the keys in the text. The tests expect it
// to be alphabetical, so a new field goes into their lists at its sorted place.
std::vector<std::string> keysOf(const json::Object& object) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : object) keys.push_back(k);
  return keys;
}

// Takes whole seconds since the Unix epoch, the resolution that Date keeps.
Date at(std::int64_t unixSeconds) {
  return Date{std::chrono::sys_seconds(std::chrono::seconds(unixSeconds))};
}

// Each test gets a fresh root of group containers; the test program's bundle has no group
// key, so its container is <root>/sh.vesk.desktop.
class SharedFiles : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side apart, and the static counter does so
  // for tests within one process. The directory is only named here, not created: tests begin
  // without a container, and one that plants files must have it created first.
  void SetUp() override {
    static int n = 0;
    root_ = kIsolated / fmt::format("shared-{}-{}", ::getpid(), n++);
    platform::setGroupContainerRoot(root_);
    container_ = root_ / "sh.vesk.desktop";
  }
  // The root is reset before the directory goes, so it doesn't point at a deleted path. This also
  // undoes the nullopt that one test sets. The error_code overload keeps a failed cleanup from
  // throwing.
  void TearDown() override {
    platform::setGroupContainerRoot(kIsolated / "containers");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path file(std::string_view name) const { return container_ / name; }

  fs::path root_;
  fs::path container_;
};

// SetUp leaves the container absent, so the mode seen here is the one container() gave it: access
// for the owner alone.
TEST_F(SharedFiles, ContainerIsCreatedPrivateForTheDefaultGroup) {
  auto container = VeskShared::container();
  ASSERT_TRUE(container) << container.error().description;
  EXPECT_EQ(*container, container_);
  EXPECT_EQ(modeOf(container_), 0700u);
}

// An absent root stands for a system that grants no group container. Operations that return a
// result pass the same failure on, while loaders give nullopt and logFile gives "".
TEST_F(SharedFiles, WithoutAContainerWritesFailAndReadsGiveNone) {
  platform::setGroupContainerRoot(std::nullopt);
  VeskShared::Failure expected{std::string(kNoContainer)};
  EXPECT_EQ(VeskShared::container().error(), expected);
  EXPECT_EQ(VeskShared::stateDir({}).error(), expected);
  EXPECT_EQ(
      VeskShared::saveSettings({"https://w", "https://a", std::nullopt, std::nullopt, std::nullopt})
          .error(),
      expected);
  EXPECT_EQ(VeskShared::saveSession("t").error(), expected);
  EXPECT_EQ(VeskShared::requestAcknowledge({"j"}).error(), expected);
  EXPECT_EQ(VeskShared::loadSettings(), std::nullopt);
  EXPECT_EQ(VeskShared::loadSession(), std::nullopt);
  EXPECT_EQ(VeskShared::loadStatus(), std::nullopt);
  EXPECT_EQ(VeskShared::takeAcknowledgeRequest(), std::nullopt);
  EXPECT_EQ(VeskShared::logFile(), "");
  // These two return nothing, so the calls only show that a missing container makes neither of
  // them throw or crash.
  VeskShared::saveStatus({});
  VeskShared::deleteSession();
}

// Looking for spaces and newlines proves compact output only because none of the values contains
// one.
TEST_F(SharedFiles, SettingsAreWrittenCompactWithExactKeysAndNoAbsentOnes) {
  VeskShared::Settings full{"https://web", "https://api", std::string(kUser), std::string(kOrg),
                            true};
  ASSERT_TRUE(VeskShared::saveSettings(full));
  std::string text = fileText(file("settings.json"));
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
  EXPECT_EQ(keysOf(objectOf(text)),
            (std::vector<std::string>{"apiURL", "orgId", "paused", "userId", "webURL"}));
  EXPECT_EQ(VeskShared::loadSettings(), full);

  // Saving over the full settings shows that the file is replaced and not merged: "userId" and
  // "paused" from the first save must be gone, not left over or written as null.
  VeskShared::Settings sparse{"https://web", "https://api", std::nullopt, std::string(kOrg),
                              std::nullopt};
  ASSERT_TRUE(VeskShared::saveSettings(sparse));
  text = fileText(file("settings.json"));
  EXPECT_EQ(keysOf(objectOf(text)), (std::vector<std::string>{"apiURL", "orgId", "webURL"}));
  EXPECT_EQ(text.find("null"), std::string::npos);
  EXPECT_EQ(VeskShared::loadSettings(), sparse);
}

TEST_F(SharedFiles, SettingsReadingTakesNullAsAbsentAndRefusesWrongShapes) {
  // This load matters for the rest of the test as well. Nothing here creates the container
  // explicitly, so the writes below rely on this call having done so.
  EXPECT_EQ(VeskShared::loadSettings(), std::nullopt);  // no file
  struct Case {
    std::string_view text;
    bool loads;
  };
  // Null counts as absent, which is fine for "paused" or "userId" but not for the two required
  // URLs. Unknown keys are skipped whatever they hold. A wrong type refuses the whole file even in
  // an optional field, as with "userId":7, and so does text that isn't a complete object.
  const Case cases[] = {
      {R"({"webURL":"w","apiURL":"a","paused":null})", true},
      {R"({"webURL":"w","apiURL":"a","extra":{"x":[1]},"userId":null})", true},
      {R"({"webURL":"w"})", false},
      {R"({"apiURL":"a"})", false},
      {R"({"webURL":"w","apiURL":5})", false},
      {R"({"webURL":"w","apiURL":null})", false},
      {R"({"webURL":"w","apiURL":"a","paused":"yes"})", false},
      {R"({"webURL":"w","apiURL":"a","userId":7})", false},
      {R"(["w","a"])", false},
      {R"({"webURL":"w","apiURL":"a")", false},
      {"", false},
  };
  for (const auto& c : cases) {
    writeFile(file("settings.json"), c.text);
    EXPECT_EQ(VeskShared::loadSettings().has_value(), c.loads) << c.text;
  }
  writeFile(file("settings.json"), R"({"webURL":"w","apiURL":"a","paused":null})");
  auto settings = VeskShared::loadSettings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings, (VeskShared::Settings{"w", "a", std::nullopt, std::nullopt, std::nullopt}));
  // Each absent id becomes "unknown" in the directory name, so settings without a user or an
  // organisation still get a usable directory.
  auto dir = VeskShared::stateDir(*settings);
  ASSERT_TRUE(dir) << dir.error().description;
  EXPECT_EQ(*dir, container_ / "accounts" / "unknown-unknown");
  EXPECT_TRUE(fs::is_directory(*dir));
}

// The name is the user id, a hyphen and the organisation id. The parts are replaced independently:
// dropping only the organisation keeps the user id and ends in "-unknown".
TEST_F(SharedFiles, StateDirIsNamedByUserAndOrganisation) {
  VeskShared::Settings settings{"w", "a", std::string(kUser), std::string(kOrg), std::nullopt};
  auto dir = VeskShared::stateDir(settings);
  ASSERT_TRUE(dir) << dir.error().description;
  EXPECT_EQ(*dir, container_ / "accounts" / fmt::format("{}-{}", kUser, kOrg));
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_TRUE(VeskShared::stateDir(settings));  // existing: no failure
  settings.orgId.reset();
  EXPECT_EQ(VeskShared::stateDir(settings)->filename(), fmt::format("{}-unknown", kUser));
}

TEST_F(SharedFiles, StateDirRefusesIdsThatAreNotUuidText) {
  for (std::string_view bad :
       {"../../x", "..", "", "a/b", "unknown", "{0190f5a2-7c1e-7a3b-9c4d-1e2f3a4b5c6d}",
        "0190f5a27c1e7a3b9c4d1e2f3a4b5c6d", "0190f5a2-7c1e-7a3b-9c4d-1e2f3a4b5c6/"}) {
    VeskShared::Settings asUser{"w", "a", std::string(bad), std::string(kOrg), std::nullopt};
    auto dir = VeskShared::stateDir(asUser);
    ASSERT_FALSE(dir) << bad;
    // The message names the field at fault, and {:?} quotes and escapes the value, so an empty id
    // shows as "".
    EXPECT_EQ(dir.error().description,
              fmt::format("userId in settings.json is not a UUID: {:?}", bad));
    VeskShared::Settings asOrg{"w", "a", std::string(kUser), std::string(bad), std::nullopt};
    ASSERT_FALSE(VeskShared::stateDir(asOrg)) << bad;
    EXPECT_EQ(VeskShared::stateDir(asOrg).error().description,
              fmt::format("orgId in settings.json is not a UUID: {:?}", bad));
  }
  // Neither the accounts directory nor anything outside it may appear. With "../../x" as user, the
  // joined path would climb from container_/accounts to root_/x-<org>, so the root must still hold
  // one entry, the container.
  EXPECT_FALSE(fs::exists(container_ / "accounts"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

// A plain file named "accounts" blocks the creation of the directory beneath it. Only the start of
// the message is compared: it names the full directory asked for, not the component in the way.
TEST_F(SharedFiles, StateDirPassesTheCreationFailureOn) {
  fs::create_directories(container_);
  writeFile(file("accounts"), "not a directory");
  auto dir = VeskShared::stateDir({"w", "a", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().description.starts_with(
      fmt::format("can't create {}", (container_ / "accounts" / "unknown-unknown").native())))
      << dir.error().description;
}

// Asking for the path creates the "logs" directory but not the log file.
TEST_F(SharedFiles, LogFileIsUnderLogsWhichIsCreated) {
  EXPECT_EQ(VeskShared::logFile(), (container_ / "logs" / "provider.log").native());
  EXPECT_TRUE(fs::is_directory(container_ / "logs"));
  EXPECT_FALSE(fs::exists(container_ / "logs" / "provider.log"));
  // A "logs" that can't be a directory is no failure.
  fs::remove(container_ / "logs");
  writeFile(file("logs"), "x");
  // The path is returned even though nothing can be opened under it, so whoever opens the log has
  // to cope with failure.
  EXPECT_EQ(VeskShared::logFile(), (container_ / "logs" / "provider.log").native());
}

// The token has to be readable by its owner alone, and no temporary file may remain after a
// successful save.
TEST_F(SharedFiles, SessionIsWrittenPrivateThroughATemporaryFile) {
  ASSERT_TRUE(VeskShared::saveSession("first-token"));
  EXPECT_EQ(modeOf(file("session")), 0600u);
  EXPECT_EQ(fileText(file("session")), "first-token");
  EXPECT_FALSE(fs::exists(file("session.tmp")));

  // A leftover of a failed save goes, and the old token is replaced in one step.
  writeFile(file("session.tmp"), "leftover");
  ::chmod(file("session.tmp").c_str(), 0644);
  // The leftover was made group and world readable on purpose. The 0600 below shows that the save
  // doesn't reuse that file's mode, and the content shows that it doesn't append to it.
  ASSERT_TRUE(VeskShared::saveSession("second-token"));
  EXPECT_EQ(fileText(file("session")), "second-token");
  EXPECT_EQ(modeOf(file("session")), 0600u);
  EXPECT_FALSE(fs::exists(file("session.tmp")));
  EXPECT_EQ(VeskShared::loadSession(), "second-token");

  VeskShared::deleteSession();
  EXPECT_FALSE(fs::exists(file("session")));
  EXPECT_EQ(VeskShared::loadSession(), std::nullopt);
  VeskShared::deleteSession();  // nothing to remove: nothing happens
}

// A directory with something in it can't be unlinked or removed as empty, so the leftover can't be
// cleared and the save has to fail. It must report the temporary path and leave no session file
// behind.
TEST_F(SharedFiles, SessionSaveFailsWhenTheTemporaryFileCantBeCreated) {
  fs::create_directories(file("session.tmp") / "in-the-way");
  auto saved = VeskShared::saveSession("t");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().description, "can't create " + file("session.tmp").native());
  EXPECT_FALSE(fs::exists(file("session")));
}

TEST_F(SharedFiles, SessionReadingTrimsAndRefusesBlankOrNonUtf8Text) {
  fs::create_directories(container_);
  struct Case {
    std::string_view text;
    std::optional<std::string> token;
  };
  // Whitespace goes from both ends but stays out of the token's middle, and U+3000 shows that
  // Unicode spaces count as blank too. A lone 0xff byte is not UTF-8 and refuses the file, while
  // the two-byte é is kept.
  const Case cases[] = {
      {"tok\n", "tok"},
      {" \t tok-en \r\n\n", "tok-en"},
      {"\n", std::nullopt},
      {"", std::nullopt},
      {" \u3000 ", std::nullopt},
      {"tok\xff", std::nullopt},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    writeFile(file("session"), c.text);
    EXPECT_EQ(VeskShared::loadSession(), c.token) << c.text;
  }
}

// Both files in "elsewhere" would load if they were in the container. A nullopt for the symlink
// case therefore means that the link was refused, not that the content was bad.
TEST_F(SharedFiles, PlantedFilesAreNotRead) {
  fs::create_directories(container_);
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  writeFile(elsewhere / "session", "planted-token");
  writeFile(elsewhere / "settings.json", R"({"webURL":"https://w","apiURL":"https://a"})");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
  };
  // Each entry would harm a plain open and read in its own way: a link leads outside, /dev/zero
  // has no end, opening a FIFO waits for a writer, and a directory has no text. The last file is
  // stretched to 9 MiB by resize_file, without writing that much data.
  const std::vector<Case> cases = {
      {"symlink to a good file",
       [&](const fs::path& p) { fs::create_symlink(elsewhere / p.filename(), p); }},
      {"symlink to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"file past the size cap",
       [](const fs::path& p) {
         writeFile(p, "");
         fs::resize_file(p, 9 * 1024 * 1024);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"session", "settings.json"}) {
      c.plant(file(name));
    }
    // A read that blocked would hang here; it is waited for with a generous bound and then
    // released by opening the FIFO's other end.
    auto session = std::async(std::launch::async, [] { return VeskShared::loadSession(); });
    // The loads run on their own threads so that a blocked one can be noticed. The result of
    // std::async waits for its thread when it is read or destroyed, hence the release step below.
    auto settings = std::async(std::launch::async, [] { return VeskShared::loadSettings(); });
    const bool done = session.wait_for(60s) == std::future_status::ready &&
                      settings.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(done) << "a read blocked";
    if (!done) {
      for (const char* name : {"session", "settings.json"}) {
        // Opening the write end wakes a reader stuck in open, and closing it gives that reader end
        // of file. With O_NONBLOCK the open fails at once when no reader is waiting, so the
        // release can't block either.
        int fd = ::open(file(name).c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    }
    EXPECT_EQ(session.get(), std::nullopt);
    EXPECT_EQ(settings.get(), std::nullopt);
    // remove deletes a symlink itself and not its target, so "elsewhere" stays intact and the
    // names are free for the next case.
    for (const char* name : {"session", "settings.json"}) fs::remove(file(name));
  }
  // A file within the cap is still read.
  writeFile(file("session"), "tok");
  EXPECT_EQ(VeskShared::loadSession(), "tok");
}

// Output is UTC with a "Z", whatever offset was read.
TEST(SharedDates, WrittenInWholeSecondsUtcAndReadOnlyInThatFormOrWithAnOffset) {
  EXPECT_EQ(at(1714557600).text(), "2024-05-01T10:00:00Z");
  EXPECT_EQ(at(0).text(), "1970-01-01T00:00:00Z");
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> unix;
  };
  // Offsets are subtracted: 12:00 at +02:00 and 09:30 at -00:30 are both 10:00 UTC, so they share
  // one value. Fractions, lower-case letters, a space for the "T", a missing zone, an offset
  // without its colon, month 13 and second 60 are refused instead of being adjusted.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", 1714557600},
      {"2024-05-01T12:00:00+02:00", 1714557600},
      {"2024-05-01T09:30:00-00:30", 1714557600},
      {"2024-05-01T10:00:00.000Z", std::nullopt},
      {"2024-05-01T10:00:00.5Z", std::nullopt},
      {"2024-05-01T10:00:00z", std::nullopt},
      {"2024-05-01 10:00:00Z", std::nullopt},
      {"2024-05-01t10:00:00Z", std::nullopt},
      {"2024-05-01T10:00:00", std::nullopt},
      {"2024-05-01T10:00Z", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"2024-05-01T10:00:00+0200", std::nullopt},
      {"2024-13-01T10:00:00Z", std::nullopt},
      {"2024-06-30T23:59:60Z", std::nullopt},
      {"1714557600", std::nullopt},
  };
  for (const auto& c : cases) {
    auto date = Date::parse(c.text);
    ASSERT_EQ(date.has_value(), c.unix.has_value()) << c.text;
    if (date) {
      EXPECT_EQ(date->time.time_since_epoch().count(), *c.unix) << c.text;
    }
  }
}

// Mixes present and absent optional fields: the first conflict is complete, the second lacks its
// name and conflict id, and reason, message and deletion date are unset. The cache limit of
// 10'000'000'000 doesn't fit in 32 bits. Each call returns a new value, so a test may change its
// copy.
VeskShared::Status sampleStatus() {
  return {"ok",
          std::nullopt,
          3,
          1,
          {{"j1", "w1", "report.txt", "c1"}, {"j2", "w1", std::nullopt, std::nullopt}},
          1024,
          10'000'000'000,
          at(1714557600),
          VeskShared::PlanInfo{"active", "Team plan", std::nullopt, 0, std::nullopt,
                               "https://billing"}};
}

// "held" is written although it is 0, since zero is a value and not an absence, whereas "reason"
// and the plan's unset fields get no key.
TEST_F(SharedFiles, StatusLeavesOutAbsentFieldsAndReadsBack) {
  VeskShared::saveStatus(sampleStatus());
  std::string text = fileText(file("status.json"));
  auto object = objectOf(text);
  EXPECT_EQ(keysOf(object),
            (std::vector<std::string>{"cacheBytes", "cacheMaxBytes", "conflicts", "failed", "plan",
                                      "queued", "state", "updatedAt"}));
  EXPECT_EQ(*object["updatedAt"].as_string(), "2024-05-01T10:00:00Z");
  EXPECT_EQ(keysOf(*object["plan"].as_object()),
            (std::vector<std::string>{"billingURL", "headline", "held", "state"}));
  const auto& conflicts = *object["conflicts"].as_array();
  ASSERT_EQ(conflicts.size(), 2u);
  EXPECT_EQ(keysOf(*conflicts[0].as_object()),
            (std::vector<std::string>{"conflictId", "journalId", "name", "workspaceId"}));
  EXPECT_EQ(keysOf(*conflicts[1].as_object()),
            (std::vector<std::string>{"journalId", "workspaceId"}));
  // Read as an unsigned 64-bit integer, which shows that the limit was neither truncated nor
  // turned into a floating-point number.
  EXPECT_EQ(*object["cacheMaxBytes"].get_if<std::uint64_t>(), 10'000'000'000u);
  EXPECT_EQ(VeskShared::loadStatus(), sampleStatus());

  // Fills the fields left out before, so that the optional keys are seen in both states, and moves
  // the plan to a state for which active() is false.
  auto offline = sampleStatus();
  offline.state = "offline";
  offline.reason = "network down";
  offline.plan->state = "read_only";
  offline.plan->message = "pay";
  offline.plan->deletionAt = "2024-06-01T00:00:00Z";
  VeskShared::saveStatus(offline);
  object = objectOf(fileText(file("status.json")));
  EXPECT_EQ(*object["reason"].as_string(), "network down");
  EXPECT_EQ(keysOf(*object["plan"].as_object()),
            (std::vector<std::string>{"billingURL", "deletionAt", "headline", "held", "message",
                                      "state"}));
  EXPECT_EQ(VeskShared::loadStatus(), offline);
  EXPECT_FALSE(VeskShared::loadStatus()->plan->active());
  EXPECT_TRUE(sampleStatus().plan->active());
}

TEST_F(SharedFiles, StatusReadingRefusesBadNumbersDatesAndShapes) {
  fs::create_directories(container_);
  std::string good = json::write(sampleStatus());
  // Edits text that json::write produced, so the patterns must match its exact compact form. If
  // one no longer does, the expectation fails and replace throws on npos, which keeps a case from
  // passing with unchanged text.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    bool loads;
  };
  // The unmodified text comes first and must load, so each refusal is due to its single edit.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit count can hold. The edit with
  // "x" makes the plan null and moves its old body under an unknown key, keeping the JSON well
  // formed.
  const Case cases[] = {
      {good, true},
      {replaced("\"queued\":3", "\"queued\":-3"), false},
      {replaced("\"queued\":3", "\"queued\":3.5"), false},
      {replaced("\"queued\":3", "\"queued\":18446744073709551616"), false},
      {replaced("\"queued\":3,", ""), false},
      {replaced("2024-05-01T10:00:00Z", "2024-05-01T10:00:00.000Z"), false},
      {replaced("2024-05-01T10:00:00Z", "2024-05-01T12:00:00+02:00"), true},
      {replaced("\"plan\":{", "\"plan\":null,\"x\":{"), true},
      {replaced(R"({"journalId":"j2","workspaceId":"w1"})", R"(["j2","w1"])"), false},
      {replaced("\"billingURL\":\"https://billing\"", "\"billingURL\":null"), false},
  };
  for (const auto& c : cases) {
    writeFile(file("status.json"), c.text);
    EXPECT_EQ(VeskShared::loadStatus().has_value(), c.loads) << c.text;
  }
}

// A directory with content can't be replaced by a file, so the save must fail. saveStatus has no
// result to report that with, and the directory has to survive untouched.
TEST_F(SharedFiles, SaveStatusDropsFailures) {
  fs::create_directories(file("status.json") / "in-the-way");
  VeskShared::saveStatus(sampleStatus());
  EXPECT_TRUE(fs::is_directory(file("status.json")));
  EXPECT_EQ(VeskShared::loadStatus(), std::nullopt);
}

TEST_F(SharedFiles, AcknowledgeRequestIsTakenOnlyWithinItsWindowAndAlwaysDeleted) {
  fs::create_directories(container_);
  const auto now = std::chrono::system_clock::time_point(1714557600s);
  struct Case {
    std::string_view body;  // {} stands for the request's date
    std::chrono::seconds offset;
    std::optional<std::set<std::string>> taken;
  };
  // A positive offset is a request dated in the future. The window reaches from 600 s before now
  // to 60 s after it, both ends included: 60 and -600 are taken, 61 and -601 are not. An empty
  // list gives none instead of an empty set, and repeated ids collapse.
  const Case cases[] = {
      {R"({"journalIds":["a","b"],"requestedAt":"{}"})", 0s, std::set<std::string>{"a", "b"}},
      {R"({"journalIds":["a"],"requestedAt":"{}"})", 60s, std::set<std::string>{"a"}},
      {R"({"journalIds":["a"],"requestedAt":"{}"})", 61s, std::nullopt},
      {R"({"journalIds":["a"],"requestedAt":"{}"})", -600s, std::set<std::string>{"a"}},
      {R"({"journalIds":["a"],"requestedAt":"{}"})", -601s, std::nullopt},
      {R"({"journalIds":[],"requestedAt":"{}"})", 0s, std::nullopt},
      {R"({"journalIds":["a","b","a"],"requestedAt":"{}"})", 0s, std::set<std::string>{"a", "b"}},
      {R"({"journalIds":["a"],"requestedAt":"yesterday"})", 0s, std::nullopt},
      {R"({"journalIds":"a","requestedAt":"{}"})", 0s, std::nullopt},
      {R"({"journalIds":["a"]})", 0s, std::nullopt},
      {"garbage", 0s, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string body(c.body);
    if (auto p = body.find("{}"); p != std::string::npos) {
      body.replace(p, 2, at(1714557600 + c.offset.count()).text());
    }
    writeFile(file("acknowledge.json"), body);
    EXPECT_EQ(VeskShared::takeAcknowledgeRequest(now), c.taken) << body;
    // Holds for refused and unreadable requests as well, so a bad file can't be met again on the
    // next take.
    EXPECT_FALSE(fs::exists(file("acknowledge.json"))) << body;
  }
  // Fractions of a second past the window count.
  writeFile(file("acknowledge.json"),
            fmt::format(R"({{"journalIds":["a"],"requestedAt":"{}"}})", at(1714557000).text()));
  // The request is exactly 600 s old at now, which the table accepts. One millisecond more must
  // refuse it, so the age can't be cut down to whole seconds before it is compared.
  EXPECT_EQ(VeskShared::takeAcknowledgeRequest(now + 1ms), std::nullopt);
  // No file: none, and nothing else is touched.
  writeFile(file("settings.json"), "{}");
  EXPECT_EQ(VeskShared::takeAcknowledgeRequest(now), std::nullopt);
  EXPECT_TRUE(fs::exists(file("settings.json")));
}

TEST_F(SharedFiles, RequestAcknowledgeIsTakenOnce) {
  ASSERT_TRUE(VeskShared::requestAcknowledge({"j2", "j1", "j2"}));
  auto object = objectOf(fileText(file("acknowledge.json")));
  EXPECT_EQ(keysOf(object), (std::vector<std::string>{"journalIds", "requestedAt"}));
  // The file keeps the ids in the order given, duplicates included. They are only reduced to a set
  // when the request is taken.
  EXPECT_EQ(object["journalIds"], json::Value(json::Array{"j2", "j1", "j2"}));
  auto stamped = Date::parse(*object["requestedAt"].as_string());
  ASSERT_TRUE(stamped);
  // The stamp comes from the real clock, so it is compared with a tolerance, in either direction.
  EXPECT_LE(std::chrono::abs(std::chrono::system_clock::now() - stamped->time), 60s);
  EXPECT_EQ(VeskShared::takeAcknowledgeRequest(), (std::set<std::string>{"j1", "j2"}));
  EXPECT_EQ(VeskShared::takeAcknowledgeRequest(), std::nullopt);
}

TEST(SharedIdentity, GroupVersionAndUserAgentComeFromTheBundle) {
  // Builds a bundle from literal JSON and dereferences without a check, so the text must be a
  // valid object.
  auto bundle = [](std::string_view info) {
    return platform::Bundle(*json::read_value(info)->as_object());
  };
  EXPECT_EQ(VeskShared::appGroup(bundle(R"({"VeskAppGroup":"group.x"})")), "group.x");
  // A value of the wrong type is treated like a missing key and gives the default, here and for
  // the version below.
  EXPECT_EQ(VeskShared::appGroup(bundle(R"({"VeskAppGroup":5})")), "sh.vesk.desktop");
  EXPECT_EQ(VeskShared::appGroup(bundle(R"({})")), "sh.vesk.desktop");
  EXPECT_EQ(VeskShared::version(bundle(R"({"CFBundleShortVersionString":"1.4.2"})")), "1.4.2");
  EXPECT_EQ(VeskShared::version(bundle(R"({"CFBundleShortVersionString":[1]})")), "0.0.0");
  EXPECT_EQ(VeskShared::version(bundle(R"({})")), "0.0.0");
  // Only the major and minor numbers of the system are used: 14.5.1 gives "14.5", and a zero minor
  // is still written.
  EXPECT_EQ(VeskShared::userAgent("1.4.2", {14, 5, 1}), "VeskDesktop/1.4.2 (macOS 14.5)");
  EXPECT_EQ(VeskShared::userAgent("1.4.2", {15, 0, 0}), "VeskDesktop/1.4.2 (macOS 15.0)");

  // The test program has no bundle information.
  auto os = platform::operatingSystemVersion();
  EXPECT_EQ(VeskShared::userAgent(),
            fmt::format("VeskDesktop/0.0.0 (macOS {}.{})", os.majorVersion, os.minorVersion));
  EXPECT_EQ(VeskShared::appGroup(), "sh.vesk.desktop");
  EXPECT_EQ(log().subsystem(), "sh.vesk.desktop.provider");
  EXPECT_EQ(log().category(), "provider");
}

// The describe command prints three lines in a fixed order, so the reads must follow it: group,
// user agent, log subsystem. Each differs from the default seen in the test program, which shows
// that the values came from the peer's own bundle information.
TEST(SharedIdentity, AProgramReadsItsBundleInformationFromBesideIt) {
  testing::Peer peer({"describe"});
  EXPECT_EQ(peer.readLine(), "group.sh.vesk.test");
  auto os = platform::operatingSystemVersion();
  EXPECT_EQ(peer.readLine(),
            fmt::format("VeskDesktop/1.4.2 (macOS {}.{})", os.majorVersion, os.minorVersion));
  EXPECT_EQ(peer.readLine(), "sh.vesk.test.peer");
  EXPECT_EQ(peer.wait(), 0);
}

}  // namespace
}  // namespace vesk::provider
