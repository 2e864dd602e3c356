#pragma once

// Running one test of this test program again in a child process, for tests that kill a
// process in the middle of its work and look at what it left behind.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace vesk::core::testing {

// Starts this program again with only `test` selected, `env` ("NAME=value") added to this
// process's environment and its standard output dropped; `close_in_child` (the parent's end of
// a pipe) is closed in the child. Everything the child needs is built before the fork: after
// it, only exec. The child's pid, or -1.
inline pid_t spawn_test_child(const std::string& test, std::vector<std::string> env,
                              int close_in_child) {
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (quiet < 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(close_in_child);
    ::dup2(quiet, STDOUT_FILENO);
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(7);
  }
  ::close(quiet);
  return pid;
}

}  // namespace vesk::core::testing
