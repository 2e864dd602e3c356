// The chunked upload of a 1 GiB file over loopback: the engine's journal pass for a saved file
// (cut and hash, record the chunks, begin, the chunk PUTs, commit), beside its peer, which
// cuts and hashes the same kind of file with `chunked::chunk_file` and then has the curl
// command-line tool PUT the same chunks, four processes at a time, to the URLs the service
// presigned for them. Each round uses fresh random bytes for each side, so that the service
// holds none of the chunks beforehand; the sides take turns round by round.
//
// The fake service runs in a child process forked before any thread starts, so that its CPU
// time and memory count for neither side. Files live in a temporary folder under
// VESK_BENCH_DIR (default /dev/shm), so that no disk is timed. Printed for each side: the best
// wall time, CPU time (this process, plus the waited-for curl processes for the peer), and the
// highest peak resident size of this process while the side ran (started over before each
// side's timed part, so that neither side's memory, nor the setting up of a round, counts for
// the other; the curl processes are not in it); then the ratios.
//
//   ./build/release/bench/chunked_upload_bench            (VESK_BENCH_ROUNDS=2, VESK_BENCH_MIB=1024)

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/fixture.hpp"
#include "support/forked_service.hpp"
#include "vesk/core/api.hpp"
#include "vesk/core/chunked.hpp"
#include "vesk/core/engine.hpp"
#include "vesk/core/state.hpp"
#include "vesk/testing/fake_service.hpp"
#include "vesk/types/json.hpp"

namespace {

using namespace vesk::bench;
namespace fs = std::filesystem;
namespace types = vesk::types;
namespace chunked = vesk::core::chunked;
using vesk::core::Engine;
using vesk::core::EngineConfig;
using Clock = std::chrono::steady_clock;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

[[noreturn]] void serve(int out, int in) {
  vesk::testing::FakeOptions options;
  options.tokens = {"token"};
  options.inline_chunk_requests = 1'000'000;  // every chunk URL comes with the begin
  auto fake = std::move(*vesk::testing::FakeService::start(std::move(options)));
  auto ws = fake->add_workspace("Bench");
  send_line(out, fake->base_url());
  send_line(out, types::json::write(ws));
  read_line(in);  // end
  ::_exit(0);
}

// `size` pseudo-random bytes drawn from `seed`, written in pieces of 1 MiB.
void write_random(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::vector<std::uint64_t> block(std::size_t{1} << 17);
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ (seed * 0xBF58476D1CE4E5B9ull);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  for (std::uint64_t done = 0; done < size; done += block.size() * 8) {
    for (auto& w : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      w = x;
    }
    const auto n = std::min<std::uint64_t>(size - done, block.size() * 8);
    file.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
  }
  if (!file) std::abort();
}

struct Figures {
  double wall = 1e300;
  double cpu = 1e300;
  double rss = 0;  // MiB, the highest of the rounds
  void keep(double w, double c, double r) {
    wall = std::min(wall, w);
    cpu = std::min(cpu, c);
    rss = std::max(rss, r);
  }
};

struct Bench {
  fs::path dir;
  std::uint64_t size = 0;
  ServiceChild child;
  types::Workspace ws;
  std::optional<Engine> engine;
  vesk::core::state::Id root;
  std::optional<vesk::core::api::ApiClient> api;

  // One journal pass uploading a freshly saved file.
  void engine_round(int round, Figures& figures) {
    const auto src = dir / "source";
    write_random(src, size, 2 * static_cast<std::uint64_t>(round) + 1);
    namespace e = vesk::core::engine;
    auto saved = run(engine->save_local(
        src, e::SaveTarget{e::SaveTarget::New{ws.id, root, fmt::format("engine-{}", round)}}));
    if (!saved) std::abort();
    fs::remove(src);

    restart_peak_rss();
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    auto pass = run(engine->process_journal());
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    if (pass.error || pass.outcomes.size() != 1) {
      std::fprintf(stderr, "the pass failed: %s\n",
                   pass.error ? pass.error->message().c_str() : "no outcome");
      std::abort();
    }
    figures.keep(wall, cpu, recent_peak_rss_mib());
  }

