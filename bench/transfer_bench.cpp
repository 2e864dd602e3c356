// Presigned object-storage transfers over loopback: a 1 GiB body (and a 64 MiB one, to show
// that memory does not grow with the body) downloaded and uploaded from a file by
// `ApiClient::storage`, beside the curl command-line tool moving the same bytes to and from
// the same server in the same run.
//
// The server runs in a child process (so that its buffers do not count towards this
// process's peak memory) and sends with sendfile and drops what it receives, so that it is
// not the bottleneck. Downloads go to /dev/null, or to a file in the folder named by
// VESK_BENCH_DOWNLOADS (use a tmpfs folder: a disk would time its writeback). The source
// lives in a temporary directory that is removed at exit. At the end the throughputs and
// their ratios are printed.
//
//   VESK_BENCH_DOWNLOADS=/dev/shm ./build/release/bench/transfer_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "vesk/core/api.hpp"

namespace {

namespace fs = std::filesystem;
namespace api = vesk::core::api;
namespace http = vesk::core::http;
namespace types = vesk::types;
using vesk::core::Result;
using vesk::core::runtime::Runtime;
using vesk::core::runtime::Task;

constexpr std::uint64_t kLargest = std::uint64_t{1} << 30;
constexpr std::size_t kPiece = 1 << 20;

struct Setup {
  fs::path dir;
  fs::path source;  // kLargest bytes
  pid_t server = -1;
  int port = 0;
  std::map<std::string, double> throughput;  // bytes per second, by benchmark name
};
Setup setup;

void write_source(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<char> buf(kPiece);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t off = 0; off < kLargest; off += kPiece) {
    for (std::size_t i = 0; i < kPiece; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(buf.data() + i, &x, 8);
    }
    if (::pwrite(fd, buf.data(), kPiece, static_cast<off_t>(off)) != static_cast<ssize_t>(kPiece)) {
      std::abort();
    }
  }
  ::close(fd);
}

