// The driver program listing one large folder as placeholders, against the same number of
// files spread over 100 folders (the per-item cost a listing should keep at any folder size):
//
//   large_folder_bench [entries]...      (default: 10000 100000; 1000000 takes long)
//   VESK_BENCH_ROUNDS=<n>                rounds of each size (default 2)
//
// For each size and round the fake service (in this process, on loopback) holds a workspace
// whose root holds one folder of that many files ("one"), then, in a fresh service, 100
// folders holding as many files in all ("spread"); the two layouts run in turn, the first of
// them swapped every round. The driver starts on a fresh replica folder and group container,
// so it opens the client and attaches the workspace anew, and lists the workspace without
// fetching any file. Reported for each size and layout (medians over the rounds):
//
//   listed_us    wall time from the driver's start until it reports the workspace listed, per
//                item
//   cpu_us       the driver's CPU time (user and system) until then, per item
//   settled_us   wall time until it has also taken in the change report after the listing and
//                used no CPU for a while, per item
//   hwm          the driver's peak resident memory (VmHWM) when settled, in MiB
//
// and for each size the ratios one / spread of listed_us and cpu_us, with the 1-minute load
// average at the start and the end. The driver is a child process; its CPU time and peak are
// read from /proc/<pid> before it is stopped.

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/driver_run.hpp"
#include "support/fixture.hpp"
#include "vesk/testing/fake_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bench = vesk::bench;

// How long a run may take before it is given up.
constexpr auto kLongest = 4h;
// The driver counts as settled once it used next to no CPU for this long.
constexpr auto kQuiet = 5s;

bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

struct Run {
  double listed_s = 0, cpu_s = 0, settled_s = 0;
  long hwm_settled_kib = 0;
};

// `entries` files in `folders` folders (one: the folder "Big"), listed by a fresh driver.
std::optional<Run> run(int entries, int folders, const fs::path& base) {
  auto fake = vesk::testing::FakeService::start();
  if (!fake) {
    std::cerr << "no fake service: " << fake.error() << '\n';
    return std::nullopt;
  }
  (*fake)->add_session("bench-session");
  auto ws = (*fake)->add_workspace("Team");
  for (int f = 0; f < folders; ++f) {
    auto folder =
        (*fake)->add_folder(ws.root_entry_id, folders == 1 ? "Big" : fmt::format("d{:02}", f));
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = f; i < entries; i += folders) {
      files.emplace_back(fmt::format("file-{:07}.txt", i), fmt::format("file {}\n", i));
    }
    (*fake)->add_files(folder.id, std::move(files));
  }

  const fs::path dir = base / fmt::format("n{}-{}", entries, folders);
  fs::create_directories(dir);
  bench::sign_in(dir / "containers", **fake, "bench-session");

  const fs::path out = dir / "driver.out";
  const auto t0 = Clock::now();
  const pid_t pid = bench::spawn({VESK_PROVIDER_DRIVER, (dir / "replica").string()}, out);
  if (pid < 0) {
    std::cerr << "can't start the driver\n";
    return std::nullopt;
  }
  Run r;
  const std::string listed = fmt::format("Team: listed {} items", entries + folders);
  while (bench::slurp(out).find(listed) == std::string::npos) {
    if (!alive(pid) || Clock::now() - t0 > kLongest) {
      std::cerr << "the driver did not list the folder; its output:\n" << bench::slurp(out);
      bench::stop(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(50ms);
  }
  r.listed_s = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu_s = static_cast<double>(bench::cpu_ticks(pid)) / static_cast<double>(::sysconf(_SC_CLK_TCK));

  // Settled: less than a twentieth of a CPU used over kQuiet (its idle loops use a little).
  const long quiet_ticks = ::sysconf(_SC_CLK_TCK) * kQuiet.count() / 20;
  std::vector<std::pair<Clock::time_point, long>> samples{{Clock::now(), bench::cpu_ticks(pid)}};
  for (;;) {
    if (!alive(pid) || Clock::now() - t0 > kLongest) break;
    std::this_thread::sleep_for(250ms);
    samples.emplace_back(Clock::now(), bench::cpu_ticks(pid));
    auto window = std::find_if(samples.begin(), samples.end(), [&](const auto& s) {
      return samples.back().first - s.first <= kQuiet;
    });
    if (window == samples.begin()) continue;  // not kQuiet of samples yet
    const auto& [since, ticks] = *std::prev(window);
    if (samples.back().second - ticks <= quiet_ticks) {
      r.settled_s = std::chrono::duration<double>(since - t0).count();
      break;
    }
  }
  r.hwm_settled_kib = bench::status_kib("VmHWM", pid).value_or(0);
  bench::stop(pid);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return r;
}

}  // namespace

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000};
  std::sort(sizes.begin(), sizes.end());
  if (sizes.front() < 100) {
    std::cerr << "usage: large_folder_bench [entries, at least 100]...\n";
    return 2;
  }
  const char* rounds_env = std::getenv("VESK_BENCH_ROUNDS");
  const int rounds = std::max(1, rounds_env ? std::atoi(rounds_env) : 2);

  const fs::path base = fs::temp_directory_path() / fmt::format("vesk-large-bench-{}", ::getpid());
  bench::use_notify_dir(base / "notify");

  std::cout << fmt::format("{:>9} {:>7} {:>10} {:>8} {:>11} {:>8} {:>12} {:>10} {:>6} {:>6}\n",
                           "entries", "layout", "listed_us", "cpu_us", "settled_us", "hwm",
                           "listed_ratio", "cpu_ratio", "load0", "load1")
            << std::flush;
  int failed = 0;
  for (int n : sizes) {
    const double load0 = bench::load_average_1m();
    // [0]: one folder, [1]: 100 folders.
    std::array<std::vector<double>, 2> listed, cpu, settled, hwm;
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < 2; ++k) {
        const int side = (k + round) % 2;
        auto r = run(n, side == 0 ? 1 : 100, base);
        if (!r) {
          ++failed;
          continue;
        }
        listed[side].push_back(r->listed_s * 1e6 / n);
        cpu[side].push_back(r->cpu_s * 1e6 / n);
        settled[side].push_back(r->settled_s * 1e6 / n);
        hwm[side].push_back(r->hwm_settled_kib / 1024.0);
      }
    }
    const double load1 = bench::load_average_1m();
    for (int side = 0; side < 2; ++side) {
      std::string ratios = fmt::format("{:>12} {:>10}", "", "");
      if (side == 0) {
        ratios = fmt::format("{:>12.2f} {:>10.2f}",
                             median(listed[0]) / std::max(median(listed[1]), 1e-9),
                             median(cpu[0]) / std::max(median(cpu[1]), 1e-9));
      }
      std::cout << fmt::format("{:>9} {:>7} {:>10.1f} {:>8.1f} {:>11.1f} {:>7.1f}M {} {:>6.2f} {:>6.2f}\n",
                               n, side == 0 ? "one" : "spread", median(listed[side]),
                               median(cpu[side]), median(settled[side]), median(hwm[side]),
                               ratios, load0, load1)
                << std::flush;
    }
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return failed ? 1 : 0;
}
