// Hydration and downloads against the fake service: bodies served from the device without a
// request, single-object and chunked downloads installed and recorded, integrity failures
// retried with fresh download requests, past versions, and bodies handed out that no trim
// removes while the caller may still be copying them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "engine/download_fixture.hpp"
#include "vesk/core/chunked.hpp"

namespace vesk::core::testing {
namespace {

using Hydrate = DownloadTest;

// A process on its way out stops its transport: a download held by a store that never sends
// its body then ends at once with the transport's error, whatever the store does. (In a child
// process, as the transport stays stopped.)
TEST_F(Hydrate, AStoppedTransportEndsADownloadInFlight) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto file = fake_->add_file(ws_.root_entry_id, "held.txt", "held by the store");
  know(file.id);
  auto held_by_the_store = [&]() -> std::string {
    fake_->stall_next_body("/storage/", 100);
    auto pending = runtime::Runtime::global().spawn(engine_.hydrate(file.id));
    if (!eventually([&] { return storage_gets() > 0; })) return "no download started";
    http::stop_transport();
    if (pending.wait_for(kPatience) != std::future_status::ready) return "still held";
    auto r = pending.get();
    return r ? "downloaded" : r.error().message();
  };
  EXPECT_EXIT(
      {
        std::cerr << held_by_the_store();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "network: the transport has stopped");
}

TEST_F(Hydrate, DownloadsInstallsAndRecordsASingleObject) {
  auto file = fake_->add_file(ws_.root_entry_id, "notes.txt", "hello, hydration");
  know(file.id);
  auto path = run(engine_.hydrate(file.id));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, object_path(sha256_hex_of("hello, hydration")));
  EXPECT_EQ(read_file(*path), "hello, hydration");
  auto r = row(file.id);
  EXPECT_EQ(r->hydrated_version, 1);
  EXPECT_EQ(r->hydrated_sha256, sha256_hex_of("hello, hydration"));
  EXPECT_EQ(staged_files(), 0u);
  EXPECT_EQ(download_calls(), 1u);
  EXPECT_EQ(storage_gets(), 1u);

  // Served again from the cache: no request.
  auto again = run(engine_.hydrate(file.id));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(download_calls(), 1u);
}

TEST_F(Hydrate, ServesCachedContentOfAnyEntryAndMarksItHydrated) {
  auto sha = cache_body("shared bytes");
  auto file = fake_->add_file(ws_.root_entry_id, "copy.txt", "shared bytes");
  know(file.id);
  auto path = run(engine_.hydrate(file.id));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, object_path(sha));
  EXPECT_EQ(row(file.id)->hydrated_sha256, sha);
  EXPECT_EQ(row(file.id)->hydrated_version, 1);
  EXPECT_EQ(download_calls(), 0u);

  // A row whose file went missing is forgotten and the content downloaded again.
  fs::remove(object_path(sha));
  path = run(engine_.hydrate(file.id));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(read_file(*path), "shared bytes");
  EXPECT_EQ(download_calls(), 1u);
}

TEST_F(Hydrate, UnsyncedLocalContentWinsAndIsNeverReplacedByADownload) {
  auto file = fake_->add_file(ws_.root_entry_id, "draft.txt", "server text");
  know(file.id);
  auto local = cache_body("local edit");
  auto set = inner().db.tx([&](state::Connection& c) {
    return meta::set_local_content(c, file.id, std::nullopt, local, 10);
  });
  ASSERT_TRUE(set);
  fake_->write_file(file.id, "newer server text");
  auto path = run(engine_.hydrate(file.id));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(read_file(*path), "local edit");

  fs::remove(object_path(local));
  path = run(engine_.hydrate(file.id));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(),
            "integrity check failed: unsynced content of draft.txt is missing");
  EXPECT_EQ(download_calls(), 0u);
}

