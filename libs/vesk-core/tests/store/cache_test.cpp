/*
 * Exercises the on-disk content cache against a real temporary folder and a SQLite state database.
 * A body moves through a fixed path: it is staged under tmp, checked for size and digest,
 * installed under objects/ while the cache lock is held, then registered as a row. The tests then
 * compare files and rows after lookups, eviction and sweeps. The first half shares a fixture that
 * owns folder, database and cache. The later tests build their own, because they replace the
 * cache's folders with links or hand one to another user, and prove by snapshot that nothing
 * outside was touched.
 */
#include "vesk/core/cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

#include "support.hpp"

namespace vesk::core::cache {
namespace {

namespace fs = std::filesystem;
using state::Connection;
using testing::CapturedLog;
using testing::TempDir;

// SHA-256 of zero bytes, the expected digest when an empty file is staged.
constexpr std::string_view kEmpty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// SHA-256 of the three bytes "abc". It starts with "ba", which is why tests below look for that
// body in objects/ba.
constexpr std::string_view kAbc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Gives the expected digest of a body in lower case. It uses the library's own Sha256, so the
// fixed digests in StageFileCopiesAndHashes are what tie that hash to known values.
std::string hex_of(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return sha256_hex(h.finish());
}

// Counts regular files at any depth. Directories don't count, so subdirectories left empty under
// objects/ still give 0.
std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// Each test gets a new temporary folder. SetUp opens a cache with a limit of 1 << 20 bytes, and a
// test that needs another limit or clock calls open() again before storing anything.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { open(1 << 20); }

  // A second call reopens the same database file and cache folder, and the new handles replace the
  // old ones only once they have opened. A failed ASSERT here leaves just this function, so a test
  // body that called it would still run on.
  void open(std::uint64_t limit, std::shared_ptr<runtime::Clock> clock = runtime::system_clock()) {
    auto d = StateDb::open(dir_ / "state.sqlite3");
    ASSERT_TRUE(d) << d.error().message();
    db_.emplace(std::move(*d));
    auto c = ContentCache::create(dir_ / "cache", limit, std::move(clock));
    ASSERT_TRUE(c) << c.error().message();
    cache_.emplace(std::move(*c));
  }

  // Stages, installs and registers `bytes` with the given last access; returns the digest.
  std::string put(std::string_view bytes, std::int64_t last_access = 0) {
    // EXPECT is used throughout because gtest's ASSERT macros need a function returning void, and
    // this one returns the digest.
    auto w = cache_->stage_writer();
    EXPECT_TRUE(w);
    EXPECT_TRUE(w->write(bytes));
    std::string sha = hex_of(bytes);
    auto staged = std::move(*w).finish(bytes.size(), sha);
    EXPECT_TRUE(staged) << staged.error().message();
    // The lock is taken before install and held until the function returns, so the file and its
    // row appear under one hold of the lock.
    auto held = cache_->lock();
    EXPECT_TRUE(cache_->install(*staged));
    auto r = db_->tx([&](Connection& c) -> Result<void> {
      if (auto reg = register_object(c, sha, bytes.size()); !reg) return reg;
      // register_object stamps the current time, so the row is overwritten with the caller's value
      // in the same transaction. This is what lets the eviction tests fix the order of use
      // exactly.
      auto set = c.execute("update cache_objects set last_access = ?2 where sha256 = ?1", sha,
                           last_access);
      if (!set) return std::unexpected(set.error());
      return {};
    });
    EXPECT_TRUE(r) << r.error().message();
    return sha;
  }

  // Runs one statement in its own transaction, binding args to ?1, ?2 and so on. A failure is
  // recorded, but the calling test carries on.
  template <class... A>
  void sql(std::string_view text, const A&... args) {
    auto r = db_->tx([&](Connection& c) { return c.execute(text, args...); });
    ASSERT_TRUE(r) << text << ": " << r.error().message();
  }

  // Digests come back in ascending order, so an expected list of several must be sorted first. A
  // failed read reports a failure and yields an empty list.
  std::vector<std::string> rows() {
    auto r = db_->read([](Connection& c) {
      return c.query_all("select sha256 from cache_objects order by sha256",
                         [](const state::Row& row) { return row.get<std::string>(0); });
    });
    EXPECT_TRUE(r);
    return r.value_or(std::vector<std::string>{});
  }

