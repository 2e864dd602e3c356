/*
 * Tests the signals between two processes and within one. Peer starts a second process that
 * observes or posts the names given as arguments, and its output lines show what reached it. In
 * this process Runs counts handler calls, with labels that tell one registration from another.
 * Observing a signal again replaces its handler, so each test registers the handlers it relies on
 * itself.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "support/isolation.hpp"
#include "support/peer.hpp"
#include "vesk/platform/notify.hpp"
#include "vesk/provider/shared.hpp"

namespace vesk::provider {
namespace {

using Signal = VeskShared::Signal;
using namespace std::chrono_literals;

// Sets up the isolated directory during static initialization, before the test bodies run.
[[maybe_unused]] const auto& kIsolated = platform::testing::isolatedDirectory();

std::vector<std::string> allNames() {
  std::vector<std::string> names;
  for (Signal s : VeskShared::allSignals) names.emplace_back(VeskShared::rawValue(s));
  return names;
}

// Counts handler runs by label and lets a test wait for them, boundedly. Handlers stay
// registered after their test, so there is one table for the process, never destroyed, and
// each test uses labels of its own.
struct Runs {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> counts;

  std::function<void()> handler(std::string label) {
    return [this, label] {
      std::lock_guard lock(mutex);
      ++counts[label];
      changed.notify_all();
    };
  }
  bool waitFor(const std::string& label, int count = 1) {
    // The predicate is checked under the lock before sleeping, so a run counted earlier isn't
    // missed. A label not seen yet is created with 0.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, Peer::kLimit, [&] { return counts[label] >= count; });
  }
  int count(const std::string& label) {
    std::lock_guard lock(mutex);
    return counts[label];
  }
};
Runs& runs = *new Runs;

TEST(SharedSignals, NamesAreFixedAndMatchedExactly) {
  EXPECT_EQ(allNames(),
            (std::vector<std::string>{"sh.vesk.desktop.status-changed", "sh.vesk.desktop.pause",
                                      "sh.vesk.desktop.resume", "sh.vesk.desktop.sync-now",
                                      "sh.vesk.desktop.acknowledge-conflicts",
                                      "sh.vesk.desktop.check-plan"}));
  for (Signal s : VeskShared::allSignals) {
    EXPECT_EQ(VeskShared::signal(VeskShared::rawValue(s)), s);
  }
  // Near misses: other case, a trailing space, the bare suffix, the enumerator's spelling and an
  // empty name must all be refused.
  for (std::string_view other :
       {"SH.VESK.DESKTOP.PAUSE", "sh.vesk.desktop.Pause", "sh.vesk.desktop.pause ", "pause",
        "sh.vesk.desktop.syncNow", ""}) {
    EXPECT_EQ(VeskShared::signal(other), std::nullopt) << other;
  }
}

TEST(SharedSignals, EachSignalReachesAnObserverInAnotherProcess) {
  std::vector<std::string> args{"observe"};
  for (auto& name : allNames()) args.push_back(name);
  testing::Peer peer(args);
  // A signal posted before the peer observes could be lost, so its ready line is awaited first.
  ASSERT_EQ(peer.readLine(), "ready");
  for (Signal s : VeskShared::allSignals) {
    VeskShared::post(s);
    EXPECT_EQ(peer.readLine(), "got " + std::string(VeskShared::rawValue(s)));
  }
  peer.closeInput();
  EXPECT_EQ(peer.wait(), 0);
}

TEST(SharedSignals, EachSignalPostedByAnotherProcessRunsTheHandlerHere) {
  for (Signal s : VeskShared::allSignals) {
    VeskShared::observe(s, runs.handler("posted " + std::string(VeskShared::rawValue(s))));
  }
  for (Signal s : VeskShared::allSignals) {
    std::string name(VeskShared::rawValue(s));
    testing::Peer peer({"post", name});
    EXPECT_EQ(peer.wait(), 0);
    EXPECT_TRUE(runs.waitFor("posted " + name)) << name;
  }
  // Checked only after a run for each name has been seen: exactly 1 each shows that no post set
  // off another name's handler as well.
  for (auto& name : allNames()) EXPECT_EQ(runs.count("posted " + name), 1) << name;
}

TEST(SharedSignals, OnlyObservedNamesRunAnything) {
  testing::Peer peer({"observe", "sh.vesk.desktop.pause"});
  ASSERT_EQ(peer.readLine(), "ready");
  // Three names the peer doesn't observe go first and the observed pause last, as a marker.
  VeskShared::post(Signal::resume);
  VeskShared::post(Signal::checkPlan);
  platform::postNotification("sh.vesk.desktop.unknown");
  VeskShared::post(Signal::pause);
  // Posts of one process arrive in order, so anything run for the others would show first.
  EXPECT_EQ(peer.readLine(), "got sh.vesk.desktop.pause");
  peer.closeInput();
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_EQ(peer.readLine(100ms), std::nullopt);
}

TEST(SharedSignals, ASecondHandlerReplacesTheFirst) {
  VeskShared::observe(Signal::syncNow, runs.handler("replaced first"));
  VeskShared::observe(Signal::syncNow, runs.handler("replaced second"));
  VeskShared::post(Signal::syncNow);  // the poster observes too
  ASSERT_TRUE(runs.waitFor("replaced second"));
  EXPECT_EQ(runs.count("replaced first"), 0);
}

TEST(SharedSignals, AHandlerMayObserveAndPostItself) {
  // The handler registers and posts resume while it is running itself. This would hang if handlers
  // ran with the table locked, as observe needs the same lock.
  VeskShared::observe(Signal::pause, [] {
    VeskShared::observe(Signal::resume, runs.handler("nested resume"));
    VeskShared::post(Signal::resume);
    runs.handler("nested pause")();
  });
  VeskShared::post(Signal::pause);
  EXPECT_TRUE(runs.waitFor("nested pause"));
  EXPECT_TRUE(runs.waitFor("nested resume"));
}

}  // namespace
}  // namespace vesk::provider
