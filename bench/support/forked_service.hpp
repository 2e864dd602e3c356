// A fake service in a child process forked before any thread starts, so that neither its CPU
// time nor its memory counts for the process being measured. The two talk in lines: the
// child writes what it made as JSON, the parent sends it requests.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "vesk/types/json.hpp"

namespace vesk::bench {

inline void send_line(int fd, const std::string& s) {
  std::string line = s + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
}

inline std::string read_line(int fd) {
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') s += c;
  return s;
}

template <class T>
T parse(const std::string& s) {
  auto v = types::json::read<T>(s);
  if (!v) std::abort();
  return std::move(*v);
}

// The forked child and the parent's ends of its two pipes.
struct ServiceChild {
  pid_t pid = -1;
  int from = -1;  // lines the child writes
  int to = -1;    // lines for the child

  // Sends the last line and waits for the child to leave.
  void end() {
    send_line(to, "end");
    ::waitpid(pid, nullptr, 0);
  }
};

// Forks a child that runs `serve(out, in)`, which never returns; nullopt when a pipe or the
// fork fails.
template <class Serve>
std::optional<ServiceChild> fork_service(Serve serve) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(down[0]);
    ::close(up[1]);
    serve(down[1], up[0]);
  }
  ::close(down[1]);
  ::close(up[0]);
  return ServiceChild{child, down[0], up[1]};
}

}  // namespace vesk::bench