  // Looks only at the disk, not at the row, and follows links. The digest must be well formed,
  // since the result of object_path is dereferenced unchecked.
  bool has_file(std::string_view sha) { return fs::exists(*cache_->object_path(sha)); }

  // Declared first so that it is destroyed last, after the database and cache that live inside the
  // folder.
  TempDir dir_;
  std::optional<StateDb> db_;
  std::optional<ContentCache> cache_;
};

TEST_F(CacheTest, ObjectPathTakesOnlyLowerCaseDigests) {
  auto ok = cache_->object_path(kAbc);
  VESK_ASSERT_OK(ok);
  // The first two digits of the digest name the subdirectory, and the file carries the whole
  // digest: objects/ba/ba7816...
  EXPECT_EQ(*ok, dir_ / "cache" / "objects" / "ba" / std::string(kAbc));

  std::string upper(kAbc);
  // Position 10 holds '0', so this is still 64 hex digits and can be refused only for the
  // upper-case letter.
  upper[10] = 'F';
  struct Case {
    std::string digest;
    std::string_view message;
  };
  // An empty message means the expected text is built from the digest itself; the quote, backslash
  // and newline case is spelled out because the message escapes them. Lengths 63 and 65 sit on
  // either side of the valid 64. The passwd path is 22 + 42 = 64 characters, so only its
  // characters can give it away.
  const Case cases[] = {
      {upper, ""},
      {std::string(kAbc.substr(0, 63)), ""},
      {std::string(kAbc) + "0", ""},
      {"../../../../etc/passwd" + std::string(42, '0'), ""},
      {"", "integrity check failed: not a sha256: \"\""},
      {"a\"b\\c\n", "integrity check failed: not a sha256: \"a\\\"b\\\\c\\n\""},
  };
  for (const auto& c : cases) {
    auto r = cache_->object_path(c.digest);
    ASSERT_FALSE(r) << c.digest;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Integrity);
    std::string want = c.message.empty()
                           ? "integrity check failed: not a sha256: \"" + c.digest + "\""
                           : std::string(c.message);
    EXPECT_EQ(r.error().message(), want);
  }
  // A digest from the service can't lead an installation outside the cache either.
  Staged evil(cache_->tmp_path(), "../" + std::string(61, 'a'), 0);
  // The digest is 3 + 61 = 64 characters, so its length is right. Building Staged by hand skips
  // the check in finish, which leaves install itself to refuse it.
  auto held = cache_->lock();
  EXPECT_FALSE(cache_->install(evil));
}

TEST_F(CacheTest, StageFileCopiesAndHashes) {
  struct Case {
    std::string content;
    std::string_view sha;
  };
  const Case cases[] = {
      {"", kEmpty},
      {"abc", kAbc},
      // Spans four reads of 256 KiB.
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    auto src = dir_ / "source";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // stage_file reads the source. Each round truncates the same file.
    std::ofstream(src, std::ios::binary) << c.content;
    auto tmp = cache_->tmp_path();
    EXPECT_EQ(tmp.parent_path(), dir_ / "cache" / "tmp");
    EXPECT_EQ(tmp.filename().string().size(), 36u);
    auto blob = cache_->stage_file(src, tmp);
    VESK_ASSERT_OK(blob);
    EXPECT_EQ(blob->sha256(), c.sha);
    EXPECT_EQ(blob->size(), c.content.size());
    // Checked while blob is still alive, since the file goes away with it at the end of the round.
    EXPECT_EQ(fs::file_size(tmp), c.content.size());
  }
  EXPECT_EQ(files_in(dir_ / "cache" / "tmp"), 0u);  // each Blob removed its file

  auto missing = cache_->stage_file(dir_ / "nope", cache_->tmp_path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "local file: No such file or directory (os error 2)");
}

