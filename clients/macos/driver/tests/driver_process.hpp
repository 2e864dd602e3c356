#pragma once

// The driver's programs run as child processes by the tests, and the folders they share.

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace vesk::driver::testing {

// A program as a child process with this process's environment (with `env`, "NAME=value"
// each, in place of what it names), its output to a file; stopped with SIGTERM.
class Child {
 public:
  Child(std::vector<std::string> args, const std::filesystem::path& output,
        const std::vector<std::string>& env = {}) {
    std::vector<std::string> all(env);
    for (char** e = environ; *e; ++e) {
      const std::string_view var(*e);
      bool replaced = false;
      for (const auto& own : env)
        replaced = replaced || var.substr(0, var.find('=') + 1) == own.substr(0, own.find('=') + 1);
      if (!replaced) all.emplace_back(var);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : all) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Stops the program with `signal` (none: waits for it to end) and gives its wait status.
  int stop(bool terminate = true) { return end(terminate ? SIGTERM : 0); }
  int end(int signal) {
    if (pid_ <= 0) return -1;
    if (signal) ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  // Sends `signal` and waits up to `limit` for the program to end; its wait status, or none
  // (it then goes on running until stopped).
  std::optional<int> end_within(int signal, std::chrono::seconds limit) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, signal);
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// A fresh folder for the test, and the group container and notifications the test shares
// with the programs it runs (the test plays the host application's side).
inline std::filesystem::path fresh_base(std::string_view name) {
  namespace fs = std::filesystem;
  const fs::path base = fs::temp_directory_path() / fmt::format("vesk-{}-{}", name, ::getpid());
  fs::remove_all(base);
  fs::create_directories(base / "notify");
  fs::permissions(base / "notify", fs::perms::owner_all);
  ::setenv("VESK_GROUP_CONTAINERS", (base / "containers").c_str(), 1);
  ::setenv("VESK_NOTIFY_DIR", (base / "notify").c_str(), 1);
  return base;
}

}  // namespace vesk::driver::testing
