/*
 * Checks that content is cut into the same chunks whether it sits in memory or is streamed from
 * disk, and that chunk lists are converted, validated and stored correctly. A plain cut-point
 * search is the reference for cut_point; cut_all then repeats cut_point over a whole buffer and is
 * in turn the reference for the file functions. So when the plain comparison fails, look there
 * first: the streaming tests lean on cut_point being right. The last tests take a download's chunk
 * list through row conversion, validation and the database tables, using temporary directories for
 * whatever touches the disk.
 */
#include "vesk/core/chunked.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support.hpp"
#include "vesk/core/cache.hpp"
#include "vesk/core/state.hpp"

namespace vesk::core::chunked {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// Builds the expected digests with cache::Sha256. The literal digest in SmallFiles, for the single
// byte 0x61, is the one value here that doesn't come from that class.
std::string sha256_hex_of(std::span<const std::uint8_t> bytes) {
  cache::Sha256 hash;
  hash.update(std::as_bytes(bytes));
  return cache::sha256_hex(hash.finish());
}

Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Deterministic varied content.
Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  // The standard fixes the output sequence of mt19937_64, so a seed gives the same words with each
  // standard library.
  std::mt19937_64 gen(seed);
  Bytes out(n);
  // Copies eight bytes per word and cuts the last copy short: n = 10 copies 8 bytes, then 2. With
  // n = 0 the loop doesn't run and the empty vector's pointer is never used.
  for (std::size_t k = 0; k < n; k += 8) {
    const std::uint64_t word = gen();
    std::memcpy(out.data() + k, &word, std::min<std::size_t>(8, n - k));
  }
  return out;
}

// The chunk lengths of `data` when cut in memory, chunk after chunk.
std::vector<std::size_t> cut_all(std::span<const std::uint8_t> data, const CutParams& params) {
  // The loop ends because cut_point has to return at least 1 for non-empty data; a result of 0
  // would repeat forever. The sizes add up to the length of the data.
  std::vector<std::size_t> sizes;
  while (!data.empty()) {
    const std::size_t size = cut_point(data, params);
    sizes.push_back(size);
    data = data.subspan(size);
  }
  return sizes;
}

// The cut-point search written as plainly as possible, one two-byte step at a time.
std::size_t plain_cut_point(std::span<const std::uint8_t> data, const CutParams& params) {
  // Built once, at the first call. Entry b is the first eight bytes, most significant first, of
  // the MD5 of 64 copies of the byte b.
  static const auto gear = [] {
    std::array<std::uint64_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
      const std::array<unsigned char, 64> block = [b] {
        std::array<unsigned char, 64> same{};
        same.fill(static_cast<unsigned char>(b));
        return same;
      }();
      std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
      EVP_Digest(block.data(), block.size(), md.data(), nullptr, EVP_md5(), nullptr);
      for (int k = 0; k < 8; ++k) table[b] = table[b] << 8 | md[k];
    }
    return table;
  }();
  const std::size_t n = data.size();
  // Data no longer than the minimum is one chunk and is never hashed.
  if (n <= params.min_size) return n;
  const std::size_t end = std::min(n, params.max_size);
  // Up to center the mask is mask_s, after it mask_l. Data shorter than the average size puts
  // center at its end, so the second loop then has nothing to do.
  const std::size_t center = n >= params.avg_size ? params.avg_size : n;
  std::uint64_t hash = 0;
  // i counts pairs of bytes, so an odd minimum rounds down: 5 starts the search at byte 4. The
  // first byte that can be returned as a length is therefore 2 * (min_size / 2), which is 0 for a
  // minimum of 1; the tests use minimums of 2 and more.
  std::size_t i = params.min_size / 2;
  for (; i < center / 2; ++i) {
    const std::size_t a = 2 * i;
    // Two one-byte steps of hash = (hash << 1) + gear folded into one. After the first byte the
    // value is already shifted once too far, which is why it is tested against the mask shifted
    // left by one; adding the second byte brings it back in line with the plain mask.
    hash = (hash << 2) + (gear[data[a]] << 1);
    // The shift binds tighter than the &. The returned length is a, so the byte just hashed,
    // data[a], belongs to the next chunk: where a chunk ends depends on the byte after it.
    if ((hash & params.mask_s << 1) == 0) return a;
    hash += gear[data[a + 1]];
    if ((hash & params.mask_s) == 0) return a + 1;
  }
  // Goes on with the same i and hash; restarting either would move the later cuts. With an odd end
  // the last byte isn't looked at: end = 7 tests bytes up to 5 and then returns 7.
  for (; i < end / 2; ++i) {
    const std::size_t a = 2 * i;
    hash = (hash << 2) + (gear[data[a]] << 1);
    if ((hash & params.mask_l << 1) == 0) return a;
    hash += gear[data[a + 1]];
    if ((hash & params.mask_l) == 0) return a + 1;
  }
  // No cut was found, so the chunk takes all the data there is, up to the maximum size.
  return end;
}