TEST_F(Hydrate, RefusalsBeforeAnyRequest) {
  auto folder = fake_->add_folder(ws_.root_entry_id, "Plans");
  know(folder.id);
  auto local_id = state::new_v7();
  auto r = inner().db.tx([&](state::Connection& c) {
    return meta::insert_local(c, local_id, ws_.id, ws_.root_entry_id, "fresh.txt",
                              types::EntryKind::File);
  });
  ASSERT_TRUE(r);
  auto unknown = state::new_v7();
  struct Case {
    state::Id id;
    CoreError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {folder.id, CoreError::Kind::Invalid, "invalid: Plans is a folder"},
      {unknown, CoreError::Kind::NotFound, fmt::format("not found: entry {}", unknown)},
      {local_id, CoreError::Kind::NotFound, "not found: fresh.txt has no content yet"},
  };
  for (const auto& c : cases) {
    auto path = run(engine_.hydrate(c.id));
    ASSERT_FALSE(path) << c.message;
    EXPECT_EQ(path.error().kind(), c.kind);
    EXPECT_EQ(path.error().message(), c.message);
  }
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(Hydrate, IntegrityFailuresAreRetriedWithFreshDownloadRequests) {
  auto file = fake_->add_file(ws_.root_entry_id, "a.bin", std::string(5000, 'a'));
  know(file.id);

  // Three corrupted bodies, then a good one: four download calls, four storage requests.
  fake_->corrupt_next_download(3);
  auto path = run(engine_.hydrate(file.id));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(download_calls(), 4u);
  EXPECT_EQ(storage_gets(), 4u);
  // Each attempt used the signature of its own download answer.
  std::set<std::string> targets;
  for (const auto& s : fake_->requests()) {
    if (s.path.starts_with("/storage/")) targets.insert(s.target);
  }
  EXPECT_EQ(targets.size(), 4u);

  // Four failures end it with the last one, leaving no record and no staged file.
  auto other = fake_->add_file(ws_.root_entry_id, "b.bin", std::string(5000, 'b'));
  know(other.id);
  fake_->clear_requests();
  fake_->corrupt_next_download(4);
  path = run(engine_.hydrate(other.id));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind(), CoreError::Kind::Integrity);
  EXPECT_TRUE(path.error().message().starts_with(
      "integrity check failed: downloaded 5000 bytes with sha256 "))
      << path.error().message();
  EXPECT_EQ(download_calls(), 4u);
  EXPECT_EQ(staged_files(), 0u);
  EXPECT_FALSE(row(other.id)->hydrated_version);
}

TEST_F(Hydrate, RefusedStorageIsRetriedOnlyWhenTransient) {
  auto file = fake_->add_file(ws_.root_entry_id, "a.txt", "abc");
  know(file.id);
  fake_->fail_next(1, 503, {}, "/storage/");
  fake_->fail_next(1, 403, {}, "/storage/");
  auto path = run(engine_.hydrate(file.id));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "object storage answered HTTP 403");
  EXPECT_EQ(download_calls(), 2u);
  EXPECT_EQ(staged_files(), 0u);
}

TEST_F(Hydrate, ChunkedDownloadFetchesOnlyTheChunksNotOnTheDevice) {
  std::vector<std::string> chunks;
  for (char c : std::string("abcdefgh")) chunks.push_back(std::string(1000 + c, c));
  auto file = fake_->add_chunked_file(ws_.root_entry_id, "big.bin", chunks);
  know(file.id);
  auto path = run(engine_.hydrate(file.id));
  ASSERT_TRUE(path) << path.error().message();
  std::string whole;
  for (const auto& c : chunks) whole += c;
  EXPECT_EQ(read_file(*path), whole);
  EXPECT_EQ(storage_gets(), chunks.size());

  // A small change: only the changed chunk crosses the network.
  chunks[5] = std::string(1000 + 'f', 'F');
  fake_->write_chunked_file(file.id, chunks);
  know(file.id);
  fake_->clear_requests();
  path = run(engine_.hydrate(file.id));
  ASSERT_TRUE(path) << path.error().message();
  whole.clear();
  for (const auto& c : chunks) whole += c;
  EXPECT_EQ(read_file(*path), whole);
  EXPECT_EQ(storage_gets(), 1u);
  EXPECT_EQ(fake_->last_request("/storage/")->path, chunk_path(chunks[5]));
  EXPECT_EQ(row(file.id)->hydrated_version, 2);
  // The new body's manifest is recorded under its digest.
  auto manifest = inner().db.read(
      [&](state::Connection& c) { return chunked::manifest(c, sha256_hex_of(whole)); });
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->size(), chunks.size());
}

