// A process that keeps saving bodies is killed at random moments; after each kill the
// store must reopen consistent: every registered body has its file, no file lacks its row,
// and nothing whose transaction committed is lost.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "support.hpp"
#include "vesk/core/cache.hpp"
#include "vesk/core/state.hpp"

namespace vesk::core::cache {
namespace {

namespace fs = std::filesystem;
using state::Connection;

constexpr std::uint32_t kSeed = 20240611;
constexpr int kRounds = 6;

// The child: saves bodies until it is killed, writing each digest to `out` once its
// durable transaction has committed. Never returns.
[[noreturn]] void save_forever(const fs::path& root, int round, int out) {
  auto db = StateDb::open(root / "state.sqlite3");
  auto cache = ContentCache::create(root / "cache", std::uint64_t{1} << 40);
  if (!db || !cache) ::_exit(2);
  const auto ws = state::new_v7();
  std::mt19937 rng(kSeed + static_cast<std::uint32_t>(round));
  for (int i = 0;; ++i) {
    std::string bytes(1 + rng() % (96 * 1024), '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());

    // Half of the bodies come in as local files, half as downloads.
    std::optional<TempBody> body;
    if (i % 2 == 0) {
      auto src = root / fmt::format("source-{}", round);
      std::ofstream(src, std::ios::binary) << bytes;
      auto blob = cache->stage_file(src, cache->tmp_path());
      if (!blob) ::_exit(3);
      body.emplace(std::move(*blob));
    } else {
      auto w = cache->stage_writer();
      if (!w || !w->write(bytes)) ::_exit(3);
      Sha256 h;
      h.update(bytes);
      auto staged = std::move(*w).finish(bytes.size(), sha256_hex(h.finish()));
      if (!staged) ::_exit(3);
      body.emplace(std::move(*staged));
    }

    auto held = cache->lock();
    if (!cache->install(*body)) ::_exit(4);
    auto saved = db->tx_durable([&](Connection& c) -> Result<void> {
      if (auto r = register_object(c, body->sha256(), body->size()); !r) return r;
      auto id = state::new_v7();
      auto j = c.execute(
          "insert into journal (id, workspace_id, op, entry_id, content_sha256, size, state, "
          "idempotency_key, created_at, updated_at) values (?1, ?2, 'create_file', ?1, ?3, ?4, "
          "'pending', ?1, 0, 0)",
          id, ws, body->sha256(), body->size());
      if (!j) return std::unexpected(j.error());
      return {};
    });
    if (!saved) ::_exit(5);
    held.release();
    std::string line = body->sha256() + "\n";
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(6);
  }
}

// Reads up to and including the first line break (or to the end of the stream).
std::string read_first_line(int fd) {
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1) {
    s += c;
    if (c == '\n') break;
  }
  return s;
}

std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return s;
    s.append(buf, static_cast<std::size_t>(n));
  }
}

std::string hash_file(const fs::path& p) {
  std::string bytes(fs::file_size(p), '\0');
  std::ifstream(p, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Sha256 h;
  h.update(bytes);
  return sha256_hex(h.finish());
}

TEST(CrashTest, KilledSaverLeavesAConsistentStore) {
  testing::TempDir dir;
  std::mt19937 rng(kSeed);
  std::set<std::string> committed;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      save_forever(dir.path(), round, fds[1]);
    }
    ::close(fds[1]);
    // Kill at a random moment once the child has saved its first body, however slowly the
    // machine runs.
    std::string out = read_first_line(fds[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Killed, not stopped by a failure of its own.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    out += read_all(fds[0]);
    ::close(fds[0]);
    for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      committed.insert(out.substr(at, nl - at));
    }

    // Reopen and sweep as the engine does at start-up.
    auto db = StateDb::open(dir / "state.sqlite3");
    VESK_ASSERT_OK(db);
    auto cache = ContentCache::create(dir / "cache", std::uint64_t{1} << 40);
    VESK_ASSERT_OK(cache);
    VESK_ASSERT_OK(cache->sweep(*db));

    auto rows = db->read([](Connection& c) {
      return c.query_all("select sha256, size from cache_objects",
                         [](const state::Row& r) -> Result<std::pair<std::string, std::int64_t>> {
                           return std::pair(*r.get<std::string>(0), *r.get<std::int64_t>(1));
                         });
    });
    VESK_ASSERT_OK(rows);
    std::map<std::string, std::int64_t> registered(rows->begin(), rows->end());
    for (const auto& [sha, size] : registered) {
      auto path = *cache->object_path(sha);
      ASSERT_TRUE(fs::exists(path)) << sha;
      EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(path)), size);
      EXPECT_EQ(hash_file(path), sha);
    }
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "cache" / "objects")) {
      if (!e.is_regular_file()) continue;
      ++files;
      EXPECT_TRUE(registered.contains(e.path().filename().string())) << e.path();
    }
    EXPECT_EQ(files, registered.size());
    EXPECT_TRUE(fs::is_empty(dir / "cache" / "tmp"));
    for (const auto& sha : committed) EXPECT_TRUE(registered.contains(sha)) << "lost " << sha;
    auto journal = db->read([](Connection& c) {
      return c.query_value<std::int64_t>(
          "select count(*) from journal where content_sha256 not in (select sha256 from "
          "cache_objects)");
    });
    EXPECT_EQ(journal.value_or(-1), 0);
  }
  // Every round saved something before its kill.
  EXPECT_GE(committed.size(), static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace vesk::core::cache
