// The driver program running the real extension over a replica folder against the fake
// service: the workspace appears in the folder, local edits land on the service and remote
// edits reach the folder.

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_process.hpp"
#include "test_files.hpp"
#include "vesk/provider/shared.hpp"
#include "vesk/testing/fake_service.hpp"

namespace vesk::driver {
namespace {

using namespace std::chrono_literals;
using provider::VeskShared;
namespace fs = std::filesystem;

using testing::Child;
using testing::fresh_base;
using testing::slurp;
using testing::spit;

template <class F>
bool eventually(F f, std::chrono::seconds limit = 120s) {
  return testing::eventually(f, limit, 50ms);
}

TEST(EndToEnd, TheDriverMirrorsAWorkspaceOfTheService) {
  const fs::path base = fresh_base("driver-e2e");

  auto fake = std::move(*vesk::testing::FakeService::start());
  fake->add_session("e2e-session");
  auto ws = fake->add_workspace("Team");
  auto a = fake->add_file(ws.root_entry_id, "a.txt", "alpha");
  auto docs = fake->add_folder(ws.root_entry_id, "Docs");
  auto b = fake->add_file(docs.id, "b.txt", "beta");
  ASSERT_TRUE(
      VeskShared::saveSettings({fake->base_url(), fake->base_url(), fake->user_id().to_string(),
                                fake->org_id().to_string(), std::nullopt})
          .has_value());
  ASSERT_TRUE(VeskShared::saveSession("e2e-session").has_value());

  const fs::path output = base / "driver.out";
  Child driver({VESK_PROVIDER_DRIVER, (base / "replica").string(), "--hydrate-all"}, output);
  ASSERT_TRUE(driver.running());
  const fs::path team = base / "replica" / "Team";

  // The workspace appears.
  ASSERT_TRUE(eventually([&] {
    return slurp(team / "a.txt") == "alpha" && slurp(team / "Docs" / "b.txt") == "beta";
  })) << slurp(output);

  // Local edits land on the service.
  spit(team / "a.txt", "alpha, edited here");
  spit(team / "Docs" / "c.txt", "gamma");
  ASSERT_TRUE(eventually([&] {
    auto c = fake->child(docs.id, "c.txt");
    return fake->content(a.id) == "alpha, edited here" && c && fake->content(c->id) == "gamma";
  })) << slurp(output);

  // Remote edits reach the folder.
  fake->write_file(b.id, "beta, edited elsewhere");
  fake->add_file(ws.root_entry_id, "d.txt", "delta");
  ASSERT_TRUE(eventually([&] {
    return slurp(team / "Docs" / "b.txt") == "beta, edited elsewhere" &&
           slurp(team / "d.txt") == "delta";
  })) << slurp(output);
  fake->delete_entry(a.id);
  ASSERT_TRUE(eventually([&] { return !fs::exists(team / "a.txt"); })) << slurp(output);

  // A local delete and a local rename too.
  fs::remove(team / "d.txt");
  fs::rename(team / "Docs" / "b.txt", team / "b-renamed.txt");
  ASSERT_TRUE(eventually([&] {
    auto moved = fake->entry(b.id);
    return !fake->child(ws.root_entry_id, "d.txt") && moved && moved->name == "b-renamed.txt";
  })) << slurp(output);

  // The status reached the driver's output.
  ASSERT_TRUE(eventually([&] { return slurp(output).find("status: ok") != std::string::npos; }))
      << slurp(output);

  // A new session starts the extension again, which goes on from where it was.
  fake->add_session("e2e-session-2");
  ASSERT_TRUE(VeskShared::saveSession("e2e-session-2").has_value());
  ASSERT_TRUE(eventually([&] {
    return slurp(output).find("starting the extension again") != std::string::npos;
  })) << slurp(output);
  fake->write_file(b.id, "beta, after the restart");
  spit(team / "Docs" / "c.txt", "gamma, after the restart");
  ASSERT_TRUE(eventually([&] {
    auto c = fake->child(docs.id, "c.txt");
    return slurp(team / "b-renamed.txt") == "beta, after the restart" && c &&
           fake->content(c->id) == "gamma, after the restart";
  })) << slurp(output);

  const int status = driver.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fs::remove_all(base);
}

// The host application's command signs in with a device code, shown with its address, and
// writes the settings and the session; pause writes the setting.
TEST(EndToEnd, TheHostCommandSignsInAndPauses) {
  const fs::path base = fresh_base("host-e2e");
  auto fake = std::move(*vesk::testing::FakeService::start());
  const fs::path output = base / "host.out";
  Child host({VESK_HOST, "sign-in", fake->base_url(), fake->base_url()}, output);
  ASSERT_TRUE(host.running());
  // Approved in the browser once the code is shown.
  ASSERT_TRUE(eventually([&] { return slurp(output).find("the code") != std::string::npos; }))
      << slurp(output);
  fake->approve_device_sign_ins();
  const int status = host.stop(/*terminate=*/false);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(output);
  const std::string shown = slurp(output);
  EXPECT_NE(shown.find("Open " + fake->base_url() + "/device"), std::string::npos) << shown;
  EXPECT_NE(shown.find("shows the code "), std::string::npos) << shown;

  auto settings = VeskShared::loadSettings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->webURL, fake->base_url());
  EXPECT_EQ(settings->userId, fake->user_id().to_string());
  EXPECT_EQ(settings->orgId, fake->org_id().to_string());
  auto session = VeskShared::loadSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(fake->signed_in_sessions(), std::vector<std::string>{*session});
  // The token is not shown.
  EXPECT_EQ(shown.find(*session), std::string::npos);

  Child pause({VESK_HOST, "pause"}, base / "pause.out");
  ASSERT_EQ(pause.stop(false), 0);
  EXPECT_EQ(VeskShared::loadSettings()->paused, true);
  fs::remove_all(base);
}

}  // namespace
}  // namespace vesk::driver