// Many buffers, sizes and masks, from masks that cut every few hundred bytes to ones that
// never cut, against the plain search.
TEST(CutPoint, AgreesWithThePlainSearch) {
  std::mt19937_64 gen(42);
  const std::uint64_t masks[] = {0x0000000000000101, 0x0000000001030300, 0x0000d90303530000,
                                 0x0000d93767537000, 0xffffffffffffffff};
  for (int round = 0; round < 400; ++round) {
    // Each size is built on the one before, which keeps min <= avg <= max, equal sizes included.
    const std::size_t min_size = 2 + gen() % 3'000;
    const std::size_t avg_size = min_size + gen() % 6'000;
    const std::size_t max_size = avg_size + gen() % 12'000;
    const CutParams params{min_size, avg_size, max_size, masks[gen() % std::size(masks)],
                           masks[gen() % std::size(masks)]};
    // Lengths run from 0 to max_size + 1,999, so rounds can fall below the minimum, between the
    // bounds and past the maximum.
    const Bytes data = random_bytes(gen() % (max_size + 2'000), gen());
    ASSERT_EQ(cut_point(data, params), plain_cut_point(data, params))
        << "round " << round << ", " << data.size() << " bytes, " << min_size << "/" << avg_size
        << "/" << max_size;
  }
}

// Gives each test a directory of its own, named after the process and the test, so that tests
// running side by side in several processes don't share files.
class ChunkFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vesk-chunked-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by a run that ended before TearDown may have the same name if the process
    // id is used again, so it is emptied first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writing to a name again replaces the old content, which the tests that loop over one name rely
  // on. The stream is closed on return, so the bytes have been handed to the system before the
  // caller reads the path.
  fs::path write(const std::string& name, std::span<const std::uint8_t> bytes) {
    const fs::path path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  fs::path dir_;
};

TEST(CutPoint, PublishedVectorsOnTheTestImage) {
  const fs::path image = VESK_SOURCE_DIR "/../shared/fixtures/SekienAkashita.jpg";
  if (!fs::exists(image)) GTEST_SKIP() << "fixture not present: " << image;
  const Bytes data = read_all(image);
  // The expected sizes hold for exactly these bytes, so a different image should fail here and not
  // as a puzzling list of cuts.
  ASSERT_EQ(data.size(), 109'466u);

  struct Case {
    CutParams params;
    std::vector<std::size_t> sizes;
  };
  // Each list adds up to 109,466. The first two share a cut: 21,325 + 17,140 + 28,084 = 66,549,
  // the first length of the second list. In the third no cut is found before the end, and the file
  // stays whole.
  const Case cases[] = {
      {{4'096, 16'384, 65'535, 0x0000d90f03530000, 0x0000d90303530000},
       {21'325, 17'140, 28'084, 18'217, 24'700}},
      {{8'192, 32'768, 131'072, 0x0000d90303537000, 0x0000d90313530000}, {66'549, 42'917}},
      {{16'384, 65'536, 262'144, 0x0000d90703537000, 0x0000d90f03530000}, {109'466}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_all(data, c.params), c.sizes) << "average " << c.params.avg_size;
  }
}

TEST_F(ChunkFileTest, SmallFiles) {
  // An empty file gives an empty list, not one chunk of size 0.
  EXPECT_EQ(chunk_file(write("empty", {})).value(), std::vector<LocalChunk>{});

  const Bytes one = {0x61};
  EXPECT_EQ(chunk_file(write("one", one)).value(),
            (std::vector<LocalChunk>{
                {0, 1, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"}}));

  // A file of exactly 262,144 bytes is still one chunk; ChunksTileTheFileAsInMemory starts one
  // byte above this.
  const Bytes minimum = random_bytes(262'144, 1);
  EXPECT_EQ(chunk_file(write("minimum", minimum)).value(),
            (std::vector<LocalChunk>{{0, 262'144, sha256_hex_of(minimum)}}));
}

TEST_F(ChunkFileTest, ZerosAreCutAtTheMaximum) {
  // Unvarying content meets no cut, so the maximum decides: 20 MiB is twice 8,388,608 bytes plus 4
  // MiB. As all bytes are equal, both full chunks share a digest, and the last chunk's can be
  // taken from the front of the buffer.
  const Bytes zeros(20u << 20, 0);
  const auto chunks = chunk_file(write("zeros", zeros)).value();
  const std::string full = sha256_hex_of(std::span(zeros).first(8'388'608));
  const std::string rest = sha256_hex_of(std::span(zeros).first(4u << 20));
  EXPECT_EQ(chunks,
            (std::vector<LocalChunk>{
                {0, 8'388'608, full}, {8'388'608, 8'388'608, full}, {16'777'216, 4u << 20, rest}}));
}

// Streaming through the 8 MiB buffer cuts where cutting the whole content in memory does,
// and the chunks tile the file within the size bounds.
TEST_F(ChunkFileTest, ChunksTileTheFileAsInMemory) {
  // One byte above the size that stays whole, one byte more than the 8 MiB buffer holds, and a
  // length that needs the buffer refilled several times.
  for (const std::size_t size :
       {std::size_t{262'145}, std::size_t{8'388'609}, std::size_t{(27u << 20) + 12'345}}) {
    SCOPED_TRACE(size);
    const Bytes data = random_bytes(size, size);
    const fs::path path = write("varied", data);
    const auto chunks = chunk_file(path).value();
    const auto expected_sizes = cut_all(data, kFileParams);
    // Stops the test here on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(chunks.size(), expected_sizes.size());
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      EXPECT_EQ(chunks[k].offset, offset);
      EXPECT_EQ(chunks[k].size, expected_sizes[k]);
      EXPECT_LE(chunks[k].size, kFileParams.max_size);
      // The last chunk ends where the file does and may be shorter than the minimum.
      if (k + 1 < chunks.size()) {
        EXPECT_GE(chunks[k].size, kFileParams.min_size);
      }
      EXPECT_EQ(chunks[k].sha256, sha256_hex_of(std::span(data).subspan(offset, chunks[k].size)));
      offset += chunks[k].size;
    }
    EXPECT_EQ(offset, size);
    // Chunking the unchanged file again must give the same list.
    EXPECT_EQ(chunk_file(path).value(), chunks);
  }
}

// Whatever the buffer size (down to two bytes), the sizes and masks, odd or even, streaming
// through the two halves of the buffer cuts where the whole content is cut in memory and
// hashes each chunk whole.
TEST_F(ChunkFileTest, StreamingCutsAsInMemoryWithAnyBuffer) {
  std::mt19937_64 gen(7);
  const std::uint64_t masks[] = {0x0000000000000101, 0x0000000001030300, 0x0000d90303530000,
                                 0xffffffffffffffff};
  for (int round = 0; round < 150; ++round) {
    const std::size_t min_size = 2 + gen() % 700;
    const std::size_t avg_size = min_size + gen() % 1'500;
    // The added 1 keeps the maximum strictly above the average here, unlike in the in-memory test.
    const std::size_t max_size = avg_size + 1 + gen() % 3'000;
    const CutParams params{min_size, avg_size, max_size, masks[gen() % std::size(masks)],
                           masks[gen() % std::size(masks)]};
    const std::size_t buffers[] = {2, 3, 1 + gen() % 64, 1 + gen() % 5'000, max_size};
    // Two of the choices can come out as 1, which is raised to 2, the smallest buffer tried. Small
    // buffers make one chunk span many reads; with max_size a whole chunk fits.
    const std::size_t buffer = std::max<std::size_t>(2, buffers[gen() % std::size(buffers)]);
    // Tiny buffers hand a file over in many turns: keep their files small.
    const Bytes data = random_bytes(gen() % (buffer < 64 ? 4'000 : 40'000), gen());
    const fs::path path = write("stream", data);
    SCOPED_TRACE(fmt::format("round {}: {} bytes, {}/{}/{}, buffer {}", round, data.size(),
                             min_size, avg_size, max_size, buffer));
    const auto chunks = chunk_file_with(path, params, buffer);
    ASSERT_TRUE(chunks.has_value());
    const auto sizes = cut_all(data, params);
    ASSERT_EQ(chunks->size(), sizes.size());
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      // Asserts stop at the first wrong chunk: one shifted cut would otherwise bring a failure for
      // most chunks after it.
      ASSERT_EQ((*chunks)[k].offset, offset);
      ASSERT_EQ((*chunks)[k].size, sizes[k]);
      ASSERT_EQ((*chunks)[k].sha256, sha256_hex_of(std::span(data).subspan(offset, sizes[k])));
      offset += sizes[k];
    }
  }
}

TEST_F(ChunkFileTest, AnEditKeepsTheChunksBeforeIt) {
  Bytes data = random_bytes(24u << 20, 7);
  const auto before = chunk_file(write("before", data)).value();
  const std::size_t edit = data.size() / 2;
  // Flipping all bits is certain to change the byte, whatever its value.
  data[edit] ^= 0xff;
  const auto after = chunk_file(write("after", data)).value();

  // Counts the chunks that end strictly before the edit. One that ends exactly at it doesn't
  // count, because the search hashes the byte after a chunk before it cuts there, so the edit
  // could move that end.
  std::size_t kept = 0;
  while (kept < before.size() && before[kept].offset + before[kept].size < edit) ++kept;
  // With fewer than two untouched chunks the comparison would show little. before[kept] exists, as
  // the chunks reach the end of the file and the edit is in its middle.
  ASSERT_GE(kept, 2u);
  ASSERT_GT(after.size(), kept);
  for (std::size_t k = 0; k < kept; ++k) EXPECT_EQ(after[k], before[k]);
  EXPECT_NE(after[kept].sha256, before[kept].sha256);
}

// Pins the exact texts: a file that can't be opened and one that can't be read are worded
// differently, the second with "I/O error:".
TEST_F(ChunkFileTest, FailuresAreIoErrors) {
  const auto missing = chunk_file(dir_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "local file: No such file or directory (os error 2)");

  const auto directory = chunk_file(dir_);  // opens, but reading a directory fails
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "local file: I/O error: Is a directory (os error 21)");
}

TEST_F(ChunkFileTest, ReadExactAt) {
  const Bytes data = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const fs::path path = write("twelve", data);
  // Bytes 5 to 11 end exactly at the end of the file, and so does the empty read at 12; both are
  // allowed.
  EXPECT_EQ(read_exact_at(path, 5, 7).value(), (Bytes{5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(read_exact_at(path, 12, 0).value(), Bytes{});
  // A read that can't be filled is an error, never a shorter result: 10 bytes from 5 would find
  // just 7, and 40 lies past the end.
  for (const auto& [at, len] : {std::pair<std::uint64_t, std::size_t>{5, 10}, {40, 1}}) {
    const auto short_read = read_exact_at(path, at, len);
    ASSERT_FALSE(short_read.has_value()) << at;
    EXPECT_TRUE(short_read.error().is<CoreError::Io>()) << short_read.error().message();
  }
  const auto missing = read_exact_at(dir_ / "missing", 0, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "local file: No such file or directory (os error 2)");
}

TEST(DownloadRows, ManifestAndLocationsFollowTheChunkList) {
  types::DownloadResponse download;
  EXPECT_TRUE(manifest_of(download).empty());
  EXPECT_TRUE(locations(download).empty());

  // Negative numbers become 0 on the way into rows: offset -5 and size -1 both turn into 0 while
  // the other fields pass unchanged. The two row types order their fields differently, with the
  // digest last in one and first in the other.
  download.chunks = std::vector<types::ChunkDownload>{
      {.offset = -5, .size = 3, .sha256 = "aa", .request = {}},
      {.offset = 3, .size = -1, .sha256 = "bb", .request = {}},
  };
  EXPECT_EQ(manifest_of(download), (std::vector<ManifestRow>{{0, 3, "aa"}, {3, 0, "bb"}}));
  EXPECT_EQ(locations(download), (std::vector<LocationRow>{{"aa", 0, 3}, {"bb", 3, 0}}));
}

// 64 hex letters, the length of a SHA-256 in hex. The location test prints the first letter to
// tell them apart.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
const std::string kDigestC(64, 'c');

types::ChunkDownload chunk(std::int64_t offset, std::int64_t size, const std::string& sha256) {
  return {.offset = offset, .size = size, .sha256 = sha256, .request = {}};
}

TEST(CheckedChunks, PassesAValidListAndRefusesTheRest) {
  types::DownloadResponse download;
  download.size = 10;
  download.chunks = std::vector{chunk(0, 4, kDigestA), chunk(4, 6, kDigestB)};
  const auto ok = checked_chunks(download);
  VESK_ASSERT_OK(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].sha256, kDigestA);
  EXPECT_EQ((*ok)[1].offset, 4);

  struct Case {
    std::optional<std::vector<types::ChunkDownload>> chunks;
    std::string message;
  };
  // The file's size stays 10 in all cases. The last list breaks two rules, since 4 + 5 is 9 and
  // chunk 1 starts at 5 and not at 4; the expected text shows that the gap is reported before the
  // sum. Chunks are numbered from 0.
  const Case cases[] = {
      {std::nullopt, "unexpected API response: download has neither a request nor chunks"},
      {std::vector<types::ChunkDownload>{},
       "unexpected API response: invalid chunk manifest: a chunked file has 1 to 200,000 chunks"},
      {std::vector{chunk(0, 4, kDigestA), chunk(4, 5, kDigestB)},
       "unexpected API response: invalid chunk manifest: chunk sizes add up to 9, not the "
       "file's 10 bytes"},
      {std::vector{chunk(0, 4, kDigestA), chunk(5, 5, kDigestB)},
       "unexpected API response: invalid chunk manifest: chunk 1 doesn't start where the "
       "previous one ended"},
  };
  for (const auto& c : cases) {
    download.chunks = c.chunks;
    const auto refused = checked_chunks(download);
    ASSERT_FALSE(refused.has_value()) << c.message;
    EXPECT_TRUE(refused.error().is<CoreError::Unexpected>());
    EXPECT_EQ(refused.error().message(), c.message);
  }
}

class ChunkTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = StateDb::open(dir_ / "state.sqlite3");
    VESK_ASSERT_OK(db);
    db_.emplace(std::move(*db));
  }

  // A table name can't be a bound parameter, so it is put into the text. A failed read gives -1,
  // which no real count can equal.
  std::int64_t count(std::string_view table) {
    return db_
        ->read([&](state::Connection& c) {
          return c.query_value<std::int64_t>(fmt::format("select count(*) from {}", table));
        })
        .value_or(-1);
  }

  testing::TempDir dir_;
  // Declared after dir_ and so destroyed first: the database is closed before its directory object
  // goes away.
  std::optional<StateDb> db_;
};

TEST_F(ChunkTablesTest, AManifestIsKeptAsFirstStored) {
  const std::vector<ManifestRow> first = {
      {0, 5, kDigestA}, {5, 7, kDigestB}, {12, UINT64_MAX, kDigestC}};
  // Storing under a known digest succeeds but changes nothing. Offsets 1 and 3 aren't in the first
  // list, so rows merged from the second would show up.
  const std::vector<ManifestRow> second = {{0, 1, kDigestC}, {1, 2, kDigestC}, {3, 4, kDigestC}};
  for (const auto* rows : {&first, &second}) {
    VESK_ASSERT_OK(
        db_->tx([&](state::Connection& c) { return remember_manifest(c, kDigestA, *rows); }));
  }
  const auto stored = db_->read([](state::Connection& c) { return manifest(c, kDigestA); });
  VESK_ASSERT_OK(stored);
  // An offset or size beyond the signed range is stored as the signed maximum.
  auto expected = first;
  expected[2].size = INT64_MAX;
  EXPECT_EQ(*stored, expected);

  // kDigestB is a chunk of the stored manifest but has none itself; that reads as an empty list,
  // not as an error.
  const auto unknown = db_->read([](state::Connection& c) { return manifest(c, kDigestB); });
  VESK_ASSERT_OK(unknown);
  EXPECT_TRUE(unknown->empty());
}

TEST_F(ChunkTablesTest, LocationsBelongToARegisteredBody) {
  const std::vector<LocationRow> rows = {{kDigestB, 0, 4}, {kDigestC, 4, 4}, {kDigestB, 8, 4}};

  const auto unregistered =
      db_->tx([&](state::Connection& c) { return remember(c, kDigestA, rows); });
  ASSERT_FALSE(unregistered.has_value());
  EXPECT_TRUE(unregistered.error().is<CoreError::Db>()) << unregistered.error().message();

  // The body's row must exist before its locations, and both can be written in one transaction.
  VESK_ASSERT_OK(db_->tx([&](state::Connection& c) -> Result<void> {
    if (auto r = cache::register_object(c, kDigestA, 12); !r) return r;
    return remember(c, kDigestA, rows);
  }));
  // The chunk that occurs twice keeps its first location.
  const auto where = db_->read([&](state::Connection& c) {
    return c.query_all(
        "select sha256, offset, size from chunk_locations where blob_sha256 = ?1 order by sha256",
        [](const state::Row& r) -> Result<std::string> {
          return fmt::format("{}@{}+{}", r.get<std::string>(0).value().substr(0, 1),
                             r.get<std::int64_t>(1).value(), r.get<std::int64_t>(2).value());
        },
        kDigestA);
  });
  VESK_ASSERT_OK(where);
  EXPECT_EQ(*where, (std::vector<std::string>{"b@0+4", "c@4+4"}));

  // Removing the body's row takes its locations with it, with no separate delete.
  VESK_ASSERT_OK(db_->tx([&](state::Connection& c) {
    return c.execute("delete from cache_objects where sha256 = ?1", kDigestA);
  }));
  EXPECT_EQ(count("chunk_locations"), 0);
}

}  // namespace
}  // namespace vesk::core::chunked
