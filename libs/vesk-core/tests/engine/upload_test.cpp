// Content uploads against the fake service: one object, parts and chunks; every fault point
// between the service's acceptance and the journal's record, each followed by an attempt
// that repairs through the real resume paths; the part plan's checks; the repairs of lost
// and short uploads.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/engine_support.hpp"
#include "engine/inner.hpp"
#include "vesk/core/cache.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/testing/fake_service.hpp"
#include "vesk/types/json.hpp"

namespace vesk::core::testing {
namespace {

using state::Id;
using types::CommitResponse;
using types::Status;
using types::UploadResponse;
using vesk::testing::FakeOptions;
using vesk::testing::FakeService;
using FaultKind = FaultPoint::Kind;

constexpr std::size_t kMiB = 1 << 20;

class Upload : public ::testing::Test {
 protected:
  void SetUp() override { start_fake({}); }

  void start_fake(FakeOptions options) {
    options.tokens = {"token"};
    auto started = FakeService::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    fake = std::move(*started);
    root = fake->add_workspace("Docs").root_entry_id;
  }

  // An engine on a fresh state directory; retries do not wait.
  Engine open(std::optional<FaultPoint> fault = std::nullopt, std::uint32_t parallelism = 4) {
    EngineConfig config(dir / fmt::format("acct{}", ++opened), fake->base_url());
    config.fault = fault;
    config.parallelism = parallelism;
    config.retry.base_delay = std::chrono::nanoseconds(0);
    config.retry.max_delay = std::chrono::nanoseconds(0);
    auto engine = open_engine(std::move(config));
    EXPECT_TRUE(engine) << engine.error().message();
    return std::move(*engine);
  }

  // Puts `content` into the engine's cache and journals a new file under the root, claimed
  // as the journal runner claims it ("uploading").
  JournalEntry journal_new_file(const Engine& engine, const std::string& name,
                                const std::string& content) {
    const auto& inner = *engine.inner();
    auto source = dir / fmt::format("src{}", ++opened);
    std::ofstream(source, std::ios::binary) << content;
    auto blob = inner.cache.stage_file(source, inner.cache.tmp_path());
    EXPECT_TRUE(blob);
    {
      auto permit = inner.cache.lock();
      EXPECT_TRUE(inner.cache.install(*blob));
      EXPECT_TRUE(inner.db.tx([&](state::Connection& c) {
        return cache::register_object(c, blob->sha256(), blob->size());
      }));
    }
    auto op = inner.db.tx([&](state::Connection& c) -> Result<JournalEntry> {
      auto added = journal::insert(c, JournalOp::CreateFile,
                                   NewOp{.workspace_id = Id{},
                                         .entry_id = state::new_v7(),
                                         .parent_id = root,
                                         .name = name,
                                         .content_sha256 = blob->sha256(),
                                         .size = static_cast<std::int64_t>(content.size())});
      if (!added) return added;
      if (auto moved =
              journal::transition(c, *added, JournalState::Pending, JournalState::Uploading);
          !moved) {
        return std::unexpected(moved.error());
      }
      auto stored = journal::get(c, added->id);
      if (!stored) return std::unexpected(stored.error());
      return **stored;
    });
    EXPECT_TRUE(op) << op.error().message();
    return *op;
  }

  JournalEntry row(const Engine& engine, const Id& id) {
    auto r = engine.journal_row(id);
    EXPECT_TRUE(r) << r.error().message();
    return *r;
  }

  Result<CommitResponse> run_content(const Engine& engine, const JournalEntry& entry) {
    return runtime::Runtime::global().block_on(engine.run_content(entry));
  }

  // Runs the operation, which must fail with `first`, then runs it again from its row as the
  // next journal pass would; the second attempt must land.
  CommitResponse run_through_fault(const Engine& engine, const JournalEntry& op, FaultPoint first) {
    auto faulted = run_content(engine, op);
    EXPECT_FALSE(faulted);
    if (faulted) return *faulted;
    EXPECT_EQ(faulted.error().message(), "injected fault at " + first.debug_text());
    auto landed = run_content(engine, row(engine, op.id));
    EXPECT_TRUE(landed) << landed.error().message();
    return landed.value_or(CommitResponse{});
  }

