// Chunks found inside cached bodies, chunks fetched from object storage, and the assembly of
// a chunked download: a window of four fetches written strictly in list order, the first
// error in list order deciding the result, the manifest checked before any request, over-long
// chunk bodies stopped at their declared size, and no staged file left behind.

#include <gtest/gtest.h>

#include <atomic>

#include "concurrency/loopback.hpp"
#include "engine/download_fixture.hpp"
#include "vesk/core/chunked.hpp"

namespace vesk::core::testing {
namespace {

using Chunks = DownloadTest;

std::string bytes_text(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

// Waits (without a deadline of its own: ctest's time limit catches a hang) until `done`.
template <class F>
void wait_until(F done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

class LocalChunks : public DownloadTest {
 protected:
  // Records that the chunk lies at `offset` inside the cached body `blob`.
  void locate(std::string_view chunk, const std::string& blob, std::uint64_t offset) {
    auto r = inner().db.tx([&](state::Connection& c) {
      chunked::LocationRow row{sha256_hex_of(chunk), offset, chunk.size()};
      return chunked::remember(c, blob, std::span(&row, 1));
    });
    ASSERT_TRUE(r) << r.error().message();
  }
  Result<std::optional<std::vector<std::uint8_t>>> find(std::string_view chunk) {
    return engine_.local_chunk(sha256_hex_of(chunk), chunk.size());
  }
};

TEST_F(LocalChunks, TakesTheFirstCachedBodyThatStillHoldsTheChunk) {
  auto gone = cache_body("xxCHUNKxx");
  auto kept = cache_body("yyyyCHUNK");
  locate("CHUNK", gone, 2);
  locate("CHUNK", kept, 4);
  fs::remove(object_path(gone));
  auto got = find("CHUNK");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ(bytes_text(**got), "CHUNK");
  auto slice = engine_.local_slice(sha256_hex_of("CHUNK"), 5, 1, 3);
  ASSERT_TRUE(slice && *slice);
  EXPECT_EQ(bytes_text(**slice), "HUN");
}

TEST_F(LocalChunks, SkipsWhatNoLongerMatches) {
  auto body = cache_body("abcdef");
  locate("cde", body, 2);
  auto shorter = cache_body("ab");
  locate("cde", shorter, 1);  // runs past the end of its body

  // Exact digests only in the lookup; a body rewritten in place no longer hashes right.
  auto upper = sha256_hex_of("cde");
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto got = engine_.local_chunk(upper, 3);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  got = find("cde");
  ASSERT_TRUE(got && *got);
  std::ofstream(object_path(body), std::ios::binary | std::ios::trunc) << "abXdef";
  got = find("cde");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  got = find("never recorded");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

// A chunked file of `n` chunks of distinct sizes, known locally.
struct ChunkedFile {
  types::Entry entry;
  std::vector<std::string> chunks;
  std::string whole() const {
    std::string w;
    for (const auto& c : chunks) w += c;
    return w;
  }
};

ChunkedFile chunked_file(vesk::testing::FakeService& fake, const types::Uuid& parent, int n) {
  ChunkedFile f;
  for (int i = 0; i < n; ++i) f.chunks.push_back(std::string(3000 + i, static_cast<char>('A' + i)));
  f.entry = fake.add_chunked_file(parent, fmt::format("file{}.bin", n), f.chunks);
  return f;
}

TEST_F(Chunks, WritesInListOrderWithAWindowOfFour) {
  auto f = chunked_file(*fake_, ws_.root_entry_id, 9);
  auto response = answer(f.entry.id);
  fake_->clear_requests();
  // The first chunk is slow to arrive; the three behind it finish first.
  fake_->slow_next_body(chunk_path(f.chunks[0]), std::chrono::milliseconds(20), 500);
  auto staged = run(engine_.assemble(response));
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(read_file(staged->path()), f.whole());
  EXPECT_EQ(staged->sha256(), sha256_hex_of(f.whole()));
  EXPECT_EQ(storage_gets(), 9u);
}

TEST_F(Chunks, AStuckFirstChunkHoldsBackTheFifthAndItsErrorWins) {
  auto f = chunked_file(*fake_, ws_.root_entry_id, 6);
  auto response = answer(f.entry.id);
  fake_->clear_requests();
  fake_->stall_next_body(chunk_path(f.chunks[0]));
  fake_->fail_next(1, 404, {}, chunk_path(f.chunks[2]));  // fails first, but lies behind
  auto pending = runtime::Runtime::global().spawn(engine_.assemble(response));
  wait_until([&] { return storage_gets() >= 4; });
  EXPECT_EQ(fake_->count("GET", chunk_path(f.chunks[4])), 0u);
  fake_->release_stalls();  // the first chunk's connection closes mid-body
  auto staged = pending.get();
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind(), CoreError::Kind::Network) << staged.error().message();
  EXPECT_EQ(fake_->count("GET", chunk_path(f.chunks[4])), 0u);
  EXPECT_EQ(staged_files(), 0u);
}

TEST_F(Chunks, TheManifestIsCheckedBeforeAnyFetch) {
  auto f = chunked_file(*fake_, ws_.root_entry_id, 3);
  auto response = answer(f.entry.id);
  fake_->clear_requests();
  response.size += 1;
  auto staged = run(engine_.assemble(response));
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind(), CoreError::Kind::Unexpected);
  EXPECT_TRUE(
      staged.error().message().starts_with("unexpected API response: invalid chunk manifest: "))
      << staged.error().message();
  EXPECT_EQ(storage_gets(), 0u);
  EXPECT_EQ(staged_files(), 0u);
}

TEST_F(Chunks, MismatchingChunksAndWholes) {
  auto f = chunked_file(*fake_, ws_.root_entry_id, 5);
  auto response = answer(f.entry.id);

  auto wrong_chunk = response;
  (*wrong_chunk.chunks)[3].sha256 = sha256_hex_of("something else");
  auto staged = run(engine_.assemble(wrong_chunk));
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(),
            fmt::format("integrity check failed: chunk {} doesn't match its hash or size",
                        sha256_hex_of("something else")));

  auto wrong_whole = response;
  wrong_whole.sha256 = sha256_hex_of("not the file");
  staged = run(engine_.assemble(wrong_whole));
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(),
            fmt::format("integrity check failed: assembled {} bytes with sha256 {}, expected {} "
                        "bytes with {}",
                        f.whole().size(), sha256_hex_of(f.whole()), f.whole().size(),
                        sha256_hex_of("not the file")));
  EXPECT_EQ(staged_files(), 0u);

