// The driver program over a replica folder against the fake service on loopback:
//
// - Mirror/10000: a workspace of 10,000 files in 100 folders laid out in a fresh replica
//   folder (files as placeholders), from the driver's start (a fresh group container, so the
//   client opens and attaches the workspace anew) until it reports the listing applied;
//   interleaved, round by round, with its peer: the curl command-line tool listing the same
//   folders through the API (one process, one connection, 101 requests), then a plain child
//   process making the same 100 folders and 10,000 sparse files of the items' sizes beside the
//   replica (same filesystem), then one writing a row for each of the 10,100 items (id,
//   parent, name, size and inode, looked up by parent as the driver's are) to an SQLite
//   database beside them in one transaction with "pragma synchronous = full": the least a
//   durable mirror records. Reported: the driver's wall time
//   (manual time), its CPU seconds until the listing is applied (read from /proc at that
//   moment) and until it has stopped (which adds the change report and the scans that follow
//   the listing, run before it ends), its peak RSS, the peer's wall and CPU seconds for each of
//   its three parts and in all, the ratios, and this process's own CPU seconds while the driver
//   runs (the fake service's share, which is not the driver's).
// - SaveToLanded: with the driver running, a small file of the replica folder rewritten and
//   the time until the fake service holds the new contents, p50 and p99 over the rounds;
//   interleaved, round by round, with its peer, the durable anchor: the same bytes written
//   to a file, flushed, renamed into a flushed folder and one row committed with "pragma
//   synchronous = full" (the least a durable local save does), then the begin, PUT and commit
//   of the same file's new version made with one kept-alive libcurl handle against the same
//   service (to a workspace the driver doesn't mirror). The requests alone are timed too.
//   Reported: both sides' p50 and p99, the ratios, the driver's CPU time over the rounds.
//   The rounds are a pause apart, as a person's saves are.
//   Both sides write to the same file system (the temporary directory): run it from a memory
//   file system (TMPDIR=/dev/shm) so that neither side times the disk's flushes.
// - SaveToLanded/FolderOf10000vs100: the same save of a small file in a folder of 100 files
//   and in one of 10,000 files, the two folders of a workspace that one driver mirrors alone;
//   the two sides in turn, round by round, the first of them swapped every round, after
//   three untimed saves each. A save's driver CPU runs from its start until the next save or
//   pause starts (the pause after it included); each round ends with a pause as long as its
//   second save and the pause after it, whose driver CPU (its idle loops) the "net" figures
//   take off each save's. Reported: each side's p50 and p99 until landed and CPU per save,
//   the ratios (10,000 / 100), the driver's peak RSS. Run it from /dev/shm too.
//
// The fake service runs in this process; the driver, curl and the file maker are child
// processes, so their CPU time is read from the children's resource usage (or /proc while the
// driver runs). The load average at the start and the end of each benchmark is reported as
// counters.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/curl_peer.hpp"
#include "support/disk_anchor.hpp"
#include "support/driver_run.hpp"
#include "support/fixture.hpp"
#include "vesk/testing/fake_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vesk::bench::cpu_seconds;
using vesk::bench::load_average_1m;
using vesk::bench::percentile_rounded;
using vesk::bench::slurp;
using vesk::bench::spawn;
using vesk::bench::stop;

constexpr int kItems = 10'000;
// The pause after each round of SaveToLanded, untimed.
constexpr auto kBetweenSaves = 300ms;

struct World {
  std::unique_ptr<vesk::testing::FakeService> fake;
  vesk::types::Workspace ws;
  std::vector<vesk::types::Uuid> folders;
  std::vector<vesk::types::Uuid> files;
  std::vector<std::size_t> sizes;
  fs::path base;
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    w->base = fs::temp_directory_path() / fmt::format("vesk-driver-bench-{}", ::getpid());
    fs::remove_all(w->base);
    vesk::bench::use_notify_dir(w->base / "notify");
    w->fake = std::move(*vesk::testing::FakeService::start());
    w->fake->add_session("bench-session");
    w->ws = w->fake->add_workspace("Team");
    for (int i = 0; i < kItems; ++i) {
      if (i % 100 == 0) {
        w->folders.push_back(
            w->fake->add_folder(w->ws.root_entry_id, fmt::format("f{:03}", i / 100)).id);
      }
      const std::string text = fmt::format("item {}\n", i);
      w->files.push_back(
          w->fake->add_file(w->folders.back(), fmt::format("item-{:05}.txt", i), text).id);
      w->sizes.push_back(text.size());
    }
    return w;
  }();
  return *w;
}