  std::vector<vesk::testing::SeenRequest> begins() const {
    std::vector<vesk::testing::SeenRequest> out;
    for (auto& r : fake->requests()) {
      if (r.method == "POST" && r.path == "/v1/uploads") out.push_back(std::move(r));
    }
    return out;
  }
  std::size_t puts(std::string_view prefix) const { return fake->count("PUT", prefix); }
  std::vector<std::string> put_paths(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& r : fake->requests()) {
      if (r.method == "PUT" && r.path.starts_with(prefix)) out.push_back(r.path);
    }
    return out;
  }

  TempDir dir;
  int opened = 0;
  std::unique_ptr<FakeService> fake;
  Id root;
};

// ---------------------------------------------------------------------------------------
// One object and the 1 MiB threshold

TEST_F(Upload, ContentsUpTo1MiBGoAsOneObjectLargerOnesInChunks) {
  CapturedLog log;
  Engine engine = open();
  for (std::size_t size : {std::size_t{0}, kMiB - 1, kMiB}) {
    SCOPED_TRACE(size);
    fake->clear_requests();
    std::string content = random_bytes(size, size);
    auto op = journal_new_file(engine, fmt::format("f{}", size), content);
    auto landed = run_content(engine, op);
    ASSERT_TRUE(landed) << landed.error().message();
    EXPECT_EQ(landed->status, Status::Ok);
    EXPECT_EQ(fake->content(*landed->entry_id), content);

    auto begun = begins();
    ASSERT_EQ(begun.size(), 1u);
    EXPECT_EQ(begun[0].header("idempotency-key"), op.idempotency_key);
    bool chunked = begun[0].body.find("\"chunks\"") != std::string::npos;
    EXPECT_EQ(chunked, size >= kMiB);
    EXPECT_EQ(puts("/storage/uploads/"), size >= kMiB ? 0u : 1u);
    // Settling is the caller's: the row waits in "committing" with its upload.
    auto after = row(engine, op.id);
    EXPECT_EQ(after.state, JournalState::Committing);
    EXPECT_TRUE(after.upload_id);
  }
  auto lines = log.lines();
  auto committed = std::count_if(lines.begin(), lines.end(), [](const auto& l) {
    return l.message == "committed" && l.target == "vesk_core::engine" &&
           l.fields.find("status=Ok") != std::string::npos;
  });
  EXPECT_EQ(committed, 3);
}

// Each fault point on the single-object path: the next attempt repairs through the resume
// path, the bytes go to storage once, and one upload serves both attempts.
TEST_F(Upload, SingleObjectResumesAfterEveryFaultPoint) {
  for (FaultKind kind : {FaultKind::AfterBeginBeforeRecord, FaultKind::AfterUploadBeforeCommit,
                         FaultKind::AfterCommitBeforeRecord}) {
    FaultPoint point{kind, 0};
    SCOPED_TRACE(point.debug_text());
    fake->clear_requests();
    Engine engine = open(point);
    std::string content = random_bytes(5000, 7);
    auto op = journal_new_file(engine, point.debug_text(), content);
    auto landed = run_through_fault(engine, op, point);
    EXPECT_EQ(landed.status, Status::Ok);
    ASSERT_TRUE(landed.entry_id);
    EXPECT_EQ(fake->content(*landed.entry_id), content);
    EXPECT_EQ(fake->entry(*landed.entry_id)->version->number, 1);
    EXPECT_EQ(puts("/storage/"), 1u);
    std::set<std::string> keys;
    for (const auto& r : begins()) keys.insert(r.header("idempotency-key").value_or(""));
    EXPECT_EQ(keys, std::set<std::string>{op.idempotency_key});
  }
}

// A PUT that never arrived: the resumed upload is committed first, the service reports the
// object missing, and the second cycle begins again for a PUT request and sends.
TEST_F(Upload, ResumedSinglePutSendsOnlyWhenTheServiceLacksTheBytes) {
  Engine engine = open();
  std::string content = random_bytes(3000, 3);
  auto op = journal_new_file(engine, "a.bin", content);
  fake->fail_next(4, 503, {}, "/storage/");
  auto failed = run_content(engine, op);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "object storage answered HTTP 503");
  auto stopped = row(engine, op.id);
  EXPECT_EQ(stopped.state, JournalState::Uploading);
  ASSERT_TRUE(stopped.upload_id);

