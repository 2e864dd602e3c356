// End to end against the fake service: a tree of folders and files made locally (with moves,
// renames, deletes and new contents, some waiting on others), replayed by journal passes until
// nothing is active. The service's tree and bytes then equal the local tree, and every change
// landed exactly once: the service made one commit for each journal entry that landed, none
// failed, none branched. The same again with the service misbehaving and with each fault
// point of the engine armed.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "engine/sync_fixture.hpp"

namespace vesk::core::testing {
namespace {

struct Faults {
  std::string name;
  std::optional<FaultPoint> point;
  // Switches of the fake, set before each phase.
  std::function<void(vesk::testing::FakeService&)> arm;
  bool stalls = false;
};

// How gtest shows a parameter.
[[maybe_unused]] void PrintTo(const Faults& f, std::ostream* os) { *os << f.name; }

class SyncEndToEnd : public SyncFixture, public ::testing::WithParamInterface<Faults> {
 protected:
  void SetUp() override {
    vesk::testing::FakeOptions options;
    // Files of 64 KiB and more go up in parts of 16 KiB.
    options.multipart_threshold = 64 * 1024;
    options.part_size = 16 * 1024;
    start_fake(std::move(options));
  }

  void arm() {
    if (GetParam().arm) GetParam().arm(*fake);
    release_stalls = GetParam().stalls;
  }

  // Syncs; a pass may end with an error only when a fault point fired. Every switch of the
  // fake was used.
  void sync_all() {
    for (const auto& e : sync()) {
      EXPECT_TRUE(e.is<CoreError::Fault>()) << e.message();
      fired += e.is<CoreError::Fault>() ? 1 : 0;
    }
    EXPECT_EQ(fake->faults_left(), 0u);
    fake->clear_faults();
  }
  int fired = 0;

  // Every landed journal entry made its own commit, and the service made no other.
  void expect_each_change_landed_once(std::int64_t seq_before) {
    auto counts = engine->inner()->db.read([&](state::Connection& c) -> Result<std::string> {
      auto failed = c.query_value<std::int64_t>(
          "select count(*) from journal where state in ('failed', 'branched')");
      if (!failed) return std::unexpected(failed.error());
      auto seqs = c.query_value<std::int64_t>(
          "select count(distinct result_seq) from journal where state = 'done' and result_seq "
          "is not null");
      if (!seqs) return std::unexpected(seqs.error());
      return fmt::format("{} {}", *failed, *seqs);
    });
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(*counts, fmt::format("0 {}", fake->last_seq(ws) - seq_before));
  }
};

TEST_P(SyncEndToEnd, TheServiceEndsWithTheLocalTreeAndEveryChangeLandsOnce) {
  open(GetParam().point);
  const std::int64_t seq0 = fake->last_seq(ws);
  const std::string big = random_bytes(1536 * 1024, 1);  // chunked
  const std::string mid = random_bytes(200 * 1024, 2);   // in parts

  // Made offline: creates inside new folders, a file moved before its folder or itself
  // reached the service, a folder renamed and moved up.
  auto docs = folder(root, "docs");
  auto pics = folder(docs.entry_id, "pics");
  auto a = save_new(docs.entry_id, "a.txt", "alpha");
  auto b = save_new(pics.entry_id, "big.bin", big);
  auto m = save_new(root, "mid.bin", mid);
  auto c = save_new(root, "c.txt", "gamma");
  auto tmp = folder(root, "tmp");
  move(a.entry_id, pics.entry_id, std::nullopt);
  move(pics.entry_id, root, std::string("photos"));
  save_new(tmp.entry_id, "t.txt", "t");

  arm();
  sync_all();
  std::map<std::string, std::string> want = {
      {"docs", "dir"},
      {"photos", "dir"},
      {"photos/a.txt", sha256_of("alpha")},
      {"photos/big.bin", sha256_of(big)},
      {"mid.bin", sha256_of(mid)},
      {"c.txt", sha256_of("gamma")},
      {"tmp", "dir"},
      {"tmp/t.txt", sha256_of("t")},
  };
  EXPECT_EQ(local_tree(), want);
  EXPECT_EQ(service_tree(), want);
  expect_each_change_landed_once(seq0);
  EXPECT_EQ(fired, GetParam().point ? 1 : 0);

  // Then, on what the service has: moves, renames, deletes and new contents.
  const std::string big2 = big.substr(0, 700 * 1024) + random_bytes(900 * 1024, 3);
  move(c.entry_id, docs.entry_id, std::string("c2.txt"));
  save_over(a.entry_id, "alpha 2");
  save_over(b.entry_id, big2);
  remove(m.entry_id);
  remove(tmp.entry_id);
  auto fresh = folder(docs.entry_id, "new");
  save_new(fresh.entry_id, "n.txt", "nu");
  move(a.entry_id, fresh.entry_id, std::string("a2.txt"));

  arm();
  sync_all();
  want = {
      {"docs", "dir"},
      {"docs/c2.txt", sha256_of("gamma")},
      {"docs/new", "dir"},
      {"docs/new/n.txt", sha256_of("nu")},
      {"docs/new/a2.txt", sha256_of("alpha 2")},
      {"photos", "dir"},
      {"photos/big.bin", sha256_of(big2)},
  };
  EXPECT_EQ(local_tree(), want);
  EXPECT_EQ(service_tree(), want);
  expect_each_change_landed_once(seq0);
}

using Fake = vesk::testing::FakeService;

INSTANTIATE_TEST_SUITE_P(
    Faults, SyncEndToEnd,
    ::testing::Values(Faults{"None", std::nullopt, nullptr},
                      Faults{"ServerErrors", std::nullopt,
                             [](Fake& f) {
                               f.fail_next(2, 503, "", "/v1/");
                               f.fail_later(1, 1, 500, "", "/v1/entries");
                               f.fail_next(1, 429, "", "/v1/uploads");
                               f.fail_next(1, 503, "", "/storage/");
                             }},
                      Faults{"StalledAnswers", std::nullopt,
                             [](Fake& f) {
                               f.stall_next_body("/v1/entries");
                               f.stall_next_body("/v1/uploads");
                             },
                             true},
                      Faults{"TruncatedAnswers", std::nullopt,
                             [](Fake& f) {
                               f.truncate_next_body("/v1/entries");
                               f.truncate_next_body("/v1/uploads", 2);
                             }},
                      Faults{"AnswersLostAfterTheServiceAppliedThem", std::nullopt,
                             [](Fake& f) {
                               f.lose_next_answer("/v1/entries", 2);
                               f.lose_next_answer("/v1/uploads", 3);
                             }},
                      Faults{"AfterBeginBeforeRecord",
                             FaultPoint{FaultPoint::Kind::AfterBeginBeforeRecord}, nullptr},
                      Faults{"AfterUploadBeforeCommit",
                             FaultPoint{FaultPoint::Kind::AfterUploadBeforeCommit}, nullptr},
                      Faults{"AfterParts", FaultPoint::after_parts(1), nullptr},
                      Faults{"AfterCommitBeforeRecord",
                             FaultPoint{FaultPoint::Kind::AfterCommitBeforeRecord}, nullptr}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vesk::core::testing
