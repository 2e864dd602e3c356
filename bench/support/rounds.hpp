// A subject measured against its peers in the same run, round by round in turn (subject, peer,
// subject, peer, ...; each round starts one side later than the one before, so that no side
// always follows the same other), so that a change of load on the machine meets every side
// alike. For each side: the median wall time, the median CPU time (on the clock chosen, plus
// the child processes the side ran through `run_child`), the highest peak resident size of
// this process while the side ran and the most it rose over the size the side started from
// (and the peak of its child processes), then the ratios subject / peer
// (above 1: the subject is slower) beside the load averages before and after. Before each
// side's run, untimed, the allocator is made to merge the small blocks freed so far (which it
// does on the first large request), so that no side pays for tidying up after the one
// before; the memory stays with the process, as it would in a long-running one.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"

extern char** environ;

namespace vesk::bench {

// The current time of `clock` in seconds.
inline double clock_seconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What the child processes run through `run_child` have spent since the last reset: their CPU
// time (user and system) and the largest of their peak resident sizes.
struct ChildCost {
  double cpu = 0;
  double peak_rss_mib = 0;
};
inline ChildCost& child_cost() {
  static ChildCost cost;
  return cost;
}

// Runs `argv` (the program looked up on PATH) as a child process, waits for it and adds what it
// spent to child_cost(); aborts unless it exits with 0.
inline void run_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) std::abort();
  int status = 0;
  rusage u{};
  while (::wait4(pid, &status, 0, &u) < 0) {
    if (errno != EINTR) std::abort();
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), status);
    std::abort();
  }
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  child_cost().cpu += secs(u.ru_utime) + secs(u.ru_stime);
  child_cost().peak_rss_mib =
      std::max(child_cost().peak_rss_mib, static_cast<double>(u.ru_maxrss) / 1024.0);
}

// One side of a comparison: `run` is timed, `prepare` (before it) and `after` are not.
struct Side {
  std::string name;
  std::function<void()> run;
  std::function<void()> prepare = [] {};
  std::function<void()> after = [] {};
};

// What one side measured, one entry a round.
struct SideFigures {
  std::string name;
  std::vector<double> wall, cpu;
  double peak_rss_mib = 0;        // this process, the highest of the rounds
  double rss_rise_mib = 0;        // the most that peak stood above the size a run started at
  double child_peak_rss_mib = 0;  // its child processes, the highest of the rounds
  double median_wall() const { return percentile(wall, 0.5); }
  double median_cpu() const { return percentile(cpu, 0.5); }
};

struct Comparison {
  std::string title;
  int rounds = 5;
  std::uint64_t bytes = 0;  // when not 0, the bytes per CPU second are printed too
  clockid_t cpu_clock = CLOCK_PROCESS_CPUTIME_ID;
  // With `bytes`, the bytes per second of wall time as well: for transfers, whose wall time
  // is what a user waits, not for work that load on the machine would slow down.
  bool wall_throughput = false;
};

// Runs `sides` (the subject first, then its peers) `c.rounds` times each in turn and prints
// their figures and the ratios of the subject to each peer; returns the figures.
inline std::vector<SideFigures> compare_sides(const Comparison& c, const std::vector<Side>& sides) {
  std::vector<SideFigures> figures(sides.size());
  for (std::size_t s = 0; s < sides.size(); ++s) figures[s].name = sides[s].name;
  const std::string load_before = load_averages();
  for (int r = 0; r < c.rounds; ++r) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t s = (static_cast<std::size_t>(r) + k) % sides.size();
      sides[s].prepare();
      ::free(::malloc(std::size_t{1} << 16));
      child_cost() = {};
      restart_peak_rss();
      const double rss0 = static_cast<double>(status_kib("VmRSS").value_or(0)) / 1024.0;
      const double w0 = clock_seconds(CLOCK_MONOTONIC);
      const double c0 = clock_seconds(c.cpu_clock);
      sides[s].run();
      const double cpu = clock_seconds(c.cpu_clock) - c0;
      figures[s].wall.push_back(clock_seconds(CLOCK_MONOTONIC) - w0);
      figures[s].cpu.push_back(cpu + child_cost().cpu);
      const double peak = recent_peak_rss_mib();
      figures[s].peak_rss_mib = std::max(figures[s].peak_rss_mib, peak);
      figures[s].rss_rise_mib = std::max(figures[s].rss_rise_mib, peak - rss0);
      figures[s].child_peak_rss_mib =
          std::max(figures[s].child_peak_rss_mib, child_cost().peak_rss_mib);
      sides[s].after();
    }
  }
  std::size_t width = 0;
  for (const auto& f : figures) width = std::max(width, f.name.size());
  std::printf("%s\n  %d rounds a side, in turn; load %s before, %s after (%u cores)\n",
              c.title.c_str(), c.rounds, load_before.c_str(), load_averages().c_str(),
              std::thread::hardware_concurrency());
  for (const auto& f : figures) {
    const double w = f.median_wall(), cpu = f.median_cpu();
    std::printf("  %-*s  wall %8.4f s  cpu %8.4f s  peak RSS %7.1f MiB (+%.1f)",
                static_cast<int>(width), f.name.c_str(), w, cpu, f.peak_rss_mib, f.rss_rise_mib);
    if (f.child_peak_rss_mib > 0) std::printf(" (children %.1f MiB)", f.child_peak_rss_mib);
    if (c.bytes) {
      const auto mb = static_cast<double>(c.bytes) / 1e6;
      if (c.wall_throughput) std::printf("  %.0f MB/s", mb / w);
      std::printf("  %.0f MB per CPU second", mb / cpu);
    }
    std::printf("\n");
  }
  const auto& subject = figures.front();
  for (std::size_t s = 1; s < figures.size(); ++s) {
    const auto& peer = figures[s];
    std::vector<double> per_round;
    for (int r = 0; r < c.rounds; ++r) per_round.push_back(subject.wall[r] / peer.wall[r]);
    std::printf(
        "  ratio %s / %s: wall %.2f (rounds %.2f-%.2f), cpu %.2f (above 1: %s is slower)\n",
        subject.name.c_str(), peer.name.c_str(), subject.median_wall() / peer.median_wall(),
        percentile(per_round, 0.0), percentile(per_round, 1.0),
        subject.median_cpu() / peer.median_cpu(), subject.name.c_str());
  }
  std::fflush(stdout);
  return figures;
}

}  // namespace vesk::bench