TEST_F(CacheTest, StageWriterChecksSizeAndDigest) {
  {
    auto w = cache_->stage_writer();
    VESK_ASSERT_OK(w);
    VESK_ASSERT_OK(w->write("ab"));
    VESK_ASSERT_OK(w->write("c"));
    std::string upper(kAbc);
    // An expected digest in upper case is accepted by finish and reported back in lower case,
    // unlike in object_path, which refuses it.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    auto staged = std::move(*w).finish(3, upper);
    VESK_ASSERT_OK(staged);
    EXPECT_EQ(staged->sha256(), kAbc);
    EXPECT_EQ(staged->size(), 3u);
  }
  {
    auto w = cache_->stage_writer();
    VESK_ASSERT_OK(w);
    VESK_ASSERT_OK(w->write("ab"));
    // The path has to be read now, because finish consumes the writer.
    auto path = w->path();
    auto staged = std::move(*w).finish(3, kAbc);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message(),
              fmt::format("integrity check failed: assembled 2 bytes with sha256 {}, expected 3 "
                          "bytes with {}",
                          hex_of("ab"), kAbc));
    // The writer is still in scope here, so the failed finish must have dealt with the file and
    // not left it to the end of the block.
    EXPECT_FALSE(fs::exists(path));
  }
  {
    auto w = cache_->stage_writer();
    VESK_ASSERT_OK(w);
    auto path = w->path();
    EXPECT_TRUE(fs::exists(path));
  }  // dropped unfinished
  EXPECT_EQ(files_in(dir_ / "cache" / "tmp"), 0u);
}

TEST_F(CacheTest, InstallAndRegister) {
  auto a = put("abc", 5);
  auto b = put("abc", 9);  // the same content twice: one object, no temporary left
  EXPECT_EQ(a, b);
  EXPECT_EQ(files_in(dir_ / "cache" / "objects"), 1u);
  EXPECT_EQ(files_in(dir_ / "cache" / "tmp"), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "cache" / "objects" / "ba").c_str(), &st), 0);
  // The mask drops the file type bits. Subdirectories that install creates are open to their owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Registering again keeps size and created_at, moves only last_access.
  sql("update cache_objects set created_at = 1, size = 3 where sha256 = ?1", a);
  // Taken before the second registration, so a last_access at or above it can't be the 9 that put
  // stored.
  auto before = state::now_ms();
  // The size of 999 is deliberately wrong: the row must keep its 3, which shows that registering a
  // known digest ignores the new size.
  VESK_ASSERT_OK(db_->tx([&](Connection& c) { return register_object(c, a, 999); }));
  auto row = db_->read([&](Connection& c) {
    return c.query_row(
        "select size, created_at, last_access from cache_objects where sha256 = ?1",
        [](const state::Row& r) -> Result<std::array<std::int64_t, 3>> {
          return std::array{*r.get<std::int64_t>(0), *r.get<std::int64_t>(1),
                            *r.get<std::int64_t>(2)};
        },
        a);
  });
  VESK_ASSERT_OK(row);
  EXPECT_EQ((*row)[0], 3);
  EXPECT_EQ((*row)[1], 1);
  EXPECT_GE((*row)[2], before);
}

TEST_F(CacheTest, PresentForgetsDamagedBodies) {
  auto intact = put("abc", 1);
  auto damaged = put("0123456789", 1);
  // The file lost a byte.
  fs::resize_file(*cache_->object_path(damaged), 9);
  // A file on disk that has no row.
  auto stray = hex_of("stray");
  fs::create_directories(cache_->object_path(stray)->parent_path());
  std::ofstream(*cache_->object_path(stray)) << "stray";

  // Lookups write as well as read: present moves last_access of a body it finds and drops the row
  // and file of one whose size no longer matches. Its result has two layers: an error for a failed
  // lookup, and an empty optional for a body that isn't there.
  auto r = db_->read([&](Connection& c) -> Result<void> {
    auto p = cache_->present(c, intact);
    if (!p) return std::unexpected(p.error());
    EXPECT_EQ(*p, *cache_->object_path(intact));
    auto d = cache_->present(c, damaged);
    if (!d) return std::unexpected(d.error());
    EXPECT_FALSE(*d);
    auto s = cache_->present(c, stray);
    if (!s) return std::unexpected(s.error());
    EXPECT_FALSE(*s);
    // A malformed digest is an error, not a body that is merely absent.
    EXPECT_FALSE(cache_->present(c, "ABC"));
    return {};
  });
  VESK_ASSERT_OK(r);
  EXPECT_EQ(rows(), std::vector<std::string>{intact});
  EXPECT_FALSE(has_file(damaged));
  // A lookup ignores a file without a row but doesn't delete it. Removing such files is left to
  // sweep.
  EXPECT_TRUE(has_file(stray));
  auto access = db_->read([&](Connection& c) {
    return c.query_value<std::int64_t>("select last_access from cache_objects where sha256 = ?1",
                                       intact);
  });
  // put stored 1, so a larger value shows that the lookup counted as a use. A failed query falls
  // back to 0 and fails the check.
  EXPECT_GT(access.value_or(0), 1);
}

