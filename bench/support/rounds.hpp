// A subject measured against its peer in the same run, round by round in turn (peer, subject,
// peer, subject, ...), so that a change of load on the machine meets both alike.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace vesk::bench {

// The current time of `clock` in seconds.
inline double clock_seconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs `peer` and `subject` in turn, `rounds` times each, each after `prepare` (not timed),
// and prints the medians of their wall time and of their CPU time on `cpu_clock`, the ratio
// (subject / peer) and, with `bytes`, the throughput, beside the load averages before and
// after.
inline void compare_rounds(const std::string& name, int rounds, std::uint64_t bytes,
                           clockid_t cpu_clock, const std::function<void()>& prepare,
                           const std::function<void()>& peer,
                           const std::function<void()>& subject) {
  std::vector<double> peer_wall, peer_cpu, wall, cpu;
  const std::string load_before = load_averages();
  auto run = [&](const std::function<void()>& f, std::vector<double>& w, std::vector<double>& c) {
    prepare();
    const double w0 = clock_seconds(CLOCK_MONOTONIC);
    const double c0 = clock_seconds(cpu_clock);
    f();
    c.push_back(clock_seconds(cpu_clock) - c0);
    w.push_back(clock_seconds(CLOCK_MONOTONIC) - w0);
  };
  for (int r = 0; r < rounds; ++r) {
    run(peer, peer_wall, peer_cpu);
    run(subject, wall, cpu);
  }
  const double mw = percentile(wall, 0.5), mc = percentile(cpu, 0.5);
  const double pw = percentile(peer_wall, 0.5), pc = percentile(peer_cpu, 0.5);
  std::printf("%s: %d rounds each, load before %s, after %s\n", name.c_str(), rounds,
              load_before.c_str(), load_averages().c_str());
  std::printf("  subject: wall %.4f s, cpu %.4f s", mw, mc);
  if (bytes) std::printf(", %.0f MB/s", static_cast<double>(bytes) / mw / 1e6);
  std::printf("\n  peer:    wall %.4f s, cpu %.4f s", pw, pc);
  if (bytes) std::printf(", %.0f MB/s", static_cast<double>(bytes) / pw / 1e6);
  std::printf("\n  ratio subject/peer: wall %.2f, cpu %.2f; peak RSS of the process %.1f MiB\n",
              mw / pw, mc / pc, peak_rss_mib());
  std::fflush(stdout);
}

}  // namespace vesk::bench
