// vesk-fake-service: the fake service on loopback with a small seeded workspace, signed in for
// the extension: it writes the settings and a session into the group container
// ($VESK_GROUP_CONTAINERS), prints its address and "ready", and serves until SIGINT or SIGTERM.
//
//   vesk-fake-service [--items <n>] [--remote-edit-every <seconds>]
//
// --items seeds n small files (in folders of 100) in place of the sample workspace;
// --remote-edit-every appends a line to "News.txt" at that interval, as another device would.

#include <fmt/chrono.h>
#include <fmt/core.h>
#include <openssl/rand.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "vesk/provider/shared.hpp"
#include "vesk/testing/fake_service.hpp"

namespace {

using vesk::provider::VeskShared;

std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  long items = -1;
  long every = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--items" && i + 1 < args.size()) {
      items = std::stol(args[++i]);
    } else if (args[i] == "--remote-edit-every" && i + 1 < args.size()) {
      every = std::stol(args[++i]);
    } else {
      std::cerr << "usage: vesk-fake-service [--items <n>] [--remote-edit-every <seconds>]\n";
      return 2;
    }
  }

  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  auto started = vesk::testing::FakeService::start();
  if (!started) {
    std::cerr << "can't start the fake service: " << started.error() << '\n';
    return 1;
  }
  auto& fake = **started;
  const std::string token = random_token();
  if (token.empty()) return 1;
  fake.add_session(token);

  auto ws = fake.add_workspace("Team");
  std::optional<vesk::types::Uuid> news;
  if (items >= 0) {
    std::optional<vesk::types::Entry> folder;
    for (long i = 0; i < items; ++i) {
      if (i % 100 == 0) folder = fake.add_folder(ws.root_entry_id, fmt::format("f{:04}", i / 100));
      fake.add_file(folder->id, fmt::format("item-{:05}.txt", i), fmt::format("item {}\n", i));
    }
  } else {
    fake.add_file(ws.root_entry_id, "Welcome.txt",
                  "Files of the Team workspace appear here. Edit them, add some, delete some:\n"
                  "the changes go up to the service, and changes made elsewhere come down.\n");
    auto notes = fake.add_folder(ws.root_entry_id, "Notes");
    fake.add_file(notes.id, "todo.md", "- try an edit\n- add a file\n");
    fake.add_file(notes.id, "ideas.md", "# Ideas\n");
    auto plans = fake.add_folder(ws.root_entry_id, "Plans");
    fake.add_file(plans.id, "2027.txt", "Plans for 2027\n");
    news = fake.add_file(ws.root_entry_id, "News.txt", "News from other devices:\n").id;
  }

  const std::string base = fake.base_url();
  VeskShared::Settings settings{base, base, fake.user_id().to_string(), fake.org_id().to_string(),
                                std::nullopt};
  if (auto saved = VeskShared::saveSettings(settings); !saved) {
    std::cerr << saved.error().description << '\n';
    return 1;
  }
  if (auto saved = VeskShared::saveSession(token); !saved) {
    std::cerr << saved.error().description << '\n';
    return 1;
  }
  std::cout << "fake service at " << base << "\nready" << std::endl;

  std::string text = "News from other devices:\n";
  for (;;) {
    timespec ts{every > 0 ? every : 3600, 0};
    int sig = ::sigtimedwait(&stops, nullptr, &ts);
    if (sig > 0) break;
    if (every > 0 && news) {
      text +=
          fmt::format("{:%H:%M:%S} another device wrote this line\n",
                      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
      fake.write_file(*news, text);
    }
  }
  return 0;
}