  // A single chunk covering the body is a list like any other; a negative size is refused.
  auto one = fake_->add_chunked_file(ws_.root_entry_id, "one.bin", {"solo"});
  staged = run(engine_.assemble(answer(one.id)));
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(read_file(staged->path()), "solo");
  auto negative = (*response.chunks)[0];
  negative.size = -1;
  auto bytes = run(engine_.fetch_chunk(negative));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "unexpected API response: negative chunk size");
}

TEST_F(Chunks, CachedChunksAreTakenWithoutARequestUnlessTheirCopyIsDamaged) {
  auto f = chunked_file(*fake_, ws_.root_entry_id, 4);
  auto response = answer(f.entry.id);
  auto blob = cache_body(f.chunks[1] + f.chunks[2]);
  auto r = inner().db.tx([&](state::Connection& c) {
    std::vector<chunked::LocationRow> rows = {
        {sha256_hex_of(f.chunks[1]), 0, f.chunks[1].size()},
        {sha256_hex_of(f.chunks[2]), f.chunks[1].size(), f.chunks[2].size()}};
    return chunked::remember(c, blob, rows);
  });
  ASSERT_TRUE(r);
  fake_->clear_requests();
  auto staged = run(engine_.assemble(response));
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(read_file(staged->path()), f.whole());
  EXPECT_EQ(storage_gets(), 2u);
  EXPECT_EQ(fake_->count("GET", chunk_path(f.chunks[1])), 0u);

  // The cached copy of chunk 2 is damaged (same size): it is fetched after all.
  std::string damaged = f.chunks[1] + f.chunks[2];
  damaged[f.chunks[1].size() + 5] ^= 1;
  std::ofstream(object_path(blob), std::ios::binary | std::ios::trunc) << damaged;
  fake_->clear_requests();
  staged = run(engine_.assemble(response));
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(storage_gets(), 3u);
  EXPECT_EQ(fake_->count("GET", chunk_path(f.chunks[2])), 1u);
}

TEST_F(Chunks, AnOverlongChunkBodyIsStoppedAtItsDeclaredSize) {
  std::atomic<std::uint64_t> sent{0};
  LoopbackServer endless([&](httplib::Server& s) {
    s.Get("/chunk", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [&](std::size_t, httplib::DataSink& sink) {
                                         sent += 65536;
                                         return sink.write(std::string(65536, 'z').data(), 65536);
                                       });
    });
    s.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("zzz", "application/octet-stream");
    });
  });
  types::ChunkDownload chunk;
  chunk.size = 100'000;
  chunk.sha256 = sha256_hex_of(std::string(100'000, 'z'));
  chunk.request.method = "GET";
  chunk.request.url = types::Secret(endless.url("/chunk"));
  auto bytes = run(engine_.fetch_chunk(chunk));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(
      bytes.error().message(),
      fmt::format("integrity check failed: chunk {} doesn't match its hash or size", chunk.sha256));
  EXPECT_LT(sent.load(), std::uint64_t{64} << 20);

  chunk.request.url = types::Secret(endless.url("/short"));
  bytes = run(engine_.fetch_chunk(chunk));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind(), CoreError::Kind::Integrity);
}

}  // namespace
}  // namespace vesk::core::testing