  fake->clear_requests();
  auto landed = run_content(engine, stopped);
  ASSERT_TRUE(landed) << landed.error().message();
  EXPECT_EQ(fake->content(*landed->entry_id), content);
  EXPECT_EQ(fake->count("GET", "/v1/uploads/"), 1u);
  EXPECT_EQ(fake->count("POST", "/v1/uploads/"), 2u);  // the commit that finds nothing, then ours
  EXPECT_EQ(puts("/storage/"), 1u);
  EXPECT_EQ(row(engine, op.id).upload_id, stopped.upload_id);
}

// An expired presigned PUT is refused with 403: the request is dropped and a repeated begin
// of the same upload hands out a fresh one.
TEST_F(Upload, ExpiredPutRequestIsRenewedByBeginningAgain) {
  Engine engine = open();
  std::string content = random_bytes(2000, 4);
  auto op = journal_new_file(engine, "a.bin", content);
  fake->fail_next(1, 403, {}, "/storage/");
  auto landed = run_content(engine, op);
  ASSERT_TRUE(landed) << landed.error().message();
  EXPECT_EQ(fake->content(*landed->entry_id), content);
  EXPECT_EQ(fake->count("POST", "/v1/uploads"), 3u);  // begin, begin again, commit
  EXPECT_EQ(puts("/storage/"), 2u);
}

// A row left "committing" whose upload has expired since: the commit tried first finds it
// lost, the id is forgotten and a new upload is begun, sent and committed in the same call.
TEST_F(Upload, CommittingRowWithAnExpiredUploadBeginsANewOne) {
  Engine engine = open();
  std::string content = random_bytes(4000, 5);
  auto op = journal_new_file(engine, "a.bin", content);
  fake->fail_next(4, 503, {}, "/v1/uploads/");  // every commit attempt
  ASSERT_FALSE(run_content(engine, op));
  auto stopped = row(engine, op.id);
  ASSERT_EQ(stopped.state, JournalState::Committing);
  ASSERT_TRUE(stopped.upload_id);
  fake->expire_upload(*stopped.upload_id);

  auto landed = run_content(engine, stopped);
  ASSERT_TRUE(landed) << landed.error().message();
  EXPECT_EQ(fake->content(*landed->entry_id), content);
  auto after = row(engine, op.id);
  ASSERT_TRUE(after.upload_id);
  EXPECT_NE(after.upload_id, stopped.upload_id);
  EXPECT_EQ(fake->upload(*after.upload_id)->state, "committed");
}

// A commit after sending that reports the upload short or lost fails with the redo error and
// puts the row back; only a lost upload's id is forgotten.
TEST_F(Upload, CommitReportingMissingBytesOrALostUploadAsksForARedo) {
  Engine engine = open();
  for (const char* code : {"size_mismatch", "upload_expired"}) {
    SCOPED_TRACE(code);
    auto op = journal_new_file(engine, code, random_bytes(100, 1));
    fake->fail_next(
        1, 409, fmt::format(R"({{"status":"invalid_request","code":"{}","message":"no"}})", code),
        "/v1/uploads/");
    auto failed = run_content(engine, op);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(
        failed.error().message().starts_with("unexpected API response: upload must be redone: "))
        << failed.error().message();
    auto after = row(engine, op.id);
    EXPECT_EQ(after.state, JournalState::Uploading);
    EXPECT_EQ(after.upload_id.has_value(), std::string_view(code) == "size_mismatch");
  }
}

TEST_F(Upload, NameConflictAbortsTheUploadOnce) {
  Engine engine = open();
  fake->add_file(root, "taken.txt", "old");
  auto op = journal_new_file(engine, "taken.txt", "new");
  auto refused = run_content(engine, op);
  ASSERT_FALSE(refused);
  const auto* api = refused.error().get<CoreError::Api>();
  ASSERT_TRUE(api) << refused.error().message();
  EXPECT_EQ(api->status, Status::NameConflict);
  EXPECT_EQ(fake->count("DELETE", "/v1/uploads/"), 1u);
  EXPECT_EQ(fake->upload(*row(engine, op.id).upload_id)->state, "aborted");
}

