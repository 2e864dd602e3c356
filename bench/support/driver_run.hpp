// Running the driver program as a child process against a fake service of this process, for
// the benchmarks that time or measure it: the group container signed in to the service, the
// child started with its output in a file, and that file read back.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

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

}  // namespace vesk::bench
