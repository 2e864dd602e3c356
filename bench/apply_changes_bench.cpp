// Following a workspace's change feed and re-listing a workspace, against the fake service on
// loopback.
//
// apply_changes: 10,000 and 100,000 changes (1,000 new files, then writes to them) read in
// pages of 1,000, each page stored in one transaction and followed by the stat of the 1,000
// files it changed. Beside it, in the same run, the same work done by two standard tools:
// the curl command-line tool fetching the same pages and stat answers in sequence (one
// process, one connection), and the sqlite3 shell running the same upserts, one
// transaction per page.
//
// resync: a workspace of 200 or 1,000 folders with 50 files each, every folder already
// known, listed again.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vesk/core/engine.hpp"
#include "vesk/core/meta.hpp"
#include "vesk/core/state.hpp"
#include "vesk/testing/fake_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = vesk::core;
namespace types = vesk::types;
using Clock = std::chrono::steady_clock;
using core::runtime::Runtime;

// Times two engine operations against an in-process fake service and prints how one of them
// compares with standard tools. BM_ApplyChanges builds a Feed, lets a fresh engine consume it,
// then writes a curl configuration and an SQL script from the same ids and times those tools once.
// BM_Resync times a second listing of a folder tree. Both leave their seconds in the shared
// results map under names such as "engine 10000", which main reads back after the benchmarks have
// run, so the key formats must match on both sides. Setup failures go through die, which aborts
// the process.
class Tokens : public core::api::TokenSource {
 public:
  // The bool argument is ignored and the same token comes back each time. The curl configuration
  // below sends the same literal in its Authorization headers.
  core::runtime::Task<core::Result<core::api::AccessToken>> access_token(bool) override {
    co_return core::api::AccessToken("test-token");
  }
};

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vesk-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the template must be a writable string,
    // and path is taken from it only afterwards.
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// abort skips destructors, so a run that ends here leaves its TempDir folders on disk.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// A fake service holding one workspace whose feed has `changes` rows: 1,000 new files, then
// writes to them in turn.
struct Feed {
  // Expects at least 1,000 changes: the first loop adds 1,000 files whatever the argument is, and
  // BM_ApplyChanges later insists on receiving exactly the number it asked for.
  explicit Feed(int changes) {
    auto started = vesk::testing::FakeService::start();
    if (!started) die(started.error());
    fake = std::move(*started);
    ws = fake->add_workspace("Bench");
    for (int i = 0; i < 1000; ++i) {
      files.push_back(fake->add_file(ws.root_entry_id, fmt::format("f{:04}", i), "x").id);
    }
    // Writes go round the files in creation order: i = 2345 writes the text "2345" to files[345].
    // With 10,000 changes, each file gets nine writes after its creation.
    for (int i = 1000; i < changes; ++i) fake->write_file(files[i % 1000], fmt::format("{}", i));
    // Sorting comes after the writes; from here on an index into files is a position in id order
    // and need not match the number in the file's name.
    std::sort(files.begin(), files.end());
  }
  std::unique_ptr<vesk::testing::FakeService> fake;
  types::Workspace ws;
  std::vector<types::Uuid> files;
};