// Begin answers an upload that is committed already: nothing is sent, the row moves on to
// "committing" and the upload is committed (the service repeats its answer).
TEST_F(Upload, BeginAnsweringACommittedUploadSendsNothing) {
  Engine engine = open();
  std::string content = random_bytes(700, 9);
  auto op = journal_new_file(engine, "a.bin", content);
  ASSERT_TRUE(run_content(engine, op));
  // As if the id had never been recorded and the row were claimed again.
  ASSERT_TRUE(engine.inner()->db.tx([&](state::Connection& c) -> Result<void> {
    return c.run("update journal set state = 'uploading', upload_id = null where id = ?1", op.id);
  }));
  fake->clear_requests();
  auto again = run_content(engine, row(engine, op.id));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->status, Status::Ok);
  EXPECT_EQ(puts("/storage/"), 0u);
  EXPECT_EQ(row(engine, op.id).state, JournalState::Committing);
}

// ---------------------------------------------------------------------------------------
// Parts

// 250 parts, AfterParts(3) armed: while the point is armed parts go one at a time, so
// exactly three arrive; the next attempt reads them back and presigns the other 247 in
// groups of 100. A busy machine may make a request time out and be sent again, so parts
// and groups are told apart by what they are, not counted as requests.
TEST_F(Upload, PartsResumeWithOnlyTheMissingOnes) {
  FakeOptions options;
  options.multipart_threshold = 1;
  options.part_size = 1024;
  start_fake(options);
  Engine engine = open(FaultPoint::after_parts(3));
  std::string content = random_bytes(250 * 1024 - 100, 2);
  auto op = journal_new_file(engine, "parts.bin", content);

  auto faulted = run_content(engine, op);
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error().message(), "injected fault at AfterParts(3)");
  auto first = put_paths("/storage/");
  const std::set<std::string> sent_first(first.begin(), first.end());
  EXPECT_EQ(sent_first.size(), 3u);
  EXPECT_EQ(row(engine, op.id).state, JournalState::Uploading);

  fake->clear_requests();
  auto landed = run_content(engine, row(engine, op.id));
  ASSERT_TRUE(landed) << landed.error().message();
  EXPECT_EQ(fake->content(*landed->entry_id), content);
  std::vector<std::vector<std::uint32_t>> groups;
  for (const auto& r : fake->requests()) {
    if (!r.path.ends_with("/parts")) continue;
    auto asked = types::json::read<types::PresignParts>(r.body);
    ASSERT_TRUE(asked);
    if (std::ranges::find(groups, asked->part_numbers) == groups.end()) {
      groups.push_back(asked->part_numbers);
    }
  }
  std::vector<std::size_t> sizes;
  for (const auto& g : groups) sizes.push_back(g.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 47}));
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(groups.front().front(), 4u);
  auto again = put_paths("/storage/");
  EXPECT_GE(again.size(), 247u);
  const std::set<std::string> sent_again(again.begin(), again.end());
  EXPECT_EQ(sent_again.size(), 247u);
  for (const auto& p : sent_first) EXPECT_FALSE(sent_again.contains(p)) << p;
}

// The part plan and the upload's size are checked before anything is sent.
TEST_F(Upload, PartPlansThatDoNotFitTheBodyAreRefusedBeforeSending) {
  Engine engine = open();
  std::string content(10, 'x');
  auto op = journal_new_file(engine, "a.bin", content);
  auto path = engine.inner()->cache.object_path(*op.content_sha256);
  ASSERT_TRUE(path);
  struct Case {
    std::int64_t size;
    std::optional<std::int64_t> part_size, part_count;
    std::string text;
  };
  const std::vector<Case> cases = {
      {-1, 4, 3, "negative size"},
      {11, 4, 3, "the upload is 11 bytes but the content to send is 10 bytes"},
      {10, 4, std::nullopt, "multipart upload without a part plan"},
      {10, -4, 3, "bad part size"},
      {10, 4, -1, "bad part count"},
      {10, 4, std::int64_t{1} << 32, "bad part count"},
      {10, 0, 3, "the part plan has parts of 0 bytes"},
      {10, 4, 2, "the part plan of 2 parts of 4 bytes does not cover the upload's 10 bytes"},
      {10, 4, 4, "the part plan of 4 parts of 4 bytes does not cover the upload's 10 bytes"},
      {10, 4, 0, "the part plan of 0 parts of 4 bytes does not cover the upload's 10 bytes"},
      {10, std::int64_t{1} << 62, 5,
       "the part plan of 5 parts of 4611686018427387904 bytes does not cover the upload's 10 "
       "bytes"},
  };
  fake->clear_requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    UploadResponse u;
    u.upload.id = state::new_v7();
    u.upload.state = "open";
    u.upload.size = c.size;
    u.upload.part_size = c.part_size;
    u.upload.part_count = c.part_count;
    auto sent =
        runtime::Runtime::global().block_on(engine.send_bytes(op, types::BeginUpload{}, u, *path));
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().is<CoreError::Unexpected>());
    EXPECT_EQ(sent.error().message(), "unexpected API response: " + c.text);
  }
  EXPECT_TRUE(fake->requests().empty());

  // A presigned part outside the plan is not sent either.
  UploadResponse u;
  u.upload.id = state::new_v7();
  u.upload.state = "open";
  u.upload.size = 10;
  u.upload.part_size = 4;
  u.upload.part_count = 3;
  types::PartsResponse answer{Status::Ok, {{7, types::StorageRequest{}}}};
  answer.parts[0].request.method = "PUT";
  answer.parts[0].request.url = types::Secret(fake->base_url() + "/storage/x");
  fake->fail_next(1, 200, types::json::write(answer), "/v1/uploads/");
  auto sent =
      runtime::Runtime::global().block_on(engine.send_bytes(op, types::BeginUpload{}, u, *path));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            "unexpected API response: the service presigned part 7 of an upload of 3 parts");
  EXPECT_EQ(puts("/storage/"), 0u);
}