void sign_in(const fs::path& containers) {
  vesk::bench::sign_in(containers, *world().fake, "bench-session");
}

double children_cpu() { return cpu_seconds(RUSAGE_CHILDREN); }
double self_cpu() { return cpu_seconds(RUSAGE_SELF); }

// The CPU seconds the running process `pid` has used so far: from its CPU-time clock, to the
// nanosecond (the clock ticks of /proc are a hundredth of a second, more than a save uses),
// or from /proc when that clock can't be read.
double process_cpu(pid_t pid) {
  clockid_t clock;
  if (timespec ts{}; ::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &ts) == 0)
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  return static_cast<double>(vesk::bench::cpu_ticks(pid)) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A child process making the workspace's folders and sparse files of the items' sizes under
// `into`, and nothing else; its wall time.
double make_files(const fs::path& into) {
  auto& w = world();
  fs::create_directories(into);
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    int bad = 0;
    for (int i = 0; i < kItems; ++i) {
      const std::string dir = fmt::format("{}/f{:03}", into.string(), i / 100);
      if (i % 100 == 0 && ::mkdir(dir.c_str(), 0755) != 0) bad = 1;
      const std::string file = fmt::format("{}/item-{:05}.txt", dir, i);
      const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(w.sizes[i])) != 0) bad = 1;
      if (fd >= 0) ::close(fd);
    }
    ::_exit(bad);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A child process writing a row for each of the workspace's folders and files (keyed by the
// service's ids, as the driver's rows are), with the inodes of the files `make_files` made
// under `into`, to a new database there in one
// transaction, as durably as the driver's store may need; its wall time.
double record_rows(const fs::path& into) {
  auto& w = world();
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    bool ok = sqlite3_open((into / "rows.sqlite3").c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db,
                           "pragma journal_mode = wal; pragma synchronous = full; "
                           "create table rows (id text primary key, parent text not null, "
                           "name text not null, size integer not null, ino integer not null) "
                           "without rowid; create index rows_by_parent on rows (parent); begin",
                           nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "insert into rows values (?1, ?2, ?3, ?4, ?5)", -1, &insert,
                                 nullptr) == SQLITE_OK;
    auto row = [&](const std::string& id, const std::string& parent, const std::string& name,
                   std::int64_t size, std::int64_t ino) {
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, parent.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 4, size);
      sqlite3_bind_int64(insert, 5, ino);
      ok = ok && sqlite3_step(insert) == SQLITE_DONE;
      sqlite3_reset(insert);
    };
    const std::string root = w.ws.root_entry_id.to_string();
    for (std::size_t f = 0; ok && f < w.folders.size(); ++f)
      row(w.folders[f].to_string(), root, fmt::format("f{:03}", f), 0, 0);
    for (int i = 0; ok && i < kItems; ++i) {
      const std::string name = fmt::format("item-{:05}.txt", i);
      struct stat st {};
      ok = ::stat((into / fmt::format("f{:03}", i / 100) / name).c_str(), &st) == 0;
      row(w.files[i].to_string(), w.folders[i / 100].to_string(),
          name, static_cast<std::int64_t>(w.sizes[i]), static_cast<std::int64_t>(st.st_ino));
    }
    ok = ok && sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_finalize(insert);
    sqlite3_close(db);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// curl listing the root and the 100 folders over one connection.
