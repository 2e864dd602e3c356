// The manager's domains and signals, which reach the system side on the framework's thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vesk/platform/file_provider.hpp"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;

// Collects events in arrival order. The lock is needed because hooks and completions add from the
// framework's thread while the test body takes.
struct Recorded {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Leaves the list empty, so a later call returns only what arrived since.
    return std::exchange(events, {});
  }
};

class Manager : public ::testing::Test {
 protected:
  // Waiting comes first because queued callbacks write into this fixture and must finish before it
  // is destroyed. Removing the domains then keeps them from showing up in the next test.
  void TearDown() override {
    FileProviderManager::waitUntilIdle();
    FileProviderManager::removeAll();
  }

  // Prefixes each event with the name, so that a test can tell which domain's hook ran. The hooks
  // hold a pointer to the fixture and must not outlive it.
  DomainHooks hooks(const std::string& name, std::optional<fs::path> tmp = std::nullopt) {
    return DomainHooks{
        [this, name](const ItemIdentifier& c) { recorded.add(name + " enumerate " + c.rawValue); },
        [this, name](const Error& e) {
          recorded.add(name + " resolved " + std::to_string(e.code));
        },
        std::move(tmp)};
  }

  Recorded recorded;
};

TEST_F(Manager, ListsDomainsInOrderAndFindsTheirManagers) {
  FileProviderManager::add({{"ws-1"}, "One"}, hooks("one"));
  FileProviderManager::add({{"ws-2"}, "Two"}, hooks("two"));
  // Adding a known identifier replaces the display name but keeps the domain's place, so two
  // domains are listed, with "One again" first.
  FileProviderManager::add({{"ws-1"}, "One again"}, hooks("one"));

  std::vector<Domain> listed;
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  FileProviderManager::getDomains([&](std::vector<Domain> domains, std::optional<Error> error) {
    EXPECT_FALSE(error);
    listed = std::move(domains);
    ranOn = std::this_thread::get_id();
  });
  // The completion fills the locals on another thread, so they may be read only after this wait.
  FileProviderManager::waitUntilIdle();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (Domain{{"ws-1"}, "One again"}));
  EXPECT_EQ(listed[1].identifier.rawValue, "ws-2");
  EXPECT_NE(ranOn, caller);

  EXPECT_TRUE(FileProviderManager::forDomain(listed[1]));
  EXPECT_FALSE(FileProviderManager::forDomain({{"ws-3"}, "Three"}));
  FileProviderManager::remove({"ws-2"});
  // The listed value is a copy made before the removal. It still names ws-2, but no manager is
  // found for it.
  EXPECT_FALSE(FileProviderManager::forDomain(listed[1]));
}

TEST_F(Manager, SignalsReachTheDomainsHooksInOrderThenTheCompletion) {
  FileProviderManager::add({{"ws-1"}, "One"}, hooks("one"));
  FileProviderManager::add({{"ws-2"}, "Two"}, hooks("two"));

  // From inside a completion, as a listener does: list, then signal each domain.
  FileProviderManager::getDomains([this](std::vector<Domain> domains, std::optional<Error>) {
    for (const auto& d : domains) {
      auto manager = FileProviderManager::forDomain(d);
      // A failure here returns from the completion only; the test body goes on to its own checks.
      ASSERT_TRUE(manager);
      // The domain is captured by value, since the loop variable is gone by the time the inner
      // completion runs.
      manager->signalEnumerator(ItemIdentifier::workingSet(), [this, d](std::optional<Error> e) {
        EXPECT_FALSE(e);
        recorded.add(d.identifier.rawValue + " done");
      });
      // The completion may be null, in which case only the hook leaves an event.
      manager->signalErrorResolved(Error::fileProvider(FileProviderErrorCode::CannotSynchronize),
                                   nullptr);
    }
  });
  FileProviderManager::waitUntilIdle();
  const std::string ws = ItemIdentifier::workingSet().rawValue;
  // The wait also covers work queued from inside a completion. For each domain the enumerate hook
  // precedes its completion, and the resolved hook follows in call order.
  EXPECT_EQ(recorded.take(),
            (std::vector<std::string>{"one enumerate " + ws, "ws-1 done", "one resolved -2005",
                                      "two enumerate " + ws, "ws-2 done", "two resolved -2005"}));
}

TEST_F(Manager, TemporaryDirectoryIsCreatedOrFailsWithoutOne) {
  // The process id keeps test runs side by side from sharing the directory.
  const fs::path tmp = fs::temp_directory_path() / ("vesk-fp-test-" + std::to_string(::getpid()));
  // The test creates neither tmp nor the "t" below it, so the manager has to make both levels.
  FileProviderManager::add({{"with"}, "With"}, hooks("with", tmp / "t"));
  FileProviderManager::add({{"without"}, "Without"}, hooks("without"));

  // The lookup goes by identifier alone: the display name is empty here, yet the domain is found.
  auto with = FileProviderManager::forDomain({{"with"}, ""})->temporaryDirectory();
  ASSERT_TRUE(with) << with.error().code;
  EXPECT_EQ(*with, tmp / "t");
  EXPECT_TRUE(fs::is_directory(*with));
  EXPECT_FALSE(FileProviderManager::forDomain({{"without"}, ""})->temporaryDirectory());
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace vesk::platform
