/*
 * Exercises the chunk-list rules of a manifest. check_located takes located chunks and a file size
 * and gives plain offset and size pairs, or an error whose text is compared word for word. Most
 * lists come from sized, which lays chunks end to end, and a test then spoils a field to reach a
 * particular refusal. The last two tests cover turning a hex digest into bytes and cutting a byte
 * range into pieces of chunks.
 */
#include "vesk/domain/manifest.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vesk::domain::manifest {
namespace {

// A well-formed digest, so that a refusal comes from the digest check only where a test replaces
// it.
const std::string kDigest(64, 'a');

// Each offset is the sum of the sizes before it: {4, 6} gives offsets 0 and 4. Sizes are not
// checked here, so zero and negative ones reach check_located.
std::vector<Located> sized(std::initializer_list<std::int64_t> sizes) {
  std::vector<Located> out;
  std::int64_t offset = 0;
  for (auto s : sizes) {
    out.push_back({offset, s, kDigest});
    offset += s;
  }
  return out;
}

TEST(Manifest, AcceptsAWellFormedList) {
  auto chunks = sized({4, 6});
  chunks[1].sha256 = std::string(64, 'F');  // upper-case digits are accepted
  auto m = check_located(chunks, 10);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, (std::vector<Chunk>{{0, 4}, {4, 6}}));

  EXPECT_TRUE(check_located(sized({kMaxChunkSize}), kMaxChunkSize));
}

TEST(Manifest, ChunkCountBounds) {
  // One-byte chunks keep the offsets contiguous and the total equal to the count, which leaves the
  // count as the one thing at its limit.
  std::vector<Located> many(kMaxChunks);
  for (std::size_t i = 0; i < many.size(); ++i)
    many[i] = {static_cast<std::int64_t>(i), 1, kDigest};
  EXPECT_TRUE(check_located(many, kMaxChunks));
  many.push_back({static_cast<std::int64_t>(kMaxChunks), 1, kDigest});
  const auto too_many = check_located(many, kMaxChunks + 1);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "a chunked file has 1 to 200,000 chunks");
  // An empty list adds up to a file size of 0, yet it is refused for its count.
  EXPECT_EQ(check_located({}, 0).error().kind, ManifestError::Kind::ChunkCount);
}

TEST(Manifest, RefusalsAndTheirMessages) {
  struct Case {
    const char* name;
    std::vector<Located> chunks;
    std::int64_t file_size;
    std::string message;
  };
  std::vector<Located> gap = sized({4, 4});
  gap[1].offset = 5;
  // The second chunk has a zero size and a wrong start as well, so this row also fixes that a
  // negative offset is reported first.
  std::vector<Located> negative_offset = sized({4, 0});
  negative_offset[1].offset = -1;
  std::vector<Located> short_digest = sized({4, 4});
  short_digest[1].sha256 = std::string(63, 'a');
  std::vector<Located> letter_g = sized({4});
  letter_g[0].sha256[10] = 'g';
  // Breaks two rules at once to fix the order: the size is reported before the digest.
  std::vector<Located> size_and_digest = sized({0});
  size_and_digest[0].sha256 = "x";
  const Case cases[] = {
      {"too big", sized({kMaxChunkSize + 1}), kMaxChunkSize + 1, "chunk 0 is not 1 B to 16 MiB"},
      {"zero size", sized({3, 0}), 3, "chunk 1 is not 1 B to 16 MiB"},
      {"negative size", sized({-2}), 0, "chunk 0 is not 1 B to 16 MiB"},
      {"gap", gap, 8, "chunk 1 doesn't start where the previous one ended"},
      {"negative offset first", negative_offset, 4, "negative size or offset"},
      {"negative file size", sized({4}), -1, "negative size or offset"},
      {"wrong total", sized({4, 6}), 11, "chunk sizes add up to 10, not the file's 11 bytes"},
      {"short digest", short_digest, 8, "chunk 1's sha256 isn't 64 hex characters"},
      {"letter g", letter_g, 4, "chunk 0's sha256 isn't 64 hex characters"},
      {"size before digest", size_and_digest, 0, "chunk 0 is not 1 B to 16 MiB"},
  };
  for (const auto& c : cases) {
    const auto r = check_located(c.chunks, c.file_size);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(Manifest, ParseSha256) {
  const std::string text = "00ff10Ab" + std::string(56, '0');
  const auto d = parse_sha256(text);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)[0], 0x00);
  EXPECT_EQ((*d)[1], 0xFF);
  EXPECT_EQ((*d)[2], 0x10);
  EXPECT_EQ((*d)[3], 0xAB);
  // 63 digits, 65 digits, then 64 characters with one that isn't hex.
  EXPECT_FALSE(parse_sha256(text.substr(1)));
  EXPECT_FALSE(parse_sha256(text + "0"));
  EXPECT_FALSE(parse_sha256("0g" + text.substr(2)));
}

TEST(Manifest, Slices) {
  const std::vector<Chunk> m = {{0, 4}, {4, 4}};
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t start, length;
    std::vector<Slice> want;
  };
  // A slice is a chunk's index, then start and end within that chunk, the end exclusive. Bytes 2
  // to 6 take 2 to 4 of chunk 0 and 0 to 2 of chunk 1.
  const Case cases[] = {
      {2, 4, {{0, 2, 4}, {1, 0, 2}}},
      {8, 4, {}},
      {0, 0, {}},
      {4, 4, {{1, 0, 4}}},
      {3, 1, {{0, 3, 4}}},
      {1, kMax, {{0, 1, 4}, {1, 0, 4}}},  // the range end holds at the largest value
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slices(m, c.start, c.length), c.want) << c.start << "+" << c.length;
  }
  // Here the chunk's own end would pass the largest value too. Both ends are held at kMax, which
  // leaves one byte, from 1 to 2 within the chunk.
  const std::vector<Chunk> at_top = {{kMax - 2, 5}};
  EXPECT_EQ(slices(at_top, kMax - 1, 10), (std::vector<Slice>{{0, 1, 2}}));
}

}  // namespace
}  // namespace vesk::domain::manifest