// ---------------------------------------------------------------------------------------
// Chunks

// Each fault point on the chunked path: the next attempt begins again under the same key,
// the service lists only the chunks it still lacks, and every chunk is sent once.
TEST_F(Upload, ChunkedUploadResumesAfterEveryFaultPoint) {
  std::string content = random_bytes(12 * kMiB, 21);
  for (FaultPoint point :
       {FaultPoint{FaultKind::AfterBeginBeforeRecord, 0},
        FaultPoint{FaultKind::AfterUploadBeforeCommit, 0}, FaultPoint::after_parts(1),
        FaultPoint::after_parts(2), FaultPoint{FaultKind::AfterCommitBeforeRecord, 0}}) {
    SCOPED_TRACE(point.debug_text());
    start_fake({});  // a workspace that holds no chunk yet
    Engine engine = open(point);
    auto op = journal_new_file(engine, "big.bin", content);
    auto chunks = engine.inner()->db.read(
        [&](state::Connection& c) { return chunked::manifest(c, *op.content_sha256); });
    auto landed = run_through_fault(engine, op, point);
    EXPECT_EQ(landed.status, Status::Ok);
    ASSERT_TRUE(landed.entry_id);
    EXPECT_EQ(fake->content(*landed.entry_id), content);

    chunks = engine.inner()->db.read(
        [&](state::Connection& c) { return chunked::manifest(c, *op.content_sha256); });
    ASSERT_TRUE(chunks);
    std::set<std::string> digests;
    for (const auto& c : *chunks) digests.insert(c.chunk_sha256);
    ASSERT_GE(digests.size(), 3u);
    auto sent = put_paths("/storage/chunks/");
    std::multiset<std::string> sent_set(sent.begin(), sent.end());
    EXPECT_EQ(sent.size(), digests.size());
    for (const auto& p : sent) EXPECT_EQ(sent_set.count(p), 1u) << p;
  }
}

// After a 1% edit in the middle only the chunks around the edit go up again.
TEST_F(Upload, ChunkedUploadSendsOnlyTheChunksTheServiceLacks) {
  Engine engine = open();
  std::string content = random_bytes(24 * kMiB, 5);
  auto first = journal_new_file(engine, "v1.bin", content);
  ASSERT_TRUE(run_content(engine, first));
  std::uint64_t first_bytes = 0;
  for (const auto& r : fake->requests()) {
    if (r.method == "PUT") first_bytes += r.body_size;
  }
  EXPECT_EQ(first_bytes, content.size());

  std::string edited = content;
  std::string patch = random_bytes(content.size() / 100, 6);
  std::copy(patch.begin(), patch.end(), edited.begin() + static_cast<long>(content.size() / 2));
  fake->clear_requests();
  auto second = journal_new_file(engine, "v2.bin", edited);
  auto landed = run_content(engine, second);
  ASSERT_TRUE(landed) << landed.error().message();
  EXPECT_EQ(fake->content(*landed->entry_id), edited);
  std::uint64_t second_bytes = 0;
  for (const auto& r : fake->requests()) {
    if (r.method == "PUT") second_bytes += r.body_size;
  }
  EXPECT_GT(second_bytes, 0u);
  EXPECT_LE(second_bytes, edited.size() * 3 / 10);  // the chunks that hold the edit
}