TEST_F(CacheTest, EvictsLeastRecentlyUsedDownToTheLimit) {
  open(100);
  CapturedLog log;
  // The bodies add up to 60 + 50 + 40 = 150 bytes against a limit of 100. Dropping the oldest
  // leaves 90, which fits, so eviction must stop after one object.
  auto a60 = put(std::string(60, 'a'), 1);
  auto b50 = put(std::string(50, 'b'), 2);
  auto c40 = put(std::string(40, 'c'), 3);
  sql("insert into chunk_locations values ('c1', ?1, 0, 60)", a60);
  VESK_ASSERT_OK(cache_->evict(*db_));
  EXPECT_FALSE(has_file(a60));
  EXPECT_TRUE(has_file(b50));
  EXPECT_TRUE(has_file(c40));
  auto left = rows();
  EXPECT_EQ(left.size(), 2u);
  // The chunk row naming the evicted body must go with it. The fallback of -1 keeps a failed query
  // from passing as a count of 0.
  EXPECT_EQ(db_->read([](Connection& c) {
                 return c.query_value<std::int64_t>("select count(*) from chunk_locations");
               })
                .value_or(-1),
            0);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Debug);
  EXPECT_EQ(lines[0].target, "vesk_core::cache");
  EXPECT_EQ(lines[0].message, "evicted cached content");
  EXPECT_EQ(lines[0].fields, "objects=1 bytes=60 ");

  // Within the limit: nothing happens and nothing is logged.
  VESK_ASSERT_OK(cache_->evict(*db_));
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(CacheTest, EvictionTiesGoByDigest) {
  open(10);
  // Two bodies of 8 bytes make 16 against a limit of 10, so exactly one must go. With equal
  // last_access the smaller digest goes first, which keeps the choice repeatable.
  auto x = put("xxxxxxxx", 5);
  auto y = put("yyyyyyyy", 5);
  VESK_ASSERT_OK(cache_->evict(*db_));
  auto first = std::min(x, y);
  EXPECT_FALSE(has_file(first));
  EXPECT_EQ(rows(), std::vector<std::string>{std::max(x, y)});
}

TEST_F(CacheTest, EvictionSparesWhatIsStillNeeded) {
  // With a limit of 0 every body that may be evicted has to go, so whatever survives was spared by
  // a rule and not by spare room.
  open(0);
  const auto ws = state::new_v7();
  sql("insert into workspaces (id, name, root_entry_id, attached_at) values (?1, 'w', ?1, 0)", ws);
  // The text in what is the body's content and, for the first six, also the journal state. The
  // texts must differ, or two bodies would share one digest. put fills in sha later.
  struct Body {
    std::string_view what;
    bool kept;
    std::string sha;
  };
  std::vector<Body> bodies = {
      {"pending", true, {}},
      {"uploading", true, {}},
      {"committing", true, {}},
      {"failed", true, {}},
      {"done", false, {}},
      {"branched", false, {}},
      {"local of deleted entry", true, {}},
      {"hydrated of pinned", true, {}},
      {"server content of pinned", true, {}},
      {"server content of unpinned", false, {}},
      {"unused", false, {}},
  };
  std::int64_t access = 0;
  for (auto& b : bodies) b.sha = put(b.what, ++access);
  // The first six bodies become journal rows in the state they are named after. This count and the
  // fixed indexes 6 to 9 below depend on the order of the list, so a new body belongs at the end.
  for (std::size_t i = 0; i < 6; ++i) {
    sql("insert into journal (id, workspace_id, op, entry_id, content_sha256, size, state, "
        "idempotency_key, created_at, updated_at) values (?1, ?2, 'write', ?1, ?3, 1, ?4, ?1, 0, "
        "0)",
        state::new_v7(), ws, bodies[i].sha, bodies[i].what);
  }
  // A metadata row without content must not shield anything (no NULL in the exclusions).
  sql("insert into journal (id, workspace_id, op, entry_id, state, idempotency_key, created_at, "
      "updated_at) values (?1, ?2, 'move', ?1, 'pending', ?1, 0, 0)",
      state::new_v7(), ws);
  // The column name is formatted into the statement because SQL can't bind identifiers; the values
  // are still bound.
  auto entry = [&](std::string_view sha_col, const std::string& sha, int pinned, int deleted) {
    sql(fmt::format("insert into entries (id, workspace_id, name, kind, {}, pinned, deleted, "
                    "updated_at) values (?1, ?2, 'n', 'file', ?3, ?4, ?5, 0)",
                    sha_col),
        state::new_v7(), ws, sha, pinned, deleted);
  };
  // Neither pinned nor live, yet kept: a local body is spared even when its entry is deleted. By
  // contrast, bodies[9] below differs from bodies[8] only in not being pinned, and may go.
  entry("local_sha256", bodies[6].sha, 0, 1);
  entry("hydrated_sha256", bodies[7].sha, 1, 0);
  entry("sha256", bodies[8].sha, 1, 0);
  entry("sha256", bodies[9].sha, 0, 0);

  auto before = db_->read([&](Connection& c) { return cache_->usage(c); });
  VESK_ASSERT_OK(before);
  std::uint64_t kept_bytes = 0, total = 0;
  for (const auto& b : bodies) {
    total += b.what.size();
    kept_bytes += b.kept ? b.what.size() : 0;
  }
  // 11 objects hold 140 bytes, of which 96 are spared and 44 can go. The journal rows all claim a
  // size of 1, so these sums must come from the registered sizes.
  EXPECT_EQ(*before, (CacheUsage{bodies.size(), total, kept_bytes, 0}));

  VESK_ASSERT_OK(cache_->evict(*db_));  // the limit of 0 stays out of reach
  for (const auto& b : bodies) {
    EXPECT_EQ(has_file(b.sha), b.kept) << b.what;
  }
  auto after = db_->read([&](Connection& c) { return cache_->usage(c); });
  EXPECT_EQ(after->total_bytes, kept_bytes);
  EXPECT_EQ(after->kept_bytes, kept_bytes);
}

