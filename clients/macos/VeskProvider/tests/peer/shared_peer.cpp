// The other program of the shared-state tests, playing the host application or a second
// extension process:
//
//   vesk-shared-peer observe <name>...   observes the signals, prints "ready", then one line
//                                        "got <name>" per arrival; ends when stdin closes
//   vesk-shared-peer post <name>         posts one signal and ends
//   vesk-shared-peer describe            prints the group, user agent and log subsystem
//
// Its bundle information sits beside it (vesk-shared-peer.info.json).

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string_view>

#include "vesk/provider/shared.hpp"

using vesk::provider::VeskShared;

namespace {

std::mutex outputLock;

void say(std::string_view line) {
  std::lock_guard guard(outputLock);
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string_view command = argv[1];
  if (command == "describe") {
    say(VeskShared::appGroup());
    say(VeskShared::userAgent());
    say(vesk::provider::log().subsystem());
    return 0;
  }
  if (command == "post" && argc == 3) {
    auto signal = VeskShared::signal(argv[2]);
    if (!signal) return 2;
    VeskShared::post(*signal);
    return 0;
  }
  if (command == "observe" && argc >= 3) {
    for (int i = 2; i < argc; ++i) {
      auto signal = VeskShared::signal(argv[i]);
      if (!signal) return 2;
      VeskShared::observe(*signal, [name = std::string(argv[i])] { say("got " + name); });
    }
    say("ready");
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
  }
  return 2;
}
