// Chunking hands each half of its buffer to a hashing thread while it reads and cuts the
// other: run many turns of it here, where the thread sanitizer sees them too.

#include "vesk/core/chunked.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../support.hpp"
#include "vesk/core/cache.hpp"

namespace vesk::core::chunked {
namespace {

TEST(ChunkPipeline, ManyTurnsGiveTheChunksOfTheWholeContent) {
  testing::TempDir dir;
  std::mt19937_64 gen(11);
  std::vector<std::uint8_t> data(300'000);
  for (auto& b : data) b = static_cast<std::uint8_t>(gen());
  const auto path = dir / "file";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));

  const CutParams params{2'000, 8'000, 30'000, 0x0000d90303530000, 0x0000d90f03530000};
  for (const std::size_t buffer : {std::size_t{64}, std::size_t{97}, std::size_t{4096}}) {
    SCOPED_TRACE(buffer);
    auto chunks = chunk_file_with(path, params, buffer);
    VESK_ASSERT_OK(chunks);
    std::span<const std::uint8_t> rest(data);
    std::uint64_t offset = 0;
    for (const auto& chunk : *chunks) {
      const std::size_t size = cut_point(rest, params);
      ASSERT_EQ(chunk.offset, offset);
      ASSERT_EQ(chunk.size, size);
      cache::Digest digest{};
      EVP_Digest(rest.data(), size, digest.data(), nullptr, EVP_sha256(), nullptr);
      ASSERT_EQ(chunk.sha256, cache::sha256_hex(digest));
      rest = rest.subspan(size);
      offset += size;
    }
    EXPECT_TRUE(rest.empty());
  }
}

}  // namespace
}  // namespace vesk::core::chunked
