// The driver program listing one large folder as placeholders, for its memory and time:
//
//   large_folder_bench [entries]...      (default: 1000 100000; 1000000 takes long)
//
// For each size the fake service (in this process, on loopback) holds a workspace whose root
// holds one folder of that many files. The driver starts on a fresh replica folder and group
// container, so it opens the client and attaches the workspace anew, and lists the workspace
// without fetching any file. Reported for each size:
//
//   listed_s     from the driver's start until it reports the workspace listed
//   settled_s    until it has also taken in the change report after the listing and used no
//                CPU for a while
//   hwm_listed   the driver's peak resident memory (VmHWM) when listed, in MiB
//   hwm_settled  the same when settled
//   B/entry      the settled peak above the smallest size's, per entry more
//
// The driver is a child process; its peak is read from /proc/<pid>/status before it is
// stopped.

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
  int entries = 0;
  double listed_s = 0, settled_s = 0;
  long hwm_listed_kib = 0, hwm_settled_kib = 0;
};

std::optional<Run> run(int entries, const fs::path& base) {
  auto fake = vesk::testing::FakeService::start();
  if (!fake) {
    std::cerr << "no fake service: " << fake.error() << '\n';
    return std::nullopt;
  }
  (*fake)->add_session("bench-session");
  auto ws = (*fake)->add_workspace("Team");
  auto folder = (*fake)->add_folder(ws.root_entry_id, "Big");
  std::vector<std::pair<std::string, std::string>> files;
  files.reserve(entries);
  for (int i = 0; i < entries; ++i) {
    files.emplace_back(fmt::format("file-{:07}.txt", i), fmt::format("file {}\n", i));
  }
  (*fake)->add_files(folder.id, std::move(files));

  const fs::path dir = base / fmt::format("n{}", entries);
  fs::create_directories(dir);
  bench::sign_in(dir / "containers", **fake, "bench-session");

  const fs::path out = dir / "driver.out";
  const auto t0 = Clock::now();
  const pid_t pid = bench::spawn({VESK_PROVIDER_DRIVER, (dir / "replica").string()}, out);
  if (pid < 0) {
    std::cerr << "can't start the driver\n";
    return std::nullopt;
  }
  Run r{entries};
  const std::string listed = fmt::format("Team: listed {} items", entries + 1);
  while (bench::slurp(out).find(listed) == std::string::npos) {
    if (!alive(pid) || Clock::now() - t0 > kLongest) {
      std::cerr << "the driver did not list the folder; its output:\n" << bench::slurp(out);
      bench::stop(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(50ms);
  }
  r.listed_s = std::chrono::duration<double>(Clock::now() - t0).count();
  r.hwm_listed_kib = bench::status_kib("VmHWM", pid).value_or(0);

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

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 100000};
  std::sort(sizes.begin(), sizes.end());
  if (sizes.front() <= 0) {
    std::cerr << "usage: large_folder_bench [entries]...\n";
    return 2;
  }

  const fs::path base = fs::temp_directory_path() / fmt::format("vesk-large-bench-{}", ::getpid());
  bench::use_notify_dir(base / "notify");

  std::optional<Run> smallest;
  std::cout << fmt::format("{:>9} {:>9} {:>10} {:>11} {:>12} {:>9}\n", "entries", "listed_s",
                           "settled_s", "hwm_listed", "hwm_settled", "B/entry")
            << std::flush;
  int failed = 0;
  for (int n : sizes) {
    auto r = run(n, base);
    if (!r) {
      ++failed;
      continue;
    }
    if (!smallest) smallest = r;
    std::string per_entry = "-";
    if (r->entries > smallest->entries) {
      per_entry = fmt::format("{:.0f}", (r->hwm_settled_kib - smallest->hwm_settled_kib) * 1024.0 /
                                            (r->entries - smallest->entries));
    }
    std::cout << fmt::format("{:>9} {:>9.1f} {:>10.1f} {:>10.1f}M {:>11.1f}M {:>9}\n", r->entries,
                             r->listed_s, r->settled_s, r->hwm_listed_kib / 1024.0,
                             r->hwm_settled_kib / 1024.0, per_entry)
              << std::flush;
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return failed ? 1 : 0;
}