TEST_F(Hydrate, FetchVersionServesPastVersionsWithoutTouchingTheEntry) {
  auto file = fake_->add_file(ws_.root_entry_id, "v.txt", "first");
  fake_->write_file(file.id, "second");
  know(file.id);
  auto before = row(file.id);

  auto path = run(engine_.fetch_version(file.id, 1));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(read_file(*path), "first");
  EXPECT_EQ(row(file.id), before);
  EXPECT_EQ(storage_gets(), 1u);

  // Cached now: the service is asked where it is, storage is not.
  path = run(engine_.fetch_version(file.id, 1));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(storage_gets(), 1u);
  EXPECT_EQ(download_calls(), 2u);

  auto missing = run(engine_.fetch_version(file.id, 7));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Api);
}

TEST_F(Hydrate, ALowerVersionIsRecordedAsHydratedOnly) {
  auto file = fake_->add_file(ws_.root_entry_id, "old.txt", "v1");
  know(file.id);
  auto bumped = inner().db.tx([&](state::Connection& c) {
    return meta::set_server_version(c, file.id, 9, std::nullopt,
                                    meta::Content{7, sha256_hex_of("v9")});
  });
  ASSERT_TRUE(bumped);
  auto path = run(engine_.hydrate(file.id));
  ASSERT_TRUE(path) << path.error().message();
  auto r = row(file.id);
  EXPECT_EQ(r->version_number, 9);
  EXPECT_EQ(r->sha256, sha256_hex_of("v9"));
  EXPECT_EQ(r->hydrated_version, 1);
  EXPECT_EQ(r->hydrated_sha256, sha256_hex_of("v1"));
}

TEST_F(Hydrate, StageDownloadPrefersTheRequestAndNeedsOneOrTheOther) {
  auto file = fake_->add_file(ws_.root_entry_id, "a.txt", "abc");
  auto response = answer(file.id);
  response.chunks.emplace();  // nonsense that must not be looked at
  response.chunks->push_back({0, 1, "zz", {}});
  auto staged = run(engine_.stage_download(response));
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(read_file(staged->path()), "abc");

  response.request.reset();
  response.chunks.reset();
  staged = run(engine_.stage_download(response));
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(),
            "unexpected API response: download has neither a request nor chunks");
  response.size = -1;
  staged = run(engine_.stage_download(response));
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "unexpected API response: negative size");
}

TEST_F(Hydrate, BodiesHandedOutOutliveTrimsForAMinute) {
  open_with(1);  // every trim wants the cache empty
  auto a = fake_->add_file(ws_.root_entry_id, "a.txt", "first body");
  auto b = fake_->add_file(ws_.root_entry_id, "b.txt", "second body");
  auto old = fake_->add_file(ws_.root_entry_id, "v.txt", "old");
  fake_->write_file(old.id, "new");
  know(a.id);
  know(b.id);

  auto pa = run(engine_.hydrate(a.id));
  ASSERT_TRUE(pa) << pa.error().message();
  EXPECT_TRUE(fs::exists(*pa));  // not taken by its own trim
  auto pb = run(engine_.hydrate(b.id));
  ASSERT_TRUE(pb) << pb.error().message();
  auto pv = run(engine_.fetch_version(old.id, 1));
  ASSERT_TRUE(pv) << pv.error().message();
  EXPECT_TRUE(fs::exists(*pa));  // nor by the trims of the later downloads
  EXPECT_TRUE(fs::exists(*pb));
  EXPECT_TRUE(fs::exists(*pv));

  clock_->advance(std::chrono::seconds(59));
  ASSERT_TRUE(run(engine_.evict()));
  EXPECT_TRUE(fs::exists(*pa));
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(run(engine_.evict()));
  EXPECT_FALSE(fs::exists(*pa));
  EXPECT_FALSE(fs::exists(*pb));
  EXPECT_FALSE(fs::exists(*pv));
}

}  // namespace
}  // namespace vesk::core::testing