TEST_F(CacheTest, EvictionSparesBodiesHandedOutWithinTheGrace) {
  // The test and the cache share this clock, so time moves only when the test advances it.
  auto clock = std::make_shared<runtime::ManualClock>();
  open(0, clock);
  auto old = put("handed out long ago", 1);
  auto fresh = put("handed out just now", 2);
  auto other = put("never handed out", 3);
  cache_->hand_out(old);
  // This makes the age of old exactly the grace, which already counts as expired, while fresh is
  // handed out at the new time with age 0. The body other has the latest last_access but goes too:
  // recent use alone doesn't shield it.
  clock->advance(ContentCache::kHandOutGrace);
  cache_->hand_out(fresh);
  VESK_ASSERT_OK(cache_->evict(*db_));
  EXPECT_FALSE(has_file(old));
  EXPECT_FALSE(has_file(other));
  EXPECT_TRUE(has_file(fresh));
  EXPECT_EQ(rows(), std::vector<std::string>{fresh});

  // Handing it out again extends the grace; once it ends the body goes like any other.
  clock->advance(ContentCache::kHandOutGrace - std::chrono::seconds(1));
  cache_->hand_out(fresh);
  // 59 seconds after the last handing out the body is spared, and one second later it isn't. These
  // literal steps fit a grace of one minute and must follow if kHandOutGrace changes.
  clock->advance(std::chrono::seconds(59));
  VESK_ASSERT_OK(cache_->evict(*db_));
  EXPECT_TRUE(has_file(fresh));
  clock->advance(std::chrono::seconds(1));
  VESK_ASSERT_OK(cache_->evict(*db_));
  EXPECT_FALSE(has_file(fresh));
}

TEST_F(CacheTest, UsageOfAnEmptyCache) {
  auto u = db_->read([&](Connection& c) { return cache_->usage(c); });
  VESK_ASSERT_OK(u);
  // With no rows the sums must come out as 0, and the limit is the 1 << 20 that SetUp passed.
  EXPECT_EQ(*u, (CacheUsage{0, 0, 0, 1 << 20}));
}