// An engine whose state directory knows the workspace with its cursor at `cursor`.
core::Engine open_engine(const fs::path& dir, const std::string& url, const types::Workspace& ws,
                         std::int64_t cursor) {
  {
    // The inner block destroys this database handle before the engine opens the same state
    // directory.
    auto db = core::StateDb::open(dir / "state.sqlite3");
    if (!db) die(db.error().message());
    auto stored = db->tx([&](core::state::Connection& c) {
      return core::meta::insert_workspace(c, {ws.id, ws.name, ws.root_entry_id, cursor});
    });
    if (!stored) die(stored.error().message());
  }
  auto engine = Runtime::global().block_on(
      core::Engine::open(core::EngineConfig(dir, url), std::make_shared<Tokens>()));
  if (!engine) die(engine.error().message());
  return std::move(*engine);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Written with plain assignment, so a repeated run of the same benchmark keeps only its latest
// time.
std::map<std::string, double> results;  // seconds, by name

void BM_ApplyChanges(benchmark::State& state) {
  int changes = static_cast<int>(state.range(0));
  Feed feed(changes);
  for (auto _ : state) {
    // A new directory per iteration means that the engine starts with an empty store at cursor 0.
    // It is declared before the engine, so the engine is destroyed first and its files are removed
    // after that.
    TempDir dir;
    auto engine = open_engine(dir.path, feed.fake->base_url(), feed.ws, 0);
    auto start = Clock::now();
    auto applied = Runtime::global().block_on(engine.apply_changes(feed.ws.id));
    double took = seconds_since(start);
    // Checking the count keeps a pass that stopped early from being reported as a fast one.
    if (!applied || applied->received != static_cast<std::uint64_t>(changes)) {
      die("apply_changes failed");
    }
    state.SetIterationTime(took);
    results[fmt::format("engine {}", changes)] = took;
  }
  // The library divides a rate counter by the manual time, so 10,000 changes in 0.5 s show as
  // 20,000 per second.
  state.counters["changes/s"] =
      benchmark::Counter(static_cast<double>(changes) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);

  // The anchor, once: the same requests by curl, the same upserts by the sqlite3 shell.
  TempDir dir;
  std::string base = feed.fake->base_url();
  std::string stat_body = "{\"ids\":[";
  for (std::size_t i = 0; i < feed.files.size(); ++i) {
    stat_body += fmt::format("{}\"{}\"", i ? "," : "", feed.files[i]);
  }
  stat_body += "]}";
  std::ofstream(dir.path / "stat.json") << stat_body;
  std::ofstream config(dir.path / "curl.cfg");
  // Rounds up: 10,000 changes give 10 pages, and 10,001 would give 11.
  int pages = (changes + 999) / 1000;
  for (int p = 0; p < pages; ++p) {
    // "next" starts a new curl operation with its own options, which is why the header, output and
    // silent lines are repeated for each request. Page 3 asks for since=3000.
    if (p > 0) config << "next\n";
    config << fmt::format(
        "url = \"{}/v1/workspaces/{}/changes?since={}&limit=1000\"\n"
        "header = \"Authorization: Bearer test-token\"\noutput = \"/dev/null\"\nsilent\n",
        base, feed.ws.id, p * 1000);
    config << fmt::format(
        "next\nurl = \"{}/v1/entries/stat\"\nheader = \"Authorization: Bearer test-token\"\n"
        "header = \"Content-Type: application/json\"\ndata-binary = \"@{}\"\n"
        "output = \"/dev/null\"\nsilent\n",
        base, (dir.path / "stat.json").string());
  }
  // Closing flushes the stream; curl could otherwise read a truncated configuration.
  config.close();
  auto start = Clock::now();
  if (std::system(fmt::format("curl -K {}", (dir.path / "curl.cfg").string()).c_str()) != 0) {
    die("curl failed");
  }
  double curl = seconds_since(start);

  std::ofstream sql(dir.path / "upserts.sql");
  sql << "pragma journal_mode = wal; pragma synchronous = normal;\n"
         "create table entries (id text primary key, workspace_id text not null, parent_id "
         "text, name text not null, kind text not null, version_number integer, version_id "
         "text, size integer, sha256 text, deleted integer not null default 0, updated_at "
         "integer not null);\n";
  // The last two values, size and sha256, have no quotes in the template, so a caller can pass
  // null or a string that already carries its quotes. The final where clause lets a version only
  // rise: a stored 2 is replaced by 3 but left alone by another 2.
  const char* upsert =
      "insert into entries (id, workspace_id, parent_id, name, kind, version_number, "
      "version_id, size, sha256, updated_at) values ('{}', '{}', '{}', '{}', 'file', {}, "
      "'{}', {}, {}, 1) on conflict (id) do update set version_number = "
      "excluded.version_number, version_id = excluded.version_id, size = excluded.size, "
      "sha256 = excluded.sha256, updated_at = excluded.updated_at where "
      "entries.version_number is null or entries.version_number < excluded.version_number;\n";
  for (int p = 0; p < pages; ++p) {
    sql << "begin immediate;\n";
    // The second condition shortens a last partial page: with 10,500 changes, page 10 would stop
    // after 500 rows.
    for (int i = 0; i < 1000 && p * 1000 + i < changes; ++i) {
      const auto& id = feed.files[static_cast<std::size_t>(i)];
      // The template is an ordinary pointer, not a compile-time constant, so fmt::runtime is
      // needed to have it parsed when called. This transaction stores the page's changes without
      // size or hash, at version p + 1.
      sql << fmt::format(fmt::runtime(upsert), id, feed.ws.id, feed.ws.root_entry_id,
                         fmt::format("f{:04}", i), p + 1, id, "null", "null");
    }
    sql << "commit;\nbegin immediate;\n";
    // The second transaction stands for storing the stat answers: the same ids at version p + 2,
    // now with size and hash, so on page 0 the rows go from version 1 to 2.
    for (int i = 0; i < 1000; ++i) {
      const auto& id = feed.files[static_cast<std::size_t>(i)];
      sql << fmt::format(fmt::runtime(upsert), id, feed.ws.id, feed.ws.root_entry_id,
                         fmt::format("f{:04}", i), p + 2, id, 6,
                         "'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'");
    }
    sql << "commit;\n";
  }
  sql.close();
  start = Clock::now();
  if (std::system(fmt::format("sqlite3 {} < {}", (dir.path / "anchor.sqlite3").string(),
                              (dir.path / "upserts.sql").string())
                      .c_str()) != 0) {
    die("sqlite3 failed");
  }
  double sqlite = seconds_since(start);
  results[fmt::format("curl {}", changes)] = curl;
  results[fmt::format("sqlite3 {}", changes)] = sqlite;
}
// With manual time only the value given to SetIterationTime counts, so building the feed, opening
// the engine and running the two tools stay out of the reported figure.
BENCHMARK(BM_ApplyChanges)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Resync(benchmark::State& state) {
  int folders = static_cast<int>(state.range(0));
  auto started = vesk::testing::FakeService::start();
  if (!started) die(started.error());
  auto fake = std::move(*started);
  auto ws = fake->add_workspace("Bench");
  for (int f = 0; f < folders; ++f) {
    auto folder = fake->add_folder(ws.root_entry_id, fmt::format("d{:04}", f));
    // File names repeat from folder to folder and are distinct only within one parent. The totals
    // are 10,000 files for 200 folders and 50,000 for 1,000.
    for (int i = 0; i < 50; ++i) fake->add_file(folder.id, fmt::format("f{:02}", i), "x");
  }
  for (auto _ : state) {
    TempDir dir;
    auto engine = open_engine(dir.path, fake->base_url(), ws, 0);
    // The first pass learns the folders below the root; the timed one lists every folder.
    if (!Runtime::global().block_on(engine.resync(ws.id))) die("resync failed");
    auto start = Clock::now();
    if (!Runtime::global().block_on(engine.resync(ws.id))) die("resync failed");
    double took = seconds_since(start);
    state.SetIterationTime(took);
    results[fmt::format("resync {}", folders)] = took;
  }
}
BENCHMARK(BM_Resync)->Arg(200)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

// A hand-written main, because the summary can be printed only once the benchmarks have filled the
// results map.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int n : {10'000, 100'000}) {
    auto engine = results.find(fmt::format("engine {}", n));
    // A size left out by a benchmark filter has no engine entry and is skipped. When the entry
    // exists, the curl and sqlite3 times do too, since BM_ApplyChanges either stores all three or
    // aborts.
    if (engine == results.end()) continue;
    // The tools ran one after the other, so their times add up. An engine time of 0.3 s against
    // 0.4 s of curl and 0.2 s of sqlite3 prints a ratio of 0.50; below 1 the engine was faster.
    double anchor = results[fmt::format("curl {}", n)] + results[fmt::format("sqlite3 {}", n)];
    std::printf(
        "apply_changes of %d changes: %.3f s; anchor %.3f s (curl %.3f s + sqlite3 %.3f s); "
        "ratio %.2f\n",
        n, engine->second, anchor, results[fmt::format("curl {}", n)],
        results[fmt::format("sqlite3 {}", n)], engine->second / anchor);
  }
  for (int f : {200, 1000}) {
    if (auto r = results.find(fmt::format("resync {}", f)); r != results.end()) {
      std::printf("resync of %d folders x 50 files: %.3f s\n", f, r->second);
    }
  }
  return 0;
}