// A chunk whose upload storage refuses for a moment goes up again whole on the next attempt,
// and the body assembled from the chunks is the file.
TEST_F(Upload, ChunkRefusedForAMomentIsSentAgainWhole) {
  Engine engine = open(std::nullopt, 1);
  std::string content = random_bytes(12 * kMiB, 31);
  auto op = journal_new_file(engine, "big.bin", content);
  fake->fail_later(1, 2, 503, {}, "/storage/chunks/");  // the second chunk, twice
  auto landed = run_content(engine, op);
  ASSERT_TRUE(landed) << landed.error().message();
  EXPECT_EQ(fake->content(*landed->entry_id), content);
  std::uint64_t sent = 0;
  std::size_t puts = 0;
  for (const auto& r : fake->requests()) {
    if (r.method != "PUT" || !r.path.starts_with("/storage/chunks/")) continue;
    ++puts;
    sent += r.body_size;
  }
  auto chunks = engine.inner()->db.read(
      [&](state::Connection& c) { return chunked::manifest(c, *op.content_sha256); });
  ASSERT_TRUE(chunks);
  ASSERT_GE(chunks->size(), 2u);
  EXPECT_EQ(puts, chunks->size() + 2);
  EXPECT_GT(sent, content.size());  // the refused bodies were sent too
}

// A commit that finds the upload lost after the chunks went up asks for a redo instead of
// failing the change; the next attempt begins a new upload under the same key and lands it.
TEST_F(Upload, ChunkedUploadLostBeforeItsCommitIsRedone) {
  Engine engine = open();
  std::string content = random_bytes(3 * kMiB, 8);
  auto op = journal_new_file(engine, "big.bin", content);
  fake->fail_next(1, 409, R"({"status":"invalid_request","code":"upload_expired","message":"x"})",
                  "/v1/uploads/");
  auto failed = run_content(engine, op);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().message().starts_with("unexpected API response: upload must be redone: "))
      << failed.error().message();
  auto stopped = row(engine, op.id);
  EXPECT_EQ(stopped.state, JournalState::Uploading);
  EXPECT_FALSE(stopped.upload_id);
  auto old_upload = fake->last_request("/v1/uploads/");
  ASSERT_TRUE(old_upload);
  auto old_id = types::Uuid::parse(old_upload->path.substr(12, 36));
  ASSERT_TRUE(old_id);
  fake->expire_upload(*old_id);

  auto landed = run_content(engine, stopped);
  ASSERT_TRUE(landed) << landed.error().message();
  EXPECT_EQ(fake->content(*landed->entry_id), content);
  EXPECT_NE(row(engine, op.id).upload_id, *old_id);
}

// What the service asks for is checked against the local chunks before anything is sent.
TEST_F(Upload, ChunkedBeginAnswersThatDoNotFitAreRefused) {
  Engine engine = open();
  std::string content = random_bytes(2 * kMiB, 10);
  auto op = journal_new_file(engine, "big.bin", content);

  UploadResponse single;
  single.status = Status::Ok;
  single.upload.id = state::new_v7();
  single.upload.state = "open";
  single.upload.size = static_cast<std::int64_t>(content.size());
  UploadResponse unknown = single;
  types::ChunkUpload stranger{state::new_v7(), std::string(64, 'a'), 1, types::StorageRequest{}};
  stranger.request->method = "PUT";
  unknown.chunk_uploads.emplace({stranger});

  struct Case {
    UploadResponse answer;
    std::string text;
    std::size_t deletes;
  };
  for (const auto& c :
       {Case{single, "restarting an older single-object upload in chunks", 1},
        Case{unknown, "server asked for unknown chunk " + std::string(64, 'a'), 0}}) {
    SCOPED_TRACE(c.text);
    fake->clear_requests();
    fake->fail_next(1, 200, types::json::write(c.answer), "/v1/uploads");
    auto failed = run_content(engine, row(engine, op.id));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "unexpected API response: " + c.text);
    EXPECT_EQ(fake->count("DELETE", "/v1/uploads/"), c.deletes);
    EXPECT_EQ(puts("/storage/"), 0u);
    EXPECT_EQ(row(engine, op.id).upload_id.has_value(), c.deletes == 0);
  }
}

}  // namespace
}  // namespace vesk::core::testing
