// A process that keeps saving files through the engine is killed at random moments; after
// each kill the engine must reopen with every save that answered in the journal, its body in
// the cache, and no journal entry or local content pointing at a body the cache lacks.
//
// The saver is this test program run again (a forked copy of a process with running threads
// could not run the engine's runtime), selected by the environment.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "engine/local_fixture.hpp"
#include "test_child.hpp"

namespace vesk::core::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kSeed = 20240612;
constexpr int kRounds = 6;
constexpr const char* kDirVar = "VESK_SAVE_CRASH_DIR";
constexpr const char* kFdVar = "VESK_SAVE_CRASH_FD";
constexpr const char* kRoundVar = "VESK_SAVE_CRASH_ROUND";

void put(int fd, const std::string& line) {
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(6);
}

// The saver: new files, contents saved again over a pending upload of one file (rewritten in
// place), and new writes of another with an explicit version. Before each save it reports
// "S <sha256>", after each answered save "R <journal id> <sha256>". Never returns.
TEST(SaveCrashChild, SavesUntilKilled) {
  const char* dir = std::getenv(kDirVar);
  if (!dir) GTEST_SKIP() << "run by SaveCrashTest only";
  const int out = std::atoi(std::getenv(kFdVar));
  const int round = std::atoi(std::getenv(kRoundVar));
  auto engine = open_engine(EngineConfig(fs::path(dir) / "data", kOfflineApi));
  if (!engine) ::_exit(2);
  std::mt19937 rng(kSeed + static_cast<std::uint32_t>(round));
  const auto src = fs::path(dir) / "source";
  for (int i = 0;; ++i) {
    std::string bytes(1 + rng() % (64 * 1024), '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::ofstream(src, std::ios::binary | std::ios::trunc) << bytes;
    SaveTarget target;
    switch (i % 3) {
      case 0:
        target = LocalFixture::new_file(LocalFixture::kDocs, fmt::format("r{}-{}.bin", round, i));
        break;
      case 1:
        target = LocalFixture::existing(LocalFixture::kFile);
        break;
      default:
        target = LocalFixture::existing(LocalFixture::kListed, 2);
    }
    const auto sha = sha256_of(bytes);
    put(out, fmt::format("S {}\n", sha));
    auto saved = runtime::Runtime::global().block_on(engine->save_local(src, target));
    if (!saved) ::_exit(5);
    put(out, fmt::format("R {} {}\n", saved->journal_id, sha));
  }
}

std::string read_line(int fd) {
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1) {
    s += c;
    if (c == '\n') break;
  }
  return s;
}

std::string hash_file(const fs::path& p) {
  std::string bytes(fs::file_size(p), '\0');
  std::ifstream(p, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return sha256_of(bytes);
}

using SaveCrashTest = LocalFixture;

TEST_F(SaveCrashTest, EverySaveThatAnsweredSurvivesAKill) {
  std::mt19937 rng(kSeed);
  std::map<Id, std::string> answered;  // journal id -> the last contents it answered with
  std::size_t answers = 0;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    engine.reset();  // the saver has the directory to itself

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = spawn_test_child(
        "SaveCrashChild.SavesUntilKilled",
        {fmt::format("{}={}", kDirVar, dir.path().string()), fmt::format("{}={}", kFdVar, fds[1]),
         fmt::format("{}={}", kRoundVar, round)},
        fds[0]);
    ASSERT_GE(pid, 0);
    ::close(fds[1]);

    // Kill at a random moment once the child has answered its first save, however slowly
    // the machine runs.
    std::vector<std::string> lines;
    for (;;) {
      auto line = read_line(fds[0]);
      ASSERT_FALSE(line.empty()) << "the saver stopped before its first save";
      lines.push_back(line);
      if (line.starts_with("R ")) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "saver exited with " << WEXITSTATUS(status);
    for (std::string line; !(line = read_line(fds[0])).empty();) lines.push_back(line);
    ::close(fds[0]);

    // The save in flight at the kill may have committed without answering.
    std::optional<std::string> in_flight;
    for (const auto& line : lines) {
      if (line.size() < 3 || line.back() != '\n') continue;  // cut short by the kill
      const auto text = line.substr(2, line.size() - 3);
      if (line[0] == 'S') {
        in_flight = text;
      } else {
        answered[*Id::parse(text.substr(0, 36))] = text.substr(37);
        in_flight.reset();
        ++answers;
      }
    }

    reopen(std::nullopt);  // opening sweeps the cache as after any crash
    const auto& cache = engine->inner()->cache;
    for (auto& [journal_id, sha] : answered) {
      auto j = engine->journal_row(journal_id);
      VESK_ASSERT_OK(j);
      ASSERT_TRUE(j->content_sha256);
      if (*j->content_sha256 != sha) {
        // Only the unanswered save can have replaced what an answered one stored.
        EXPECT_EQ(j->content_sha256, in_flight)
            << "lost the save answered as " << journal_id.to_string();
        sha = *j->content_sha256;
      }
    }
    // No journal entry and no local content points at a body the cache lacks.
    auto bodies = db().read([](Connection& c) {
      return c.query_all(
          "select content_sha256 from journal where content_sha256 is not null union "
          "select local_sha256 from entries where local_sha256 is not null",
          [](const state::Row& r) { return r.get<std::string>(0); });
    });
    VESK_ASSERT_OK(bodies);
    for (const auto& sha : *bodies) {
      auto path = db().read([&](Connection& c) { return cache.present(c, sha); });
      VESK_ASSERT_OK(path);
      ASSERT_TRUE(*path) << "missing body " << sha;
      EXPECT_EQ(hash_file(**path), sha);
    }
    EXPECT_TRUE(fs::is_empty(cache.root() / "tmp"));
  }
  // Every round answered saves before its kill.
  EXPECT_GE(answers, static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace vesk::core::testing