double curl_list() {
  auto& w = world();
  const std::string api = w.fake->base_url();
  std::vector<std::string> args = {"curl",      "-sS", "-o",
                                   "/dev/null", "-H",  "Authorization: Bearer test-token"};
  args.push_back(
      fmt::format("{}/v1/entries/{}/children?limit=1000", api, w.ws.root_entry_id.to_string()));
  for (const auto& f : w.folders) {
    args.push_back(fmt::format("{}/v1/entries/{}/children?limit=1000", api, f.to_string()));
    args.push_back("-o");
    args.push_back("/dev/null");
  }
  const auto t0 = Clock::now();
  pid_t pid = spawn(args, w.base / "curl.out");
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_Mirror(benchmark::State& state) {
  auto& w = world();
  double curl_wall = 0, curl_cpu = 0, files_wall = 0, files_cpu = 0, rows_wall = 0, rows_cpu = 0;
  double driver_cpu = 0, driver_cpu_listed = 0, driver_wall = 0, driver_rss = 0, service_cpu = 0;
  const double load_start = load_average_1m();
  int round = 0;
  for (auto _ : state) {
    ++round;
    const fs::path dir = w.base / fmt::format("mirror-{}", round);
    double cpu0 = children_cpu();
    curl_wall += curl_list();
    curl_cpu += children_cpu() - cpu0;
    cpu0 = children_cpu();
    files_wall += make_files(dir / "peer");
    files_cpu += children_cpu() - cpu0;
    cpu0 = children_cpu();
    rows_wall += record_rows(dir / "peer");
    rows_cpu += children_cpu() - cpu0;

    sign_in(dir / "containers");
    const fs::path out = dir / "driver.out";
    cpu0 = children_cpu();
    const double self0 = self_cpu();
    const auto t0 = Clock::now();
    pid_t pid = spawn({VESK_PROVIDER_DRIVER, (dir / "replica").string()}, out);
    const std::string done = fmt::format("Team: listed {} items", kItems + 100);
    while (slurp(out).find(done) == std::string::npos) {
      if (Clock::now() - t0 > 600s) {
        state.SkipWithError("the driver did not mirror the workspace");
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    driver_cpu_listed += process_cpu(pid);
    service_cpu += self_cpu() - self0;
    driver_rss = std::max(driver_rss, stop(pid));
    driver_cpu += children_cpu() - cpu0;
    driver_wall += wall;
    state.SetIterationTime(wall);
    fs::remove_all(dir);
  }
  const double n = std::max(round, 1);
  const double peer_wall = curl_wall + files_wall + rows_wall;
  const double peer_cpu = curl_cpu + files_cpu + rows_cpu;
  state.counters["driver_s"] = driver_wall / n;
  state.counters["driver_cpu_s"] = driver_cpu / n;
  state.counters["driver_cpu_listed_s"] = driver_cpu_listed / n;
  state.counters["driver_rss_mib"] = driver_rss;
  state.counters["service_cpu_s"] = service_cpu / n;
  state.counters["curl_s"] = curl_wall / n;
  state.counters["curl_cpu_s"] = curl_cpu / n;
  state.counters["files_s"] = files_wall / n;
  state.counters["files_cpu_s"] = files_cpu / n;
  state.counters["rows_s"] = rows_wall / n;
  state.counters["rows_cpu_s"] = rows_cpu / n;
  state.counters["peer_s"] = peer_wall / n;
  state.counters["peer_cpu_s"] = peer_cpu / n;
  state.counters["wall_ratio"] = driver_wall / std::max(peer_wall, 1e-9);
  state.counters["cpu_ratio"] = driver_cpu / std::max(peer_cpu, 1e-9);
  state.counters["cpu_listed_ratio"] = driver_cpu_listed / std::max(peer_cpu, 1e-9);
  state.counters["load_start"] = load_start;
  state.counters["load_end"] = load_average_1m();
}
BENCHMARK(BM_Mirror)
    ->Name("Mirror/10000")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A driver mirroring the workspace `ws` alone, of `items` folders and files, into
// `dir`/replica from a fresh group container, once it reports the listing applied; -1 when it
// doesn't within 10 minutes (it is stopped then).
pid_t start_mirror(const fs::path& dir, const vesk::types::Workspace& ws, std::size_t items) {
  sign_in(dir / "containers");
  const fs::path out = dir / "driver.out";
  const auto started = Clock::now();
  pid_t pid = spawn(
      {VESK_PROVIDER_DRIVER, (dir / "replica").string(), "--workspace", ws.id.to_string()}, out);
  const std::string done = fmt::format("{}: listed {} items", ws.name, items);
  while (slurp(out).find(done) == std::string::npos) {
    if (Clock::now() - started > 600s) {
      stop(pid);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  return pid;
}

// The replica's file `local` (the service's `file`) rewritten with `text`: the milliseconds
// until the service holds the new contents, -1 when it doesn't within two minutes.
double save_until_landed(const fs::path& local, const vesk::types::Uuid& file,
                         const std::string& text) {
  auto& w = world();
  const auto t0 = Clock::now();
  std::ofstream(local, std::ios::binary | std::ios::trunc) << text;
  while (w.fake->content(file) != text) {
    if (Clock::now() - t0 > 120s) return -1.0;
    std::this_thread::sleep_for(100us);
  }
  return ms_since(t0);
}

void BM_SaveToLanded(benchmark::State& state) {
  auto& w = world();
  const fs::path dir = w.base / "save";
  // The driver mirrors the workspace "Team" alone: the anchor's uploads go to a workspace of
  // their own, which the driver neither pulls nor lays out.
  const pid_t pid = start_mirror(dir, w.ws, kItems + 100);
  if (pid < 0) {
    state.SkipWithError("the driver did not mirror the workspace");
    return;
  }
  const auto anchor_ws = w.fake->add_workspace("Anchor");
  const auto anchor_file = w.fake->add_file(anchor_ws.root_entry_id, "anchor.txt", "0\n").id;
  vesk::bench::DiskAnchor disk(dir / "anchor");
  vesk::bench::CurlPeer peer(w.fake->base_url(), "test-token");

  const auto file = w.fake->child(w.folders[0], "item-00000.txt")->id;
  const fs::path local = dir / "replica" / "Team" / "f000" / "item-00000.txt";
  std::vector<double> driver_ms, anchor_ms, requests_ms;
  int round = 0;
  // The driver's side: the file rewritten, until the service holds the new contents.
  auto save = [&](const std::string& text) { return save_until_landed(local, file, text); };
  // The first saves wake what the driver opens only when a file changes.
  for (int i = 0; i < 3; ++i) {
    if (save(fmt::format("warm {}\n", i)) < 0) {
      state.SkipWithError("a save did not land");
      stop(pid);
      return;
    }
  }
  const double load_start = load_average_1m();
  const double cpu0 = process_cpu(pid);
  const auto wall0 = Clock::now();
  for (auto _ : state) {
    const std::string text = fmt::format("saved {}\n", ++round);
    // The anchor: the same bytes made durable here, then the requests of the upload.
    auto version = [&] { return w.fake->entry(anchor_file)->version->number; };
    auto t0 = Clock::now();
    disk.save(fmt::format("a{}", round), text);
    peer.write(anchor_file, version(), text);
    anchor_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    peer.write(anchor_file, version(), text);
    requests_ms.push_back(ms_since(t0));

    const double ms = save(text);
    if (ms < 0) {
      state.SkipWithError("a save did not land");
      break;
    }
    driver_ms.push_back(ms);
    state.SetIterationTime(ms / 1e3);
    // Saves come seconds apart: what the driver does after a save ends before the next.
    std::this_thread::sleep_for(kBetweenSaves);
  }
  const double driver_cpu = process_cpu(pid) - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  stop(pid);
  state.counters["p50_ms"] = percentile_rounded(driver_ms, 0.50);
  state.counters["p99_ms"] = percentile_rounded(driver_ms, 0.99);
  state.counters["anchor_p50_ms"] = percentile_rounded(anchor_ms, 0.50);
  state.counters["anchor_p99_ms"] = percentile_rounded(anchor_ms, 0.99);
  state.counters["requests_p50_ms"] = percentile_rounded(requests_ms, 0.50);
  state.counters["p50_vs_anchor"] =
      percentile_rounded(driver_ms, 0.50) / std::max(percentile_rounded(anchor_ms, 0.50), 1e-9);
  state.counters["p99_vs_anchor"] =
      percentile_rounded(driver_ms, 0.99) / std::max(percentile_rounded(anchor_ms, 0.99), 1e-9);
  state.counters["p50_vs_requests"] =
      percentile_rounded(driver_ms, 0.50) / std::max(percentile_rounded(requests_ms, 0.50), 1e-9);
  state.counters["driver_cpu_s"] = driver_cpu;
  state.counters["driver_cpu_ms_per_save"] = driver_cpu * 1e3 / std::max(round, 1);
  state.counters["wall_s"] = wall;
  state.counters["load_start"] = load_start;
  state.counters["load_end"] = load_average_1m();
  fs::remove_all(dir);
}
BENCHMARK(BM_SaveToLanded)
    ->Name("SaveToLanded")
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// SaveToLanded's save of a small file in a folder of 100 files and in one of 10,000 files,
// both folders of one workspace that one driver mirrors.
void BM_SaveByFolderSize(benchmark::State& state) {
  auto& w = world();
  const fs::path dir = w.base / "folder-size";
  // A workspace of its own, made only now: the benchmarks above mirror what they did.
  const auto ws = w.fake->add_workspace("Folders");
  struct Side {
    int files = 0;
    vesk::types::Uuid file;
    fs::path local;
    std::vector<double> ms;
    double cpu = 0;
  };
  std::array<Side, 2> sides;
  sides[0].files = 100;
  sides[1].files = 10'000;
  for (auto& side : sides) {
    const std::string name = fmt::format("of-{}", side.files);
    const auto folder = w.fake->add_folder(ws.root_entry_id, name).id;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < side.files; ++i) {
      files.emplace_back(fmt::format("item-{:05}.txt", i), fmt::format("item {}\n", i));
    }
    w.fake->add_files(folder, std::move(files));
    side.file = w.fake->child(folder, "item-00000.txt")->id;
    side.local = dir / "replica" / ws.name / name / "item-00000.txt";
  }
  const pid_t pid = start_mirror(dir, ws, 2 + sides[0].files + sides[1].files);
  if (pid < 0) {
    state.SkipWithError("the driver did not mirror the workspace");
    return;
  }
  // One save: its time until landed, and the driver's CPU from its start until the next save
  // starts, so that what the driver does after a save counts for that save.
  auto save = [&](Side& side, const std::string& text) {
    const double cpu0 = process_cpu(pid);
    const double ms = save_until_landed(side.local, side.file, text);
    if (ms < 0) return false;
    std::this_thread::sleep_for(kBetweenSaves);
    side.cpu += process_cpu(pid) - cpu0;
    side.ms.push_back(ms);
    return true;
  };
  // The driver's CPU over a round without a save, as long as the save round before it: what
  // it uses anyway (its idle loops), taken off each save's CPU below.
  double idle_cpu = 0;
  auto idle = [&](double ms) {
    const double cpu0 = process_cpu(pid);
    std::this_thread::sleep_for(kBetweenSaves + std::chrono::duration<double, std::milli>(ms));
    idle_cpu += process_cpu(pid) - cpu0;
  };
  // Untimed first saves on both sides, as in SaveToLanded.
  for (int i = 0; i < 3; ++i) {
    for (auto& side : sides) {
      if (!save(side, fmt::format("warm {}\n", i))) {
        state.SkipWithError("a save did not land");
        stop(pid);
        return;
      }
    }
  }
  for (auto& side : sides) {
    side.ms.clear();
    side.cpu = 0;
  }
  const double load_start = load_average_1m();
  int round = 0;
  for (auto _ : state) {
    // Both sides in turn, the first of them swapped every round.
    const std::string text = fmt::format("saved {}\n", ++round);
    const bool large_first = round % 2 == 0;
    if (!save(sides[large_first], text) || !save(sides[!large_first], text)) {
      state.SkipWithError("a save did not land");
      break;
    }
    idle(sides[!large_first].ms.back());
    state.SetIterationTime(sides[1].ms.back() / 1e3);
  }
  const double rss = stop(pid);
  const double n = std::max(round, 1);
  for (const auto& side : sides) {
    const std::string of = fmt::format("of{}_", side.files);
    state.counters[of + "p50_ms"] = percentile_rounded(side.ms, 0.50);
    state.counters[of + "p99_ms"] = percentile_rounded(side.ms, 0.99);
    state.counters[of + "cpu_ms_per_save"] = side.cpu * 1e3 / n;
    state.counters[of + "net_cpu_ms_per_save"] = (side.cpu - idle_cpu) * 1e3 / n;
  }
  state.counters["idle_cpu_ms_per_round"] = idle_cpu * 1e3 / n;
  state.counters["p50_ratio"] = percentile_rounded(sides[1].ms, 0.50) /
                                std::max(percentile_rounded(sides[0].ms, 0.50), 1e-9);
  state.counters["cpu_ratio"] = sides[1].cpu / std::max(sides[0].cpu, 1e-9);
  state.counters["net_cpu_ratio"] =
      (sides[1].cpu - idle_cpu) / std::max(sides[0].cpu - idle_cpu, 1e-9);
  state.counters["driver_rss_mib"] = rss;
  state.counters["load_start"] = load_start;
  state.counters["load_end"] = load_average_1m();
  fs::remove_all(dir);
}
BENCHMARK(BM_SaveByFolderSize)
    ->Name("SaveToLanded/FolderOf10000vs100")
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