TEST_F(CacheTest, SweepMatrix) {
  auto kept = put("kept", 1);
  auto misplaced = put("misplaced", 1);
  auto lost = put("lost", 1);
  sql("insert into chunk_locations values ('c', ?1, 0, 4)", lost);
  // A row that names no digest, so no object file either.
  sql("insert into cache_objects values (?1, 1, 1, 1)", std::string(64, 'X'));
  // A known digest in the wrong subdirectory counts as seen.
  auto wrong_dir = dir_ / "cache" / "objects" / "zz";
  fs::create_directories(wrong_dir);
  // The file moves but keeps its name. The sweep matches files to rows by name, so both the row
  // and the file stay, although object_path would look elsewhere.
  fs::rename(*cache_->object_path(misplaced), wrong_dir / misplaced);
  fs::remove(*cache_->object_path(lost));
  // Left behind by an interrupted run: a temporary file and an object without a row.
  std::ofstream(cache_->tmp_path()) << "half";
  // Name and content agree, so the missing row is the sole reason to remove this file.
  auto orphan = hex_of("orphan");
  fs::create_directories(cache_->object_path(orphan)->parent_path());
  std::ofstream(*cache_->object_path(orphan)) << "orphan";
  std::ofstream(dir_ / "cache" / "objects" / "plain-file") << "skipped";

  VESK_ASSERT_OK(cache_->sweep(*db_));
  EXPECT_EQ(files_in(dir_ / "cache" / "tmp"), 0u);
  EXPECT_FALSE(has_file(orphan));
  EXPECT_TRUE(has_file(kept));
  EXPECT_TRUE(fs::exists(wrong_dir / misplaced));
  // It lies directly in objects/ and not in a subdirectory, so the sweep passes over it.
  EXPECT_TRUE(fs::exists(dir_ / "cache" / "objects" / "plain-file"));
  // Sorted because rows() orders by digest and nothing fixes which of the two is smaller. The rows
  // of lost and of the malformed name are gone.
  auto want = std::vector<std::string>{kept, misplaced};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rows(), want);
  EXPECT_EQ(db_->read([](Connection& c) {
                 return c.query_value<std::int64_t>("select count(*) from chunk_locations");
               })
                .value_or(-1),
            0);
}

// Links under objects/ are never followed: a linked "subdirectory" and a linked object are
// removed as strays, and what they point at stays untouched.
TEST_F(CacheTest, SweepNeverFollowsLinks) {
  auto kept = put("kept", 1);
  auto linked = put("linked", 1);
  auto outside = dir_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "precious") << "not the cache's";
  // The target holds the right content under the right name, so a sweep that followed the link
  // would take the body for present.
  std::ofstream(outside / linked) << "linked";
  auto objects = dir_ / "cache" / "objects";
  fs::create_directory_symlink(outside, objects / "ab");
  // A known digest whose object is a link to a file elsewhere: the body is not there.
  fs::remove(*cache_->object_path(linked));
  fs::create_symlink(outside / linked, *cache_->object_path(linked));

  VESK_ASSERT_OK(cache_->sweep(*db_));
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_TRUE(fs::exists(outside / linked));
  // symlink_status looks at the link itself. A plain exists would follow it and report on the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(objects / "ab")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(*cache_->object_path(linked))));
  EXPECT_TRUE(has_file(kept));
  EXPECT_EQ(rows(), std::vector<std::string>{kept});
}

// tmp and objects/ replaced by links to a folder elsewhere: nothing there is removed, and
// the bodies behind the unlisted objects/ keep their rows.
TEST_F(CacheTest, SweepLeavesLinkedFoldersAlone) {
  auto kept = put("kept", 1);
  auto outside = dir_ / "outside";
  // The outside folder has a subdirectory with a file in it, so a sweep that went through the
  // linked objects/ would find a stray to delete.
  fs::create_directories(outside / "ab");
  std::ofstream(outside / "precious") << "not the cache's";
  std::ofstream(outside / "ab" / "precious") << "not the cache's";
  auto root = dir_ / "cache";
  fs::rename(root / "objects", dir_ / "objects-moved");
  fs::create_directory_symlink(outside, root / "objects");
  fs::remove_all(root / "tmp");
  fs::create_directory_symlink(outside, root / "tmp");

  VESK_ASSERT_OK(cache_->sweep(*db_));
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_TRUE(fs::exists(outside / "ab" / "precious"));
  // Objects that couldn't be listed are not taken as lost; otherwise one replaced folder would
  // wipe every row.
  EXPECT_EQ(rows(), std::vector<std::string>{kept});
}

