// vesk-host: the host application's side, as commands. Uses the same group container as the
// extension ($VESK_GROUP_CONTAINERS) and the same notifications ($VESK_NOTIFY_DIR).
//
//   vesk-host sign-in <web address> <API address>   device sign-in; writes settings and session
//   vesk-host is-signed-in <web address> <API address>  succeeds when signed in to that service
//   vesk-host pause | resume                        writes "paused" and tells the extension
//   vesk-host sync-now | check-plan                 tells the extension
//   vesk-host acknowledge <journal id>...           dismisses conflicts and failed changes
//                                                   ("--all": every one listed)
//   vesk-host status                                the extension's last status with the
//                                                   replica's counts, its conflicts, and the
//                                                   failed changes with their reasons
//   vesk-host sign-out                              ends the session and removes it

#include <fmt/core.h>
#include <unistd.h>

#include <expected>
#include <iostream>
#include <string>
#include <vector>

#include "vesk/core/runtime.hpp"
#include "vesk/driver/failed_changes.hpp"
#include "vesk/driver/local_counts.hpp"
#include "vesk/driver/status_line.hpp"
#include "vesk/ffi/sign_in.hpp"
#include "vesk/provider/shared.hpp"

namespace {

using vesk::core::runtime::Runtime;
using vesk::provider::VeskShared;

int usage() {
  std::cerr << "usage: vesk-host sign-in | is-signed-in <web address> <API address>\n"
               "       vesk-host pause | resume | sync-now | check-plan | status | sign-out\n"
               "       vesk-host acknowledge --all | <journal id>...\n";
  return 2;
}

int fail(std::string_view what) {
  std::cerr << vesk::driver::printable(what) << '\n';
  return 1;
}

// One line of output; what the service sent may hold anything.
void print(std::string_view line) { std::cout << vesk::driver::printable(line) << '\n'; }

int sign_in(const std::string& web, const std::string& api) {
  auto started = Runtime::global().block_on(vesk::ffi::start_sign_in(web, VeskShared::userAgent()));
  if (!started) return fail(fmt::format("can't start sign-in: {}", started.error().message));
  auto sign_in = *started;
  print(fmt::format("Open {} and check that it shows the code {}", sign_in->url(),
                    sign_in->code()));
  std::cout << std::flush;
  auto session = Runtime::global().block_on(sign_in->wait());
  if (!session) return fail(fmt::format("sign-in failed: {}", session.error().message));
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  auto account = Runtime::global().block_on(
      vesk::ffi::register_device(web, api, VeskShared::userAgent(), *session, host, std::nullopt));
  if (!account) return fail(fmt::format("can't register this device: {}", account.error().message));
  VeskShared::Settings settings{web, api, account->user_id, account->org_id, std::nullopt};
  if (auto old = VeskShared::loadSettings(); old && old->webURL == web && old->apiURL == api) {
    settings.paused = old->paused;
  }
  if (auto saved = VeskShared::saveSettings(settings); !saved)
    return fail(saved.error().description);
  if (auto saved = VeskShared::saveSession(*session); !saved)
    return fail(saved.error().description);
  print("signed in");
  return 0;
}

int set_paused(bool paused) {
  auto settings = VeskShared::loadSettings();
  if (!settings) return fail("not signed in");
  settings->paused = paused;
  if (auto saved = VeskShared::saveSettings(*settings); !saved)
    return fail(saved.error().description);
  VeskShared::post(paused ? VeskShared::Signal::pause : VeskShared::Signal::resume);
  return 0;
}

// The changes of the signed-in account that failed for good, from the core's own records:
// the status the extension publishes only counts them.
std::expected<std::vector<vesk::driver::FailedChange>, std::string> failed_changes() {
  auto settings = VeskShared::loadSettings();
  if (!settings) return {};
  auto dir = VeskShared::stateDir(*settings);
  if (!dir) return std::unexpected(dir.error().description);
  return vesk::driver::failed_changes(*dir);
}

int acknowledge(std::vector<std::string> ids) {
  if (ids.size() == 1 && ids[0] == "--all") {
    ids.clear();
    auto status = VeskShared::loadStatus();
    if (status) {
      for (const auto& c : status->conflicts) ids.push_back(c.journalId);
    }
    auto failed = failed_changes();
    if (!failed) return fail(fmt::format("can't list the failed changes: {}", failed.error()));
    for (const auto& f : *failed) ids.push_back(f.journal_id);
    if (ids.empty()) return fail("no conflicts or failed changes to dismiss");
  }
  if (auto saved = VeskShared::requestAcknowledge(ids); !saved)
    return fail(saved.error().description);
  VeskShared::post(VeskShared::Signal::acknowledgeConflicts);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string& command = args[0];
  if (command == "sign-in" && args.size() == 3) return sign_in(args[1], args[2]);
  if (command == "is-signed-in" && args.size() == 3) {
    auto settings = VeskShared::loadSettings();
    const bool same = settings && settings->webURL == args[1] && settings->apiURL == args[2];
    return same && VeskShared::loadSession() ? 0 : 1;
  }
  if (command == "pause" && args.size() == 1) return set_paused(true);
  if (command == "resume" && args.size() == 1) return set_paused(false);
  if (command == "sync-now" && args.size() == 1) {
    VeskShared::post(VeskShared::Signal::syncNow);
    return 0;
  }
  if (command == "check-plan" && args.size() == 1) {
    VeskShared::post(VeskShared::Signal::checkPlan);
    return 0;
  }
  if (command == "acknowledge" && args.size() >= 2) {
    return acknowledge(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (command == "status" && args.size() == 1) {
    auto status = VeskShared::loadStatus();
    if (!status) return fail("no status yet");
    // Without a session the extension does nothing, whatever it published last.
    if (!VeskShared::loadSession()) status = vesk::driver::signed_out(std::move(*status));
    print(vesk::driver::status_line(
        *status, vesk::driver::load_local_counts().value_or(vesk::driver::LocalCounts{})));
    for (const auto& c : status->conflicts) {
      print(fmt::format("conflict {}: {}", c.journalId, c.name.value_or("?")));
    }
    auto failed = failed_changes();
    if (!failed) return fail(fmt::format("can't list the failed changes: {}", failed.error()));
    for (const auto& f : *failed) print(vesk::driver::failed_line(f));
    return 0;
  }
  if (command == "sign-out" && args.size() == 1) {
    auto settings = VeskShared::loadSettings();
    auto session = VeskShared::loadSession();
    if (settings && session) {
      Runtime::global().block_on(
          vesk::ffi::sign_out(settings->webURL, VeskShared::userAgent(), *session));
    }
    VeskShared::deleteSession();
    return 0;
  }
  return usage();
}
