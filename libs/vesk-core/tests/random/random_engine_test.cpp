// Random local changes made through the engine while the fake service misbehaves, the engine
// fails at its fault points and is killed the hard way, checked at the end against a model of
// the tree the changes describe.
//
// One test case per seed. Each seed draws its operations from its own generator: saves of new
// and existing files (0 bytes to 3 MiB, so that single and chunked uploads both run), new
// folders, moves, renames, deletes, a save right after a move, journal passes and pulls;
// between them fault switches of the service (error statuses, a refused token, stalled,
// truncated and lost answers, an expired upload, a refused storage request, a plan refusal
// that is lifted later), a reopen with an armed fault point, and a kill: a child process (this
// program run again) replays the journal on the same state directory and is killed with
// SIGKILL at a random moment. At the end every fault is switched off, passes and pulls run
// until nothing is due, and the service's tree, the engine's tree and the model must agree,
// every journal row must have ended, and no idempotency key may have carried two different
// requests.
//
//   VESK_SEEDS=<count> VESK_OPS=<operations a seed> VESK_FIRST_SEED=<n>   (defaults 4, 120, 1)
//   VESK_SEED=<n>                                                         one seed, to replay it
//   VESK_TRACE=1                                        prints each operation as it runs
//
// scripts/random-soak runs many seeds for as long as asked.
//
// Request timing differs from run to run, so a seed replays the same operations and faults,
// not necessarily the same interleaving with the service.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "engine/sync_fixture.hpp"
#include "test_child.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/types/json.hpp"

namespace vesk::core::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildDir = "VESK_RANDOM_CHILD_DIR";
constexpr const char* kChildUrl = "VESK_RANDOM_CHILD_URL";
constexpr const char* kChildFd = "VESK_RANDOM_CHILD_FD";

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// The seeds to run: VESK_SEED alone, else VESK_SEEDS of them from VESK_FIRST_SEED.
std::vector<int> seeds() {
  if (std::getenv("VESK_SEED")) return {env_int("VESK_SEED", 1)};
  std::vector<int> out;
  const int first = env_int("VESK_FIRST_SEED", 1);
  for (int i = 0; i < env_int("VESK_SEEDS", 4); ++i) out.push_back(first + i);
  return out;
}

EngineConfig engine_config(const fs::path& data, const std::string& url) {
  EngineConfig config(data, url);
  config.plan_hold = 60s;
  return config;
}

// Drives a task on the manual clock, ending stalled answers as it goes (a stall then looks
// like a dropped connection).
template <class T>
T drive_on(runtime::ManualClock& clock, vesk::testing::FakeService* fake, runtime::Task<T> task) {
  auto done = runtime::Runtime::global().spawn(std::move(task));
  while (done.wait_for(2ms) != std::future_status::ready) {
    if (clock.sleepers() > 0) clock.advance(10s);
    if (fake) fake->release_stalls();
  }
  return done.get();
}

// The child: opens the engine on the given state directory and replays the journal until it
// is killed, writing a line before each pass.
TEST(RandomEngineChild, ReplaysUntilKilled) {
  const char* dir = std::getenv(kChildDir);
  if (!dir) GTEST_SKIP() << "run by the randomized engine test only";
  const int out = std::atoi(std::getenv(kChildFd));
  auto clock = std::make_shared<runtime::ManualClock>();
  auto engine = open_engine(engine_config(dir, std::getenv(kChildUrl)),
                            std::make_shared<CountingTokens>(), clock);
  if (!engine) ::_exit(2);
  for (;;) {
    if (::write(out, "P\n", 2) != 2) ::_exit(6);
    (void)drive_on<engine::JournalPass>(*clock, nullptr, engine->process_journal());
    clock->advance(301s);
  }
}

// A file or folder of the model, under the id the engine answered when it was made.
struct Node {
  bool dir = false;
  state::Id parent;
  std::string name;
  std::string bytes;
};