TEST(CacheLockTest, TasksAndThreadsShareOnePermit) {
  TempDir dir;
  auto cache = ContentCache::create(dir.path() / "cache", 1 << 20);
  ASSERT_TRUE(cache.has_value());
  // A task holds the permit; a thread blocks on it until the task lets go.
  auto held = runtime::Runtime::global().block_on(cache->lock_async());
  ASSERT_TRUE(held.has_value());
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto g = cache->lock();
    got = true;
  });
  // The pause gives the thread time to reach the lock. If the thread is slow the check below still
  // passes, so timing can hide a failure but not cause one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got);
  // Lets go of the permit. It must come before join, which would otherwise wait forever for a
  // thread blocked on the lock.
  held.reset();
  t.join();
  EXPECT_TRUE(got);
  // The thread's guard ended with its lambda, so a task can take the permit again, which shows it
  // also passes from thread to task.
  EXPECT_TRUE(runtime::Runtime::global().block_on(cache->lock_async()).has_value());
}

}  // namespace
}  // namespace vesk::core::cache

namespace vesk::core::cache {
namespace {

// Every path below `dir` (and `dir` itself, as "."), as lstat sees it: its mode, and a file's
// contents.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  auto one = [](const fs::path& p) {
    // Zeroed first, so a path that lstat can't read shows up as mode 0 and not as leftover memory.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // The whole mode is kept, type bits included, so a file swapped for a link differs even if the
    // permissions match. Times are not recorded.
    std::string seen = fmt::format("{:o}", st.st_mode);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(p, std::ios::binary);
      seen += " " + std::string((std::istreambuf_iterator<char>(in)), {});
    }
    return seen;
  };
  std::map<std::string, std::string> out{{".", one(dir)}};
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out[fs::relative(e.path(), dir).string()] = one(e.path());
  }
  return out;
}

// A folder elsewhere that looks like a cache, open to group and others.
fs::path outside_folder(const fs::path& at) {
  // The layout fits wherever the link is placed: the "abc" digest lies where it would be found if
  // this folder stood in for the cache, for objects/ or for objects/ba, and tmp/x is there to be
  // cleaned up by mistake.
  fs::create_directories(at / "tmp");
  fs::create_directories(at / "objects" / "ba");
  fs::create_directories(at / "ba");
  std::ofstream(at / "tmp" / "x") << "not the cache's";
  std::ofstream(at / "objects" / "ba" / std::string(kAbc)) << "not the cache's";
  std::ofstream(at / "ba" / std::string(kAbc)) << "not the cache's";
  std::ofstream(at / std::string(kAbc)) << "not the cache's";
  // The mode becomes 0774, so tightening it to owner-only would show in a snapshot.
  fs::permissions(at, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read);
  return at;
}

// Stages `bytes` as a download and as a local file, installs and registers them.
Result<void> store(const ContentCache& cache, const StateDb& db, std::string_view bytes) {
  // Errors are returned and not asserted, because one caller expects the store to fail.
  auto w = cache.stage_writer();
  if (!w) return std::unexpected(w.error());
  if (auto r = w->write(bytes); !r) return r;
  auto staged = std::move(*w).finish(bytes.size(), hex_of(bytes));
  if (!staged) return std::unexpected(staged.error());
  auto held = cache.lock();
  if (auto r = cache.install(*staged); !r) return std::unexpected(r.error());
  return db.tx([&](Connection& c) { return register_object(c, hex_of(bytes), bytes.size()); });
}

// A cache folder, objects/ or tmp that is a link when the cache is created is left as it is,
// and nothing behind it is read, written, removed or has its mode changed: the cache goes on
// in a folder beside it.
TEST(CacheFolders, ALinkedFolderIsLeftAloneAndTheCacheGoesOnBesideIt) {
  for (const std::string linked : {"", "objects", "tmp"}) {
    TempDir dir;
    const auto outside = outside_folder(dir / "outside");
    const auto root = dir / "cache";
    // An empty name stands for the cache folder itself. Appending it with / would add a trailing
    // separator, which neither the link call nor the logged path should have.
    const auto at = linked.empty() ? root : root / linked;
    if (!linked.empty()) fs::create_directories(root);
    fs::create_directory_symlink(outside, at);
    const auto before = snapshot(outside);

    auto db = StateDb::open(dir / "state.sqlite3");
    ASSERT_TRUE(db);
    CapturedLog log;
    auto cache = ContentCache::create(root, 1 << 20);
    ASSERT_TRUE(cache) << linked << ": " << cache.error().message();
    // The whole cache moves to the folder beside it, even when just objects or tmp is a link.
    EXPECT_EQ(cache->root(), dir / "cache-2") << linked;
    // The warning has to name the folder that is the link, for example cache/tmp and not cache.
    // Other log lines may stand beside it.
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
      return l.level == log::Level::Warn &&
             l.message == "left a folder that is not the cache's own" &&
             l.fields == fmt::format("folder={} ", at.string());
    })) << linked;
    VESK_EXPECT_OK(store(*cache, *db, "abc"));
    VESK_EXPECT_OK(cache->sweep(*db));
    EXPECT_TRUE(fs::exists(dir / "cache-2" / "objects" / "ba" / std::string(kAbc))) << linked;
    EXPECT_TRUE(fs::is_symlink(at)) << linked;
    EXPECT_EQ(snapshot(outside), before) << linked;
  }
}