  // chunk_file, then curl PUTs of the same chunks, four at a time.
  void peer_round(int round, Figures& figures) {
    const auto src = dir / "peer";
    const auto parts = dir / "parts";
    write_random(src, size, 2 * static_cast<std::uint64_t>(round) + 2);
    auto chunks = chunked::chunk_file(src);
    if (!chunks) std::abort();
    fs::create_directories(parts);
    types::BeginUpload begin;
    begin.parent_id = root;
    begin.name = fmt::format("peer-{}", round);
    begin.size = static_cast<std::int64_t>(size);
    begin.sha256 = std::string(64, '0');
    begin.chunks.emplace();
    {
      // Copied by the kernel: a chunk held in this process's memory would stay in its free
      // lists and count for the engine's peak.
      const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) std::abort();
      for (const auto& c : *chunks) {
        begin.chunks->push_back({c.sha256, static_cast<std::int64_t>(c.size)});
        const int out =
            ::open((parts / c.sha256).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) std::abort();
        auto offset = static_cast<off_t>(c.offset);
        for (std::uint64_t left = c.size; left > 0;) {
          const ssize_t n = ::sendfile(out, in, &offset, left);
          if (n <= 0) std::abort();
          left -= static_cast<std::uint64_t>(n);
        }
        ::close(out);
      }
      ::close(in);
    }
    auto upload = run(api->begin_upload(begin, vesk::core::state::new_v7().to_string()));
    if (!upload || !upload->chunk_uploads) std::abort();
    const auto list = dir / "urls";
    {
      std::ofstream out(list);
      for (const auto& c : *upload->chunk_uploads) {
        if (!c.request) std::abort();
        out << (parts / c.sha256).string() << ' ' << c.request->url.reveal() << '\n';
      }
    }
    const auto command = fmt::format(
        "xargs -P 4 -L 1 sh -c 'curl -sS --fail -H Expect: -o /dev/null -T \"$0\" \"$1\"' < '{}'",
        list.string());

    restart_peak_rss();
    const double cpu0 = cpu_seconds() + cpu_seconds(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    auto cut = chunked::chunk_file(src);
    if (!cut || std::system(command.c_str()) != 0) std::abort();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() + cpu_seconds(RUSAGE_CHILDREN) - cpu0;
    figures.keep(wall, cpu, recent_peak_rss_mib());
    fs::remove_all(parts);
    fs::remove(src);
  }
};

}  // namespace

int main() {
  Bench b;
  b.size = env_or("VESK_BENCH_MIB", 1024) << 20;
  const int rounds = static_cast<int>(env_or("VESK_BENCH_ROUNDS", 2));
  const char* root_dir = std::getenv("VESK_BENCH_DIR");
  std::string tmpl = fmt::format("{}/vesk-chunked-upload-XXXXXX", root_dir ? root_dir : "/dev/shm");
  if (!::mkdtemp(tmpl.data())) return 1;
  b.dir = tmpl;

  auto child = fork_service(serve);
  if (!child) return 1;
  b.child = *child;
  const std::string base = read_line(b.child.from);
  b.ws = parse<types::Workspace>(read_line(b.child.from));

  EngineConfig config(b.dir / "data", base);
  config.cache_max_bytes = std::uint64_t{64} << 30;
  auto tokens = std::make_shared<Tokens>();
  auto engine = run(Engine::open(std::move(config), tokens));
  if (!engine) return 1;
  b.engine = std::move(*engine);
  auto attached = run(b.engine->attach_workspace(b.ws.id));
  if (!attached) return 1;
  b.root = attached->root_entry_id;
  auto api = vesk::core::api::ApiClient::create(base, "chunked-upload-bench", tokens);
  if (!api) return 1;
  b.api = std::move(*api);

  const double rss_before = recent_peak_rss_mib();
  Figures ours, peer;
  for (int round = 0; round < rounds; ++round) {
    b.engine_round(round, ours);
    b.peer_round(round, peer);
    std::printf("round %d done (load %s)\n", round + 1, load_averages().c_str());
  }
  std::printf("chunked upload of %llu MiB, best of %d rounds\n",
              static_cast<unsigned long long>(b.size >> 20), rounds);
  std::printf("  engine:               wall %.3f s, CPU %.3f s, peak RSS %.1f MiB\n", ours.wall,
              ours.cpu, ours.rss);
  std::printf("  chunk_file + curl -T: wall %.3f s, CPU %.3f s, peak RSS %.1f MiB\n", peer.wall,
              peer.cpu, peer.rss);
  std::printf("  ratio: wall %.2fx, CPU %.2fx\n", ours.wall / peer.wall, ours.cpu / peer.cpu);
  std::printf("  this process held %.1f MiB at its peak before the first round\n", rss_before);
  std::printf("  load: %s\n", load_averages().c_str());

  b.child.end();
  b.engine.reset();
  fs::remove_all(b.dir);
  return 0;
}
