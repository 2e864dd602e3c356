// vesk-provider-driver: runs the file provider extension as the operating system would, over a
// replica folder on disk, one subfolder per workspace.
//
//   vesk-provider-driver <folder> [--hydrate-all] [--workspace <id>]...
//
// It reads the host application's settings and session from the group container
// ($VESK_GROUP_CONTAINERS), waits for both, lists the session's workspaces and mirrors each
// into <folder>/<workspace name>. It prints one line per new status the extension publishes,
// with the replica's own counts, which it also leaves in the container for the host command,
// and starts itself again (the extension holds one client per process) when the session
// changes. Ends on SIGINT or SIGTERM, within a few seconds whatever the service does.

#include <fmt/core.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vesk/core/http.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/driver/local_counts.hpp"
#include "vesk/driver/replica.hpp"
#include "vesk/driver/status_line.hpp"
#include "vesk/ffi/sign_in.hpp"
#include "vesk/provider/extension.hpp"
#include "vesk/provider/shared.hpp"

namespace {

using vesk::provider::VeskShared;
namespace fs = std::filesystem;

std::mutex out_mu;

void say(std::string_view line) {
  std::lock_guard lock(out_mu);
  std::cout << vesk::driver::printable(line) << '\n' << std::flush;
}

// The last status the extension published and what the replica counts of its own (local
// changes waiting, local files it can't read, what it leaves out): a line is printed when
// either changes what it shows. The extension publishes after every change, so a line that
// differs from the last only in its counts (queued, failed, cache) waits until a second has
// passed since the last: a large copy prints a few lines, not one per file. The main loop
// prints the one left waiting.
std::optional<VeskShared::Status> last_status;
vesk::driver::LocalCounts local_counts;
std::string last_line;
std::string last_shape;  // the last line printed, without its counts
std::chrono::steady_clock::time_point last_printed;
constexpr std::chrono::seconds kCountsEvery{1};

void print_status() {
  std::string line;
  {
    std::lock_guard lock(out_mu);
    if (!last_status) return;
    line = vesk::driver::status_line(*last_status, local_counts);
    if (line == last_line) return;
    auto shape = *last_status;
    shape.queued = shape.failed = shape.cacheBytes = 0;
    auto shape_line = vesk::driver::status_line(shape, local_counts);
    const auto now = std::chrono::steady_clock::now();
    if (shape_line == last_shape && now - last_printed < kCountsEvery) return;
    last_line = line;
    last_shape = std::move(shape_line);
    last_printed = now;
  }
  say(line);
}

// The replica's counts change: they are written for the host command's status (in the order
// they change, so under the lock) and shown in the status line. A failure to write them is
// told once until a write succeeds again.
bool counts_unsaved = false;

void set_local_counts(const std::function<void(vesk::driver::LocalCounts&)>& change) {
  std::optional<std::string> failed;
  {
    std::lock_guard lock(out_mu);
    change(local_counts);
    auto saved = vesk::driver::save_local_counts(local_counts);
    if (!saved && !counts_unsaved) failed = saved.error();
    counts_unsaved = !saved;
  }
  if (failed) say(*failed);
  print_status();
}

// Waits for a signal for up to `timeout`; the signal's number, or 0.
int wait_signal(const sigset_t& set, std::chrono::milliseconds timeout) {
  timespec ts{static_cast<time_t>(timeout.count() / 1000),
              static_cast<long>((timeout.count() % 1000) * 1'000'000)};
  int sig = ::sigtimedwait(&set, nullptr, &ts);
  return sig > 0 ? sig : 0;
}

// How long stopping may take after SIGINT or SIGTERM.
constexpr std::chrono::seconds kStopLimit{3};

int usage() {
  std::cerr << "usage: vesk-provider-driver <folder> [--hydrate-all] [--workspace <id>]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // One malloc arena for every thread: the runtime's, the replica's and the extension's
  // threads pass large listings between them, and with an arena each the memory one frees
  // stays with its arena instead of serving the next. Blocks of 256 KiB and more (a page of
  // a listing on its way through) get their own mapping and go back to the system when freed.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<fs::path> folder;
  bool hydrate_all = false;
  std::vector<std::string> only;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--hydrate-all") {
      hydrate_all = true;
    } else if (args[i] == "--workspace" && i + 1 < args.size()) {
      only.push_back(args[++i]);
    } else if (!args[i].starts_with("-") && !folder) {
      folder = args[i];
    } else {
      return usage();
    }
  }
  if (!folder) return usage();

  // Signals are taken by sigtimedwait below, so every thread started later has them blocked.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  auto container = VeskShared::container();
  if (!container) {
    say(container.error().description);
    return 1;
  }

  // The host application's settings and session.
  bool told = false;
  std::optional<VeskShared::Settings> settings;
  std::optional<std::string> session;
  for (;;) {
    settings = VeskShared::loadSettings();
    session = VeskShared::loadSession();
    if (settings && session) break;
    if (!told) {
      say(
          fmt::format("waiting for sign-in (vesk-host sign-in <web address> <API address>); "
                      "container {}",
                      container->string()));
      // What was left undone waits for the sign-in too.
      if (auto status = VeskShared::loadStatus(); status && settings && !session) {
        say(vesk::driver::status_line(vesk::driver::signed_out(*status)));
      }
      told = true;
    }
    if (wait_signal(stops, std::chrono::milliseconds(500))) return 0;
  }

  // The workspaces, one domain each.
  std::vector<vesk::platform::Domain> domains;
  for (int attempt = 0;; ++attempt) {
    auto listed = vesk::core::runtime::Runtime::global().block_on(vesk::ffi::list_workspaces(
        settings->webURL, settings->apiURL, VeskShared::userAgent(), *session));
    if (listed) {
      for (const auto& w : *listed) {
        if (only.empty() || std::find(only.begin(), only.end(), w.id) != only.end()) {
          domains.push_back({{w.id}, w.name});
        }
      }
      break;
    }
    if (attempt == 0) say(fmt::format("can't list the workspaces: {}", listed.error().message));
    if (listed.error().kind == vesk::ffi::FfiError::Kind::NotSignedIn) {
      // Wait for a new session.
      while (VeskShared::loadSession() == session) {
        if (wait_signal(stops, std::chrono::milliseconds(500))) return 0;
      }
      ::execv("/proc/self/exe", argv);
      return 1;
    }
    if (wait_signal(stops, std::chrono::seconds(2))) return 0;
  }
  if (domains.empty()) {
    say("the session can read no workspace");
    return 1;
  }

  // One line per new status.
  VeskShared::observe(VeskShared::Signal::statusChanged, [] {
    auto status = VeskShared::loadStatus();
    if (!status) return;
    {
      std::lock_guard lock(out_mu);
      last_status = std::move(status);
    }
    print_status();
  });

  vesk::driver::ReplicaOptions options;
  options.folder = *folder;
  options.hydrate_all = hydrate_all;
  options.say = say;
  options.unreadable = [](std::size_t n) {
    set_local_counts([n](vesk::driver::LocalCounts& c) { c.unreadable = n; });
  };
  // A count the replica tells with the reason of one of what it counts.
  using vesk::driver::LocalCounts;
  const auto counted = [](std::size_t LocalCounts::*count, std::string LocalCounts::*reason) {
    return [count, reason](std::size_t n, std::string_view why) {
      set_local_counts([&](LocalCounts& c) {
        c.*count = n;
        c.*reason = why;
      });
    };
  };
  options.waiting = counted(&LocalCounts::pending, &LocalCounts::pending_reason);
  options.not_synced = counted(&LocalCounts::not_synced, &LocalCounts::not_synced_reason);
  options.make_extension = [](const vesk::platform::Domain& domain) {
    return std::make_shared<vesk::provider::FileProviderExtension>(domain);
  };
  vesk::driver::Replica replica(std::move(options));
  // What a former run counted is counted again as the replica looks at the folder.
  set_local_counts([](vesk::driver::LocalCounts& c) { c = {}; });
  if (auto started = replica.start(domains); !started) {
    say(started.error());
    return 1;
  }
  for (const auto& d : domains) {
    say(fmt::format("mirroring {} into {}", d.displayName,
                    replica.domain_folder(d.identifier).string()));
  }

  // Until stopped; a new session needs a new process, as the extension keeps its client.
  for (;;) {
    if (wait_signal(stops, std::chrono::milliseconds(500))) break;
    print_status();
    if (VeskShared::loadSession() != session) {
      say("the session changed: starting the extension again");
      replica.stop();
      std::fflush(nullptr);
      ::execv("/proc/self/exe", argv);
      say(fmt::format("can't start again: {}", std::strerror(errno)));
      return 1;
    }
  }
  // No answer of the service may hold the way out: every request in flight fails now, and
  // when stopping the replica still takes longer than kStopLimit the process leaves anyway.
  // What was in flight resumes from the journal at the next start.
  vesk::core::http::stop_transport();
  std::thread([] {
    std::this_thread::sleep_for(kStopLimit);
    say("stopping takes too long: leaving what is in flight for the next start");
    std::fflush(nullptr);
    std::quick_exit(0);
  }).detach();
  replica.stop();
  std::fflush(nullptr);
  // The core's threads run until the process ends; nothing of theirs needs tearing down, but
  // the handlers for a quick exit remove what other processes would see (the notification
  // socket).
  std::quick_exit(0);
}
