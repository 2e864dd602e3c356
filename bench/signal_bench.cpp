// Latency of a signal from `post` in one process to its handler in another: the benchmark
// starts itself again as the observer ("--observer"), which answers each arrival with the
// monotonic time at which its handler ran, over a pipe. Both processes read the same
// clock, so the figure is one way. Counters p50_us and p99_us summarise every sample.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vesk/provider/shared.hpp"

extern char** environ;

namespace {

using vesk::provider::VeskShared;
constexpr auto kSignal = VeskShared::Signal::syncNow;

std::int64_t monotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

bool writeAll(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The observing process: stamps every arrival; ends when its input closes.
int runObserver() {
  VeskShared::observe(kSignal, [] {
    std::int64_t at = monotonicNanos();
    writeAll(STDOUT_FILENO, &at, sizeof(at));
  });
  char ready = 'r';
  writeAll(STDOUT_FILENO, &ready, 1);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}

void BM_SignalPostToHandlerAcrossProcesses(benchmark::State& state) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string flag = "--observer";
  char* argv[] = {self.data(), flag.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  char ready = 0;
  if (rc != 0 || !readAll(out[0], &ready, 1)) {
    state.SkipWithError("observer did not start");
    return;
  }

  std::vector<double> micros;
  for (auto _ : state) {
    std::int64_t posted = monotonicNanos();
    VeskShared::post(kSignal);
    std::int64_t handled = 0;
    if (!readAll(out[0], &handled, sizeof(handled))) {
      state.SkipWithError("observer ended");
      break;
    }
    double us = static_cast<double>(handled - posted) / 1000.0;
    micros.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  ::close(in[1]);
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);

  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }
}
BENCHMARK(BM_SignalPostToHandlerAcrossProcesses)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5000);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--observer") == 0) return runObserver();
  // A runtime directory of its own, so that no other observer of this user takes part.
  if (!std::getenv("VESK_NOTIFY_DIR")) {
    std::string dir = (std::filesystem::temp_directory_path() / "vesk-signal-bench-XXXXXX");
    if (!::mkdtemp(dir.data())) return 1;
    ::setenv("VESK_NOTIFY_DIR", dir.c_str(), 1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(std::getenv("VESK_NOTIFY_DIR"), ignored);
  return 0;
}