TEST(CacheFolders, WithNoFolderOfItsOwnTheCacheRefusesNamingTheFirst) {
  TempDir dir;
  const auto outside = outside_folder(dir / "outside");
  // With all four of these names taken by links, create gives up, and the error names the folder
  // that was asked for.
  for (const char* name : {"cache", "cache-2", "cache-3", "cache-4"}) {
    fs::create_directory_symlink(outside, dir / name);
  }
  const auto before = snapshot(outside);
  auto cache = ContentCache::create(dir / "cache", 1 << 20);
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().message(),
            fmt::format("local file: the cache folder \"{}\" is a link or no folder; it is left "
                        "as it is",
                        (dir / "cache").string()));
  EXPECT_EQ(snapshot(outside), before);
}

TEST(CacheFolders, AnotherUsersFolderIsLeftAlone) {
  // Only root may give a folder away with chown, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a folder to another user";
  TempDir dir;
  fs::create_directories(dir / "cache" / "objects");
  // The id just has to differ from root's 0, which the test runs as. The 0755 set next would show
  // if the cache had tightened the folder to 0700.
  ASSERT_EQ(::chown((dir / "cache" / "objects").c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod((dir / "cache" / "objects").c_str(), 0755), 0);
  auto cache = ContentCache::create(dir / "cache", 1 << 20);
  ASSERT_TRUE(cache) << cache.error().message();
  EXPECT_EQ(cache->root(), dir / "cache-2");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "cache" / "objects").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(st.st_uid, 4242u);
}

// The cache's folders, checked when it was created, swapped for links afterwards (another
// process may do that at any moment): staging, installing, looking up, trimming and the sweep
// then fail or do nothing, and nothing behind a link is read, written or removed.
TEST(CacheFolders, FoldersSwappedForLinksLaterAreNeverGoneThrough) {
  for (const std::string linked : {"", "objects", "tmp", "objects/ba"}) {
    TempDir dir;
    const auto outside = outside_folder(dir / "outside");
    auto db = StateDb::open(dir / "state.sqlite3");
    ASSERT_TRUE(db);
    // The limit of 1 byte puts the 3 bytes of "abc" over it, so evict has a body it would want to
    // delete.
    auto cache = ContentCache::create(dir / "cache", 1);
    ASSERT_TRUE(cache);
    VESK_ASSERT_OK(store(*cache, *db, "abc"));
    const auto before = snapshot(outside);
    const auto at = linked.empty() ? dir / "cache" : dir / "cache" / linked;
    fs::rename(at, dir / "moved");
    fs::create_directory_symlink(outside, at);

    std::ofstream(dir / "source") << "abc";
    // tmp is still the real folder when objects or objects/ba is swapped. With the cache folder or
    // tmp swapped, staging would have to go through the link and must fail.
    const bool tmp_usable = linked.starts_with("objects");
    EXPECT_EQ(cache->stage_file(dir / "source", cache->tmp_path()).has_value(), tmp_usable)
        << linked;
    // Fails in all four cases, at staging or at installing, depending on which folder is the link.
    EXPECT_FALSE(store(*cache, *db, "abc")) << linked;
    auto look = db->tx([&](Connection& c) { return cache->present(c, kAbc); });
    // Only with tmp swapped is the object still reachable. In the other cases an error and an
    // empty result are equally acceptable, so both count as not found.
    EXPECT_EQ(look && *look, linked == "tmp") << linked;
    (void)cache->evict(*db);
    (void)cache->sweep(*db);
    // A link in place of a shard is a stray the sweep removes (the link, not what it names).
    EXPECT_EQ(fs::is_symlink(at), linked != "objects/ba") << linked;
    // evict and sweep may fail or do nothing, so their results are dropped above, and this
    // comparison decides whether they kept out of the linked folder.
    EXPECT_EQ(snapshot(outside), before) << linked;
  }
}

}  // namespace
}  // namespace vesk::core::cache
