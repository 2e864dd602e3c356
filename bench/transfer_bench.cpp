// Presigned object-storage transfers over loopback: a 1 GiB body (and a 64 MiB one, to show
// that memory does not grow with the body) downloaded and uploaded from a file by
// `ApiClient::storage`, beside the curl command-line tool moving the same bytes to and from
// the same server, the two in turn round by round (support/rounds.hpp).
//
// The server runs in a child process (so that its buffers do not count towards this
// process's peak memory) and sends with sendfile and drops what it receives, so that it is
// not the bottleneck. Downloads go to /dev/null, or to a file in the folder named by
// VESK_BENCH_DOWNLOADS (use a tmpfs folder: a disk would time its writeback). The source
// lives in a temporary directory under /dev/shm that is removed at exit. Printed for each
// size and direction: each side's median wall and CPU time (curl's is its process's), peak
// resident size, and the time ratios ours / curl (above 1: ours is slower).
//
//   VESK_BENCH_DOWNLOADS=/dev/shm ./build/release/bench/transfer_bench   (VESK_BENCH_ROUNDS=5)

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/rounds.hpp"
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

// Where downloads go: /dev/null, or a file in VESK_BENCH_DOWNLOADS (a tmpfs folder, say).
fs::path download_target() {
  const char* dir = std::getenv("VESK_BENCH_DOWNLOADS");
  return dir ? fs::path(dir) / "vesk-bench-download" : fs::path("/dev/null");
}

std::string url(const std::string& path) {
  return fmt::format("http://127.0.0.1:{}{}", setup.port, path);
}

void download_ours(std::uint64_t size) {
  const auto dst = download_target();
  int fd = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto r = Runtime::global().block_on(client().storage(
      presigned("GET", fmt::format("/object?size={}", size)), std::nullopt,
      http::Sink::file(fd, 0)));
  ::close(fd);
  if (!r || r->body_bytes != size) std::abort();
}

void download_curl(std::uint64_t size) {
  vesk::bench::run_child({"curl", "-sS", "--fail", "-o", download_target().string(),
                          url(fmt::format("/object?size={}", size))});
}

// The first `size` bytes of the source, as a file of their own.
fs::path source_of(std::uint64_t size) {
  if (size == kLargest) return setup.source;
  auto part = setup.dir / fmt::format("source-{}", size);
  if (!fs::exists(part)) {
    fs::copy_file(setup.source, part);
    fs::resize_file(part, size);
  }
  return part;
}

void upload_ours(std::uint64_t size) {
  auto r = Runtime::global().block_on(
      client().storage(presigned("PUT", "/upload"), http::Body::file(setup.source, 0, size)));
  if (!r) std::abort();
}

void upload_curl(const fs::path& from) {
  vesk::bench::run_child(
      {"curl", "-sS", "--fail", "-o", "/dev/null", "-H", "Expect:", "-T", from.string(),
       url("/upload")});
}

}  // namespace

int main() {
  const char* rounds_env = std::getenv("VESK_BENCH_ROUNDS");
  const int rounds = rounds_env ? std::atoi(rounds_env) : 5;
  char tmpl[] = "/dev/shm/vesk-transfer-bench-XXXXXX";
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

  // Memory first at 64 MiB, then at 1 GiB: the peak must not move with the body's size.
  for (std::uint64_t size : {std::uint64_t{64} << 20, kLargest}) {
    vesk::bench::compare_sides(
        {fmt::format("download of {} MiB to {}", size >> 20, download_target().string()), rounds,
         size, CLOCK_PROCESS_CPUTIME_ID, true},
        {{"ours", [&] { download_ours(size); }}, {"curl", [&] { download_curl(size); }}});
    const auto from = source_of(size);
    vesk::bench::compare_sides(
        {fmt::format("upload of {} MiB from a file", size >> 20), rounds, size,
         CLOCK_PROCESS_CPUTIME_ID, true},
        {{"ours", [&] { upload_ours(size); }}, {"curl", [&] { upload_curl(from); }}});
  }

  ::kill(setup.server, SIGTERM);
  ::waitpid(setup.server, nullptr, 0);
  fs::remove_all(setup.dir);
  if (std::getenv("VESK_BENCH_DOWNLOADS")) fs::remove(download_target());
  return 0;
}