class RandomEngineTest : public SyncFixture, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    release_stalls = true;  // a stalled answer ends at once, like a dropped connection
    open();
    data = dir / fmt::format("acct{}", opened);
  }

  // Closes the engine and opens it again on the same state directory.
  void reopen(std::optional<FaultPoint> fault = std::nullopt) {
    engine.reset();
    auto config = engine_config(data, fake->base_url());
    config.fault = fault;
    auto e = open_engine(std::move(config), std::make_shared<CountingTokens>(), clock);
    ASSERT_TRUE(e) << e.error().message();
    engine.emplace(std::move(*e));
  }

  // A child process replays the journal and is killed after `after` of real time from its
  // first pass; the engine is then opened again.
  void kill_child(std::chrono::milliseconds after) {
    engine.reset();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = spawn_test_child(
        "RandomEngineChild.ReplaysUntilKilled",
        {fmt::format("{}={}", kChildDir, data.string()),
         fmt::format("{}={}", kChildUrl, fake->base_url()), fmt::format("{}={}", kChildFd, fds[1])},
        fds[0]);
    ASSERT_GE(pid, 0);
    ::close(fds[1]);
    char c = 0;
    const bool started = ::read(fds[0], &c, 1) == 1;
    const auto until = std::chrono::steady_clock::now() + after;
    while (std::chrono::steady_clock::now() < until) {
      fake->release_stalls();
      std::this_thread::sleep_for(2ms);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fds[0]);
    ASSERT_TRUE(started) << "the child stopped before its first pass, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child exited with " << WEXITSTATUS(status);
    fake->release_stalls();
    reopen();
  }

  // ----- the model ----------------------------------------------------------------------------

  std::string path_of(const state::Id& id) const {
    std::string path;
    for (state::Id at = id; at != root;) {
      const Node& n = model.at(at);
      path = path.empty() ? n.name : n.name + "/" + path;
      at = n.parent;
    }
    return path;
  }
  std::map<std::string, std::string> model_tree() const {
    std::map<std::string, std::string> out;
    for (const auto& [id, n] : model) out[path_of(id)] = n.dir ? "dir" : sha256_of(n.bytes);
    return out;
  }
  bool below(const state::Id& id, const state::Id& folder) const {
    for (state::Id at = id; at != root; at = model.at(at).parent) {
      if (at == folder) return true;
    }
    return false;
  }
  std::vector<state::Id> pick_from(bool dirs, bool files) const {
    std::vector<state::Id> out;
    for (const auto& [id, n] : model) {
      if ((n.dir && dirs) || (!n.dir && files)) out.push_back(id);
    }
    return out;
  }
  template <class V>
  std::optional<typename V::value_type> any(const V& v) {
    if (v.empty()) return std::nullopt;
    return v[rng() % v.size()];
  }
  state::Id any_folder() {
    auto dirs = pick_from(true, false);
    if (dirs.empty() || rng() % 3 == 0) return root;
    return dirs[rng() % dirs.size()];
  }
  // "name" or "folder/name" for a new entry in `parent`.
  std::string in(const state::Id& parent, const std::string& name) const {
    return parent == root ? name : path_of(parent) + "/" + name;
  }
  // Adds the journal entry a change wrote to its line in the operation list.
  LocalChange tag(LocalChange change) {
    if (ops.empty()) return change;
    ops.back() += fmt::format(" [{}]", change.journal_id.to_string());
    if (std::getenv("VESK_TRACE")) fmt::print(stderr, "  [{}]\n", change.journal_id.to_string());
    return change;
  }
  std::string fresh_name(const char* stem) { return fmt::format("{}{}", stem, ++names); }

  std::string random_bytes() {
    std::size_t size = 0;
    switch (rng() % 20) {
      case 0:
        size = 0;
        break;
      case 1:
      case 2:
        size = 1'048'576 + rng() % (2 * 1'048'576);  // chunked
        break;
      case 3:
      case 4:
      case 5:
        size = rng() % (256 * 1024);
        break;
      default:
        size = rng() % 4096;
    }
    std::string bytes(size, '\0');
    std::uint64_t x = rng() | (std::uint64_t{rng()} << 32) | 1;
    for (auto& b : bytes) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<char>(x);
    }
    return bytes;
  }

  // ----- the operations -----------------------------------------------------------------------

  // Keeps the operation for the failure message; with VESK_TRACE set, also prints it at once
  // with the time in milliseconds (to see where a seed spends its time).
  void note(std::string text) {
    if (std::getenv("VESK_TRACE"))
      fmt::print(stderr, "{} {}\n",
                 std::chrono::steady_clock::now().time_since_epoch().count() / 1000000, text);
    ops.push_back(std::move(text));
  }

  void save_new_file() {
    const state::Id parent = any_folder();
    const std::string name = fresh_name("f");
    std::string bytes = random_bytes();
    note(fmt::format("save new {} ({} bytes)", in(parent, name), bytes.size()));
    auto made = tag(save_new(parent, name, bytes));
    model[made.entry_id] = Node{false, parent, name, std::move(bytes)};
  }
  void save_existing(const state::Id& id) {
    std::string bytes = random_bytes();
    note(fmt::format("save {} ({} bytes)", path_of(id), bytes.size()));
    tag(save_over(id, bytes));
    model[id].bytes = std::move(bytes);
  }
  void make_folder() {
    const state::Id parent = any_folder();
    const std::string name = fresh_name("d");
    note(fmt::format("folder {}", in(parent, name)));
    auto made = tag(folder(parent, name));
    model[made.entry_id] = Node{true, parent, name, {}};
  }
  // Moves an entry into another folder (not below itself); returns it.
  std::optional<state::Id> move_somewhere() {
    auto id = any(pick_from(true, true));
    if (!id) return std::nullopt;
    const state::Id to = any_folder();
    if (to == model[*id].parent || below(to, *id)) return std::nullopt;
    note(fmt::format("move {} to {}", path_of(*id), to == root ? "/" : path_of(to)));
    tag(move(*id, to, std::nullopt));
    model[*id].parent = to;
    return id;
  }
  void rename_one() {
    auto id = any(pick_from(true, true));
    if (!id) return;
    const std::string name = fresh_name(model[*id].dir ? "rd" : "rf");
    note(fmt::format("rename {} to {}", path_of(*id), name));
    tag(move(*id, std::nullopt, name));
    model[*id].name = name;
  }
  void delete_one() {
    auto id = any(pick_from(true, true));
    if (!id) return;
    note(fmt::format("delete {}", path_of(*id)));
    tag(remove(*id));
    std::vector<state::Id> gone;
    for (const auto& [at, n] : model) {
      if (below(at, *id)) gone.push_back(at);
    }
    for (const auto& at : gone) model.erase(at);
  }
  void run_pass() {
    note("pass");
    JournalPass p = pass();
    (void)p;
    clock->advance(std::chrono::seconds(rng() % 400));
  }
  void run_pull() {
    note("pull");
    auto applied = drive(engine->apply_changes(ws));
    if (!applied && applied.error().is<CoreError::StaleCursor>()) (void)drive(engine->resync(ws));
  }

  const char* any_prefix() {
    static constexpr const char* kPrefixes[] = {"", "/v1/entries", "/v1/uploads", "/storage/",
                                                "/v1/workspaces/"};
    return kPrefixes[rng() % std::size(kPrefixes)];
  }
  void switch_fault() {
    switch (rng() % 11) {
      case 0: {
        static constexpr int kStatuses[] = {500, 502, 503, 429};
        const int status = kStatuses[rng() % 4];
        const int count = 1 + static_cast<int>(rng() % 3);
        const char* prefix = any_prefix();
        note(fmt::format("fault: {} x{} on '{}'", status, count, prefix));
        fake->fail_next(count, status, {}, prefix);
        break;
      }
      case 1: {
        const char* prefix = any_prefix();
        note(fmt::format("fault: token refused once on '{}'", prefix));
        fake->reject_next_token(prefix);
        break;
      }
      case 2: {
        const char* prefix = any_prefix();
        note(fmt::format("fault: stalled body on '{}'", prefix));
        fake->stall_next_body(prefix);
        break;
      }
      case 3: {
        const char* prefix = any_prefix();
        note(fmt::format("fault: truncated body on '{}'", prefix));
        fake->truncate_next_body(prefix);
        break;
      }
      case 4:
      case 5: {
        const char* prefix = any_prefix();
        note(fmt::format("fault: answer lost after applying on '{}'", prefix));
        fake->lose_next_answer(prefix);
        break;
      }
      case 6: {
        // An upload the journal is in the middle of expires. Without one, a pass stops
        // before a commit to leave one.
        auto open_upload = [&]() -> std::optional<state::Id> {
          auto rows = engine->pending();
          EXPECT_TRUE(rows) << rows.error().message();
          for (const auto& r : rows.value_or(std::vector<JournalEntry>{})) {
            if (r.upload_id) return r.upload_id;
          }
          return std::nullopt;
        };
        auto upload = open_upload();
        if (!upload) {
          note("reopen armed at AfterUploadBeforeCommit, pass");
          reopen(FaultPoint{FaultPoint::Kind::AfterUploadBeforeCommit});
          (void)pass();
          upload = open_upload();
        }
        if (upload) {
          note(fmt::format("fault: upload {} expired", upload->to_string()));
          fake->expire_upload(*upload);
        }
        break;
      }
      case 7:
        note("fault: storage refuses once (403)");
        if (rng() % 2) {
          fake->fail_next(1, 403, {}, "/storage/");
        } else {
          fake->expire_presigned();
        }
        break;
      case 8:
        if (plan_refused) {
          note("fault: plan refusal lifted");
          fake->set_plan_refusal(vesk::testing::FakeService::PlanRefusal::None);
          plan_refused = false;
        } else {
          const bool full = rng() % 2;
          note(fmt::format("fault: plan refuses ({})", full ? "quota" : "entitlement"));
          fake->set_plan_refusal(full ? vesk::testing::FakeService::PlanRefusal::QuotaExceeded
                                      : vesk::testing::FakeService::PlanRefusal::Entitlement);
          plan_refused = true;
        }
        break;
      case 9:
        note("fault: service switches off");
        fake->clear_faults();
        break;
      default: {
        static constexpr FaultPoint kPoints[] = {
            {FaultPoint::Kind::AfterBeginBeforeRecord},
            {FaultPoint::Kind::AfterUploadBeforeCommit},
            {FaultPoint::Kind::AfterCommitBeforeRecord},
            FaultPoint::after_parts(1),
            FaultPoint::after_parts(2),
        };
        const FaultPoint point = kPoints[rng() % std::size(kPoints)];
        note(fmt::format("reopen armed at {}", point.debug_text()));
        reopen(point);
      }
    }
  }

  void step() {
    const auto roll = rng() % 100;
    if (roll < 24) {
      save_new_file();
    } else if (roll < 36) {
      if (auto f = any(pick_from(false, true))) save_existing(*f);
    } else if (roll < 44) {
      make_folder();
    } else if (roll < 50) {
      move_somewhere();
    } else if (roll < 55) {
      rename_one();
    } else if (roll < 59) {
      delete_one();
    } else if (roll < 63) {
      // A save right after a move of the same file.
      auto f = any(pick_from(false, true));
      if (!f) return;
      const state::Id to = any_folder();
      if (to != model[*f].parent) {
        note(fmt::format("move {} to {}", path_of(*f), to == root ? "/" : path_of(to)));
        tag(move(*f, to, std::nullopt));
        model[*f].parent = to;
      }
      save_existing(*f);
    } else if (roll < 76) {
      run_pass();
    } else if (roll < 80) {
      run_pull();
    } else if (roll < 97) {
      switch_fault();
    } else {
      const auto after = std::chrono::milliseconds(rng() % 150);
      note(fmt::format("kill a replaying child after {} ms", after.count()));
      kill_child(after);
    }
  }

  // ----- the end ------------------------------------------------------------------------------

  void settle() {
    note("settle");
    fake->clear_faults();
    fake->set_plan_refusal(vesk::testing::FakeService::PlanRefusal::None);
    fake->release_stalls();
    reopen();
    auto refreshed = drive(engine->refresh_plan());
    EXPECT_TRUE(refreshed) << refreshed.error().message();
    auto retried = engine->retry_held_changes();
    EXPECT_TRUE(retried) << retried.error().message();
    for (auto& e : sync(60)) note(fmt::format("settling pass failed: {}", e.message()));
    run_pull();
  }

  // The paths where `tree` and the model's differ.
  static void expect_same(std::string_view whose, const std::map<std::string, std::string>& tree,
                          const std::map<std::string, std::string>& model) {
    std::string diff;
    for (const auto& [path, what] : tree) {
      auto at = model.find(path);
      if (at == model.end()) {
        diff += fmt::format("  {} is not in the model\n", path);
      } else if (at->second != what) {
        diff += fmt::format("  {} holds {}, the model {}\n", path, what, at->second);
      }
    }
    for (const auto& [path, what] : model) {
      if (!tree.contains(path)) diff += fmt::format("  {} is missing\n", path);
    }
    EXPECT_TRUE(diff.empty()) << whose << " tree differs from the model:\n" << diff;
  }

  void check() {
    note(fmt::format("check: {} entries, {} requests", model.size(), fake->requests().size()));
    expect_same("the service's", service_tree(), model_tree());
    expect_same("the engine's", local_tree(), model_tree());

    // Every row has ended; one that did not land keeps its data and says why.
    auto rows =
        engine->inner()->db.read([](state::Connection& c) -> Result<std::vector<JournalEntry>> {
          std::vector<JournalEntry> all;
          for (auto s : {JournalState::Pending, JournalState::Uploading, JournalState::Committing,
                         JournalState::Done, JournalState::Branched, JournalState::Failed}) {
            auto got = journal::with_state(c, s);
            if (!got) return std::unexpected(got.error());
            all.insert(all.end(), got->begin(), got->end());
          }
          return all;
        });
    ASSERT_TRUE(rows) << rows.error().message();
    std::set<std::string> keys;
    for (const auto& r : *rows) {
      SCOPED_TRACE(r.id.to_string());
      EXPECT_TRUE(keys.insert(r.idempotency_key).second) << "a key shared by two rows";
      if (r.state == JournalState::Done) continue;
      note(fmt::format("row {} {} {}: {}", r.id.to_string(), journal::word(r.op),
                       journal::word(r.state), r.last_error.value_or("")));
      EXPECT_TRUE(r.state == JournalState::Branched || r.state == JournalState::Failed);
      EXPECT_TRUE(r.last_error && !r.last_error->empty()) << "no reason";
      if (r.content_sha256) {
        auto body = engine->inner()->db.read([&](state::Connection& c) {
          return engine->inner()->cache.present(c, *r.content_sha256);
        });
        EXPECT_TRUE(body && *body) << "its data is gone";
      }
    }

    // A key names one change: every request that carried it, alone or in a batch, asked
    // for the same thing, so the service applied it once and answered repeats from memory.
    std::map<std::string, std::string> asked;
    auto same = [&](const std::string& key, const std::string& what) {
      auto [at, fresh] = asked.emplace(key, what);
      EXPECT_TRUE(fresh || at->second == what) << "key " << key << " carried two requests:\n"
                                               << at->second << "\n"
                                               << what;
    };
    for (const auto& req : fake->requests()) {
      auto body = types::json::read<types::json::Value>(req.body.empty() ? "{}" : req.body);
      if (!body || !body->as_object()) continue;
      if (req.path == "/v1/entries/batch") {
        const auto* list = body->find("ops");
        if (!list || !list->as_array()) continue;
        for (const auto& op : *list->as_array()) {
          const auto* key = op.find("idempotency_key");
          if (!key || !key->as_string() || !op.as_object()) continue;
          const auto* word = op.find("op");
          same(*key->as_string(),
               change_text(*op.as_object(), word && word->as_string() ? *word->as_string() : "",
                           std::nullopt));
        }
        continue;
      }
      auto key = req.header("idempotency-key");
      if (!key) continue;
      // POST /v1/entries, /v1/entries/{id}/move and /v1/entries/{id}/delete are the single
      // forms of the batch's operations.
      std::string word = req.method + " " + req.path;
      std::optional<std::string> entry;
      if (req.path == "/v1/entries") {
        word = "create_folder";
      } else if (req.path.starts_with("/v1/entries/") && req.path.size() > 48) {
        const std::string tail = req.path.substr(48);
        if (tail == "/move" || tail == "/delete") {
          word = tail.substr(1);
          entry = req.path.substr(12, 36);
        }
      }
      same(*key, change_text(*body->as_object(), word, entry));
    }
  }

  // One change as text: its fields without the key, with its kind and entry.
  static std::string change_text(types::json::Object fields, const std::string& word,
                                 const std::optional<std::string>& entry) {
    fields.erase("idempotency_key");
    fields.erase("op");
    if (entry) fields["entry_id"] = *entry;
    return word + " " + types::json::write_value(types::json::Value(std::move(fields)));
  }

  fs::path data;
  std::mt19937 rng;
  std::map<state::Id, Node> model;
  std::vector<std::string> ops;
  int names = 0;
  bool plan_refused = false;
};

TEST_P(RandomEngineTest, LocalChangesSurviveFaultsAndKills) {
  const int seed = GetParam();
  rng.seed(static_cast<std::uint32_t>(seed));
  const int count = env_int("VESK_OPS", 120);
  for (int i = 0; i < count && !HasFatalFailure(); ++i) step();
  if (!HasFatalFailure()) settle();
  if (!HasFatalFailure()) check();
  if (HasFailure()) {
    std::string list;
    for (std::size_t i = 0; i < ops.size(); ++i) list += fmt::format("  {:4} {}\n", i, ops[i]);
    ADD_FAILURE() << "replay with VESK_SEED=" << seed << "; the operations:\n" << list;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomEngineTest, ::testing::ValuesIn(seeds()));

}  // namespace
}  // namespace vesk::core::testing
