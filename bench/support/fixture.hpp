// What the benchmark programs set up alike: a scratch directory, token sources, a blocking
// run of a task, the engine on a seeded database or on the fake service, and the process's
// own resource figures.
#pragma once

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/core/engine.hpp"
#include "vesk/core/meta.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/testing/fake_service.hpp"

namespace vesk::bench {

// A fresh directory next to the build (on the disk the engine would use, not on a memory file
// system), removed with everything in it.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::current_path() / "vesk-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Always the same bearer token: the one EngineOnFake's service accepts unless told otherwise.
class Tokens : public core::api::TokenSource {
 public:
  explicit Tokens(std::string token = "token") : token_(std::move(token)) {}
  core::runtime::Task<core::Result<core::api::AccessToken>> access_token(bool) override {
    co_return core::api::AccessToken(token_);
  }

 private:
  std::string token_;
};

// For an engine that never reaches a service.
class NoTokens : public core::api::TokenSource {
 public:
  core::runtime::Task<core::Result<core::api::AccessToken>> access_token(bool) override {
    co_return std::unexpected(core::CoreError::NotSignedIn{"benchmark"});
  }
};

template <class T>
T run(core::runtime::Task<T> task) {
  return core::runtime::Runtime::global().block_on(std::move(task));
}

// The id whose last group is `n` in hex.
inline core::state::Id numbered(std::uint64_t n) {
  return *types::Uuid::parse(fmt::format("0190a000-0000-7000-8000-{:012x}", n));
}

// The workspace `ws` and its root folder `root`, as attaching it would have left them.
inline core::Result<void> insert_workspace_root(core::state::Connection& c, core::state::Id ws,
                                                core::state::Id root) {
  if (auto r = core::meta::insert_workspace(c, {ws, "Team", root, 0}); !r) return r;
  return c.run(
      "insert into entries (id, workspace_id, name, kind, version_number, updated_at) "
      "values (?1, ?2, '', 'dir', 1, 1)",
      root, ws);
}

// `n` files of workspace `ws`, their ids numbered from `first`, spread over the 1,000 folders
// numbered from 256, each at version 1 with size `i` and changed at time 0.
inline core::Result<void> insert_numbered_files(core::state::Connection& c, core::state::Id ws,
                                                std::int64_t first, std::int64_t n) {
  auto rows = c.execute(
      "with recursive k(i) as (select 0 union all select i + 1 from k where i + 1 < ?3) "
      "insert into entries (id, workspace_id, parent_id, name, kind, version_number, size, "
      "sha256, updated_at) "
      "select printf('0190a000-0000-7000-8000-%012x', ?2 + i), ?1, "
      "printf('0190a000-0000-7000-8000-%012x', 256 + i % 1000), 'file ' || i, 'file', 1, "
      "i, 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 0 from k",
      ws, first, n);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return {};
}

// An engine on `dir` whose database `seed(const StateDb&)` filled first; its service address
// leads nowhere.
template <class Seed>
core::Engine open_seeded_engine(const std::filesystem::path& dir, Seed seed) {
  std::filesystem::create_directories(dir);
  {
    auto db = core::StateDb::open(dir / "state.sqlite3");
    if (!db) std::abort();
    seed(*db);
  }
  auto engine = run(core::Engine::open(core::EngineConfig(dir, "http://127.0.0.1:9"),
                                       std::make_shared<NoTokens>()));
  if (!engine) std::abort();
  return std::move(*engine);
}

// The fake service with one workspace, and an engine attached to it.
struct EngineOnFake {
  EngineOnFake() {
    testing::FakeOptions options;
    options.tokens = {"token"};
    fake = std::move(*testing::FakeService::start(std::move(options)));
    ws = fake->add_workspace("Bench").id;
    core::EngineConfig config(dir.path / "acct", fake->base_url());
    engine = std::move(*run(core::Engine::open(std::move(config), std::make_shared<Tokens>())));
    root = run(engine.attach_workspace(ws))->root_entry_id;
  }

  TempDir dir;
  std::unique_ptr<testing::FakeService> fake;
  core::Engine engine;
  core::state::Id ws;
  core::state::Id root;
};

// CPU seconds, user and system, of this process (RUSAGE_SELF) or its waited-for children
// (RUSAGE_CHILDREN).
inline double cpu_seconds(int who = RUSAGE_SELF) {
  rusage u{};
  ::getrusage(who, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// The peak resident size of this process so far.
inline double peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// A field of /proc/<pid>/status in KiB ("VmHWM"), of this process when `pid` is 0; none when
// it can't be read.
inline std::optional<long> status_kib(std::string_view field, pid_t pid = 0) {
  std::ifstream in(pid ? fmt::format("/proc/{}/status", pid) : "/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return std::nullopt;
}

// The peak resident size of this process since the last `restart_peak_rss` (since it
// started without one); -1 when it cannot be read.
inline double recent_peak_rss_mib() {
  const auto kib = status_kib("VmHWM");
  return kib ? static_cast<double>(*kib) / 1024.0 : -1;
}

// Starts the peak resident size over from the present one (Linux), so that
// `recent_peak_rss_mib` reports the peak of what follows. The peak that getrusage reports is
// not reset.
inline void restart_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The value at fraction `p` of `v` sorted, the nearest rank below.
inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The value at fraction `p` of `v` sorted, the nearest rank (rounded); 0 when `v` is empty.
inline double percentile_rounded(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// The load average over the last minute; -1 when it cannot be read.
inline double load_average_1m() {
  double l[1] = {};
  return ::getloadavg(l, 1) == 1 ? l[0] : -1.0;
}

// The load averages over 1, 5 and 15 minutes, as printed beside a run.
inline std::string load_averages() {
  double l[3] = {};
  if (::getloadavg(l, 3) != 3) return "?";
  return fmt::format("{:.2f} {:.2f} {:.2f}", l[0], l[1], l[2]);
}

}  // namespace vesk::bench