// GET /object?size=N sends the first N bytes of the source file with sendfile; PUT /upload
// reads the body and drops it. One request per connection, one connection at a time: the
// server does next to no work per byte, so that it is not what the clients are measured by.
[[noreturn]] void serve(int ready_fd) {
  int source = ::open(setup.source.c_str(), O_RDONLY | O_CLOEXEC);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
  ::listen(listener, 16);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  if (::write(ready_fd, &port, sizeof port) != sizeof port) ::_exit(1);
  std::vector<char> buf(kPiece);
  for (;;) {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::string head;
    std::size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      auto n = ::recv(conn, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      head.append(buf.data(), static_cast<std::size_t>(n));
    }
    auto send_all = [conn](std::string_view text) {
      while (!text.empty()) {
        auto n = ::send(conn, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
      }
    };
    if (end != std::string::npos && head.starts_with("GET /object?size=")) {
      std::uint64_t size = std::stoull(head.substr(17));
      send_all(
          fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", size));
      off_t at = 0;
      while (static_cast<std::uint64_t>(at) < size) {
        if (::sendfile(conn, source, &at, size - static_cast<std::uint64_t>(at)) <= 0) break;
      }
    } else if (end != std::string::npos && head.starts_with("PUT /upload")) {
      std::string lower = head.substr(0, end);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto cl = lower.find("content-length:");
      std::uint64_t size = cl == std::string::npos ? 0 : std::stoull(lower.substr(cl + 15));
      std::uint64_t got = head.size() - end - 4;
      while (got < size) {
        auto n = ::recv(conn, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
      }
      send_all("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    ::close(conn);
  }
}

class NoTokens : public api::TokenSource {
  Task<Result<api::AccessToken>> access_token(bool) override {
    co_return api::AccessToken("unused");
  }
};

const api::ApiClient& client() {
  static const api::ApiClient c =
      *api::ApiClient::create(fmt::format("http://127.0.0.1:{}", setup.port), "vesk-bench/1.0",
                              std::make_shared<NoTokens>());
  return c;
}

types::StorageRequest presigned(std::string method, std::string path) {
  types::StorageRequest r;
  r.method = std::move(method);
  r.url = types::Secret(fmt::format("http://127.0.0.1:{}{}", setup.port, path));
  return r;
}

double peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void finish(benchmark::State& state, std::uint64_t size, bool in_process) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  if (in_process) state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void record(const std::string& key, std::uint64_t bytes, double seconds) {
  if (seconds > 0) setup.throughput[key] = static_cast<double>(bytes) / seconds;
}

void run_curl(const std::string& args) {
  if (std::system(fmt::format("curl -sS --fail {}", args).c_str()) != 0) std::abort();
}

// Runs `once` per iteration and keeps the throughput under "<what>/<size>".
template <class F>
void timed(benchmark::State& state, std::string_view what, std::uint64_t size, F once) {
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    once();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  record(fmt::format("{}/{}", what, size), size * state.iterations(), total);
}

// Where downloads go: /dev/null, or a file in VESK_BENCH_DOWNLOADS (a tmpfs folder, say).
fs::path download_target() {
  const char* dir = std::getenv("VESK_BENCH_DOWNLOADS");
  return dir ? fs::path(dir) / "vesk-bench-download" : fs::path("/dev/null");
}

void BM_DownloadVesk(benchmark::State& state) {
  constexpr std::string_view kWhat = "DownloadVesk";
  auto size = static_cast<std::uint64_t>(state.range(0));
  auto dst = download_target();
  timed(state, kWhat, size, [&] {
    int fd = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto r = Runtime::global().block_on(client().storage(
        presigned("GET", fmt::format("/object?size={}", size)), std::nullopt,
        http::Sink::file(fd, 0)));
    ::close(fd);
    if (!r || r->body_bytes != size) std::abort();
  });
  finish(state, size, true);
}

void BM_DownloadCurl(benchmark::State& state) {
  constexpr std::string_view kWhat = "DownloadCurl";
  auto size = static_cast<std::uint64_t>(state.range(0));
  auto dst = download_target();
  timed(state, kWhat, size, [&] {
    run_curl(fmt::format("-o '{}' 'http://127.0.0.1:{}/object?size={}'", dst.string(), setup.port,
                         size));
  });
  finish(state, size, false);
}

void BM_UploadVesk(benchmark::State& state) {
  constexpr std::string_view kWhat = "UploadVesk";
  auto size = static_cast<std::uint64_t>(state.range(0));
  timed(state, kWhat, size, [&] {
    auto r = Runtime::global().block_on(client().storage(
        presigned("PUT", "/upload"), http::Body::file(setup.source, 0, size)));
    if (!r) std::abort();
  });
  finish(state, size, true);
}

void BM_UploadCurl(benchmark::State& state) {
  constexpr std::string_view kWhat = "UploadCurl";
  auto size = static_cast<std::uint64_t>(state.range(0));
  auto part = setup.dir / fmt::format("source-{}", size);
  if (size != kLargest && !fs::exists(part)) {
    fs::copy_file(setup.source, part);
    fs::resize_file(part, size);
  }
  const fs::path& from = size == kLargest ? setup.source : part;
  timed(state, kWhat, size, [&] {
    run_curl(fmt::format("-o /dev/null -H 'Expect:' -T '{}' 'http://127.0.0.1:{}/upload'",
                         from.string(), setup.port));
  });
  finish(state, size, false);
}

// Memory first at 64 MiB, then at 1 GiB: the peak must not move with the body's size.
BENCHMARK(BM_DownloadVesk)->Arg(64 << 20)->Arg(kLargest)->Iterations(3)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadCurl)->Arg(kLargest)->Iterations(3)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadVesk)->Arg(64 << 20)->Arg(kLargest)->Iterations(3)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadCurl)->Arg(kLargest)->Iterations(3)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/vesk-transfer-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  setup.dir = tmpl;
  setup.source = setup.dir / "source";
  write_source(setup.source);

  // The server forks before this process starts any thread.
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  setup.server = ::fork();
  if (setup.server == 0) {
    ::close(ready[0]);
    serve(ready[1]);
  }
  ::close(ready[1]);
  if (::read(ready[0], &setup.port, sizeof setup.port) != sizeof setup.port) return 1;
  ::close(ready[0]);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  ::kill(setup.server, SIGTERM);
  ::waitpid(setup.server, nullptr, 0);
  fs::remove_all(setup.dir);
  if (std::getenv("VESK_BENCH_DOWNLOADS")) fs::remove(download_target());

  auto mib = [](double bps) { return bps / (1 << 20); };
  for (std::string what : {"Download", "Upload"}) {
    auto ours = setup.throughput.find(fmt::format("{}Vesk/{}", what, kLargest));
    auto curl = setup.throughput.find(fmt::format("{}Curl/{}", what, kLargest));
    if (ours == setup.throughput.end() || curl == setup.throughput.end()) continue;
    std::printf("%s 1 GiB: vesk %.0f MiB/s, curl %.0f MiB/s, ratio %.2f\n", what.c_str(),
                mib(ours->second), mib(curl->second), ours->second / curl->second);
  }
  return 0;
}
