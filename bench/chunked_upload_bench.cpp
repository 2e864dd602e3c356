// The chunked upload of a 1 GiB file over loopback: the engine's journal pass for a saved file
// (cut and hash, record the chunks, begin, the chunk PUTs, commit), beside its peer, which
// cuts and hashes the same kind of file with `chunked::chunk_file` and then has one curl
// process (`--parallel --parallel-max 4`, every chunk listed in one configuration file) PUT
// the same chunks to the URLs the service presigned for them. Each round uses fresh random
// bytes for each side, so that the service holds none of the chunks beforehand; the sides take
// turns round by round (support/rounds.hpp).
//
// The fake service runs in a child process forked before any thread starts, so that its CPU
// time and memory count for neither side. Files live in a temporary folder under
// VESK_BENCH_DIR (default /dev/shm), so that no disk is timed. Printed for each side: the
// median wall time and CPU time (this process, plus the curl process for the peer), and the
// highest peak resident size of this process while the side ran (started over before each
// side's timed part, so that neither side's memory, nor the setting up of a round, counts for
// the other), with curl's own beside it; then the ratios engine / peer.
//
//   ./build/release/bench/chunked_upload_bench      (VESK_BENCH_ROUNDS=3, VESK_BENCH_MIB=1024)

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fixture.hpp"
#include "support/forked_service.hpp"
#include "support/rounds.hpp"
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

struct Bench {
  fs::path dir;
  std::uint64_t size = 0;
  ServiceChild child;
  types::Workspace ws;
  std::optional<Engine> engine;
  vesk::core::state::Id root;
  std::optional<vesk::core::api::ApiClient> api;
  int engine_rounds = 0;
  int peer_rounds = 0;

  // Not timed: a freshly saved file whose upload waits in the journal.
  void engine_prepare() {
    const int round = engine_rounds++;
    const auto src = dir / "source";
    write_random(src, size, 2 * static_cast<std::uint64_t>(round) + 1);
    namespace e = vesk::core::engine;
    auto saved = run(engine->save_local(
        src, e::SaveTarget{e::SaveTarget::New{ws.id, root, fmt::format("engine-{}", round)}}));
    if (!saved) std::abort();
    fs::remove(src);
  }

  // One journal pass uploading it.
  void engine_run() {
    auto pass = run(engine->process_journal());
    if (pass.error || pass.outcomes.size() != 1) {
      std::fprintf(stderr, "the pass failed: %s\n",
                   pass.error ? pass.error->message().c_str() : "no outcome");
      std::abort();
    }
  }

  // Not timed: a fresh file cut into one file a chunk, the upload begun, and the curl
  // configuration that PUTs every chunk to the URL presigned for it.
  void peer_prepare() {
    const int round = peer_rounds++;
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
    // One transfer a chunk: `upload-file` and `output` pair with the `url` before them.
    std::ofstream out(config_path());
    out << "fail\nheader = \"Expect:\"\n";
    for (const auto& c : *upload->chunk_uploads) {
      if (!c.request) std::abort();
      out << "url = " << quoted(c.request->url.reveal()) << '\n'
          << "upload-file = " << quoted((parts / c.sha256).string()) << '\n'
          << "output = \"/dev/null\"\n";
    }
    if (!out) std::abort();
  }

  // chunk_file, then one curl process PUTting the same chunks, four at a time.
  void peer_run() {
    auto cut = chunked::chunk_file(dir / "peer");
    if (!cut) std::abort();
    // --silent does not quiet the meter of parallel transfers; --no-progress-meter does.
    run_child({"curl", "--no-progress-meter", "--parallel", "--parallel-max", "4", "--config",
               config_path().string()});
  }

  void peer_after() {
    fs::remove_all(dir / "parts");
    fs::remove(dir / "peer");
  }

  fs::path config_path() const { return dir / "curl.config"; }

  // A string as curl's configuration file reads it.
  static std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + '"';
  }
};

}  // namespace

int main() {
  Bench b;
  b.size = env_or("VESK_BENCH_MIB", 1024) << 20;
  const int rounds = static_cast<int>(env_or("VESK_BENCH_ROUNDS", 3));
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

  compare_sides({fmt::format("chunked upload of {} MiB (peer: chunk_file + one curl --parallel "
                             "--parallel-max 4 over the same chunks)",
                             b.size >> 20),
                 rounds, b.size, CLOCK_PROCESS_CPUTIME_ID, true},
                {{"engine", [&] { b.engine_run(); }, [&] { b.engine_prepare(); }},
                 {"chunk_file + curl", [&] { b.peer_run(); }, [&] { b.peer_prepare(); },
                  [&] { b.peer_after(); }}});

  b.child.end();
  b.engine.reset();
  fs::remove_all(b.dir);
  return 0;
}
