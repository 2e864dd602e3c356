// Running the driver program as a child process against a fake service of this process, for
// the benchmarks that time or measure it: the group container signed in to the service, the
// child started with its output in a file, and that file read back.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vesk/provider/shared.hpp"
#include "vesk/testing/fake_service.hpp"

extern char** environ;

namespace vesk::bench {

// A fresh group container at `containers` holding the settings for `fake` and the session.
inline void sign_in(const std::filesystem::path& containers, const testing::FakeService& fake,
                    const std::string& session) {
  using provider::VeskShared;
  ::setenv("VESK_GROUP_CONTAINERS", containers.c_str(), 1);
  (void)VeskShared::saveSettings({fake.base_url(), fake.base_url(), fake.user_id().to_string(),
                                  fake.org_id().to_string(), std::nullopt});
  (void)VeskShared::saveSession(session);
}

// Makes `dir` (this user's alone) the notification folder of this process and of the
// children it starts.
inline void use_notify_dir(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  ::setenv("VESK_NOTIFY_DIR", dir.c_str(), 1);
}

// Starts `args` (the program first, looked up in PATH) with this environment, its standard
// output and error going to `output`; its process id, or -1.
inline pid_t spawn(std::vector<std::string> args, const std::filesystem::path& output) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The CPU time, user and system, the running process `pid` used so far, in clock ticks
// (from /proc/<pid>/stat); -1 when it cannot be read.
inline long cpu_ticks(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // The fields after the command's name, which ends at the last ')': utime and stime are the
  // 12th and 13th of them.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::atol(field.c_str());
  }
  return ticks;
}

// Stops the child `pid` and waits for it; its peak RSS in MiB.
inline double stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

}  // namespace vesk::bench
