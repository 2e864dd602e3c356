#pragma once

// An engine attached to a workspace of the fake service on loopback, driven by a manual clock:
// while a task runs, a clock that somebody sleeps on is moved on, so retries never wait on
// real time; between passes the clock moves past the longest journal delay, so every
// deferred entry is due again.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine_support.hpp"
#include "engine/inner.hpp"
#include "support.hpp"
#include "vesk/core/engine.hpp"
#include "vesk/testing/fake_service.hpp"

namespace vesk::core::testing {

using engine::JournalOutcome;
using engine::JournalPass;
using engine::LocalChange;

class SyncFixture : public ::testing::Test {
 protected:
  using Id = state::Id;

  void SetUp() override { start_fake({}); }

  void start_fake(vesk::testing::FakeOptions options) {
    options.tokens = {"token"};
    auto started = vesk::testing::FakeService::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    fake = std::move(*started);
    auto workspace = fake->add_workspace("Team");
    ws = workspace.id;
    root = workspace.root_entry_id;
  }

  // A second workspace of the fake service, which no engine has attached yet.
  void add_other_workspace() {
    auto made = fake->add_workspace("Other");
    other = made.id;
    other_root = made.root_entry_id;
  }

  // A fresh engine on its own state directory, attached to the workspace.
  void open(std::optional<FaultPoint> fault = std::nullopt,
            std::optional<Id> session = std::nullopt) {
    EngineConfig config(dir / fmt::format("acct{}", ++opened), fake->base_url());
    config.fault = fault;
    config.session = session;
    auto e = open_engine(std::move(config), std::make_shared<CountingTokens>(), clock);
    ASSERT_TRUE(e) << e.error().message();
    engine.emplace(std::move(*e));
    auto info = drive(engine->attach_workspace(ws));
    ASSERT_TRUE(info) << info.error().message();
    root = info->root_entry_id;
  }

  // Runs a task to its end, moving the clock on whenever somebody sleeps on it, and ending
  // stalled answers of the fake at once when `release_stalls` is set.
  template <class T>
  T drive(runtime::Task<T> task) {
    auto done = runtime::Runtime::global().spawn(std::move(task));
    while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      if (clock->sleepers() > 0) clock->advance(std::chrono::seconds(10));
      if (release_stalls) fake->release_stalls();
    }
    return done.get();
  }

  JournalPass pass() { return drive(engine->process_journal()); }

  // Passes until nothing is active; between passes the clock moves past every journal delay.
  // The errors passes ended with, in order.
  std::vector<CoreError> sync(int max_passes = 40) {
    std::vector<CoreError> errors;
    for (int i = 0; i < max_passes; ++i) {
      JournalPass p = pass();
      for (auto& o : p.outcomes) outcomes.push_back(std::move(o));
      if (p.error) errors.push_back(std::move(*p.error));
      auto active = engine->pending();
      EXPECT_TRUE(active) << active.error().message();
      if (active && active->empty()) return errors;
      clock->advance(std::chrono::seconds(301));
    }
    ADD_FAILURE() << "the journal did not settle";
    return errors;
  }

  std::filesystem::path source(const std::string& bytes) {
    auto p = dir / fmt::format("source-{}", ++sources);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  LocalChange save_new(const Id& parent, const std::string& name, const std::string& bytes) {
    auto r = drive(engine->save_local(
        source(bytes), engine::SaveTarget{engine::SaveTarget::New{ws, parent, name}}));
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(LocalChange{});
  }
  LocalChange save_over(const Id& id, const std::string& bytes) {
    auto r = drive(engine->save_local(source(bytes),
                                      engine::SaveTarget{engine::SaveTarget::Existing{
                                          id, engine::SaveBase{engine::SaveBase::Hydrated{}}}}));
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(LocalChange{});
  }
  LocalChange folder(const Id& parent, const std::string& name) {
    auto r = engine->create_folder(ws, parent, name);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(LocalChange{});
  }
  LocalChange move(const Id& id, std::optional<Id> to, std::optional<std::string> name) {
    auto r = engine->move_entry(id, to, name);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(LocalChange{});
  }
  LocalChange remove(const Id& id) {
    auto r = engine->delete_entry(id);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(LocalChange{});
  }

  // The local tree as the engine shows it: path → "dir" or the file's digest.
  std::map<std::string, std::string> local_tree() {
    std::map<std::string, std::string> out;
    std::vector<std::pair<std::string, Id>> folders{{"", root}};
    for (std::size_t i = 0; i < folders.size(); ++i) {
      auto [prefix, id] = folders[i];
      auto kids = engine->children(id);
      EXPECT_TRUE(kids) << kids.error().message();
      for (const auto& k : kids.value_or(std::vector<meta::EntryMeta>{})) {
        std::string path = prefix.empty() ? k.name : prefix + "/" + k.name;
        if (k.kind == types::EntryKind::Dir) {
          out[path] = "dir";
          folders.emplace_back(path, k.id);
        } else {
          out[path] = k.local_sha256.value_or(k.sha256.value_or("?"));
        }
      }
    }
    return out;
  }

  // The service's tree: path → "dir" or the digest of the bytes it holds.
  std::map<std::string, std::string> service_tree() {
    std::map<std::string, std::string> out;
    for (const auto& [path, e] : fake->tree(ws)) {
      if (e.kind == types::EntryKind::Dir) {
        out[path] = "dir";
      } else {
        auto bytes = fake->content(e.id);
        out[path] = bytes ? sha256_of(*bytes) : "missing";
      }
    }
    return out;
  }

  static std::string sha256_of(std::string_view bytes) {
    cache::Sha256 h;
    h.update(bytes);
    return cache::sha256_hex(h.finish());
  }

  TempDir dir;
  std::unique_ptr<vesk::testing::FakeService> fake;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::optional<Engine> engine;
  Id ws;
  Id root;   // the workspace's root folder
  Id other;  // the second workspace and its root, once added
  Id other_root;
  bool release_stalls = false;
  std::vector<JournalOutcome> outcomes;
  int opened = 0;
  int sources = 0;
};

}  // namespace vesk::core::testing
