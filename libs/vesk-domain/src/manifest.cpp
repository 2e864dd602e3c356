/*
 * Checks that a file's chunks cover it from byte 0 to its end without gaps, decodes digests, and
 * works out which parts of which chunks a byte range needs. `check_located` turns signed,
 * unchecked input into unsigned `Chunk`s, the form that `slices` reads. It stops at the first
 * problem and hands it back as a `ManifestError`, whose `message` words it from the fields filled
 * in for that kind. No state is kept between calls.
 */
#include "vesk/domain/manifest.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

namespace vesk::domain::manifest {
namespace {

// Gives -1 for a character that isn't a hex digit, so callers must test the sign before they use
// the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex_digest(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return hex_value(c) >= 0; });
}

// Clamps where plain addition would wrap: 10 plus 2^64-1 gives 2^64-1, not 9.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

std::string ManifestError::message() const {
  switch (kind) {
    case Kind::ChunkCount:
      return "a chunked file has 1 to 200,000 chunks";
    case Kind::BadSize:
      return fmt::format("chunk {} is not 1 B to 16 MiB", chunk);
    case Kind::GapOrOverlap:
      return fmt::format("chunk {} doesn't start where the previous one ended", chunk);
    case Kind::WrongTotal:
      return fmt::format("chunk sizes add up to {}, not the file's {} bytes", total, file_size);
    case Kind::BadDigest:
      return fmt::format("chunk {}'s sha256 isn't 64 hex characters", chunk);
    case Kind::Negative:
      return "negative size or offset";
  }
  return {};
}

std::expected<std::vector<Chunk>, ManifestError> check_located(std::span<const Located> chunks,
                                                               std::int64_t file_size) {
  using Kind = ManifestError::Kind;
  const auto fail = [](Kind kind, std::size_t chunk = 0) {
    return std::unexpected(ManifestError{.kind = kind, .chunk = chunk});
  };
  if (chunks.empty() || chunks.size() > kMaxChunks) return fail(Kind::ChunkCount);
  if (file_size < 0) return fail(Kind::Negative);

  std::vector<Chunk> out;
  out.reserve(chunks.size());
  // At most 200,000 chunks of 16 MiB each: the total cannot overflow.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Located& c = chunks[i];
    // Tested before the cast below, which would turn -1 into 2^64-1 and have it reported as a gap.
    if (c.offset < 0) return fail(Kind::Negative);
    if (c.size < 1 || c.size > kMaxChunkSize) return fail(Kind::BadSize, i);
    // `total` is the end of the previous chunk, so the first offset must be 0, and sizes 5 and 3
    // need offsets 0 and 5.
    if (static_cast<std::uint64_t>(c.offset) != total) return fail(Kind::GapOrOverlap, i);
    if (!is_hex_digest(c.sha256)) return fail(Kind::BadDigest, i);
    out.push_back({static_cast<std::uint64_t>(c.offset), static_cast<std::uint64_t>(c.size)});
    total += static_cast<std::uint64_t>(c.size);
  }
  if (total != static_cast<std::uint64_t>(file_size)) {
    return std::unexpected(ManifestError{.kind = Kind::WrongTotal,
                                         .total = total,
                                         .file_size = static_cast<std::uint64_t>(file_size)});
  }
  return out;
}

std::optional<std::array<std::uint8_t, 32>> parse_sha256(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "af" gives 10 << 4 | 15 = 175.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Each slice holds a chunk's index and a half-open range counted from that chunk's start. With two
// chunks of 10 bytes, start 5 and length 10 give {0, 5, 10} and {1, 0, 5}.
std::vector<Slice> slices(std::span<const Chunk> manifest, std::uint64_t start,
                          std::uint64_t length) {
  std::vector<Slice> out;
  if (length == 0) return out;
  const std::uint64_t range_end = saturating_add(start, length);
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    const Chunk& c = manifest[i];
    const std::uint64_t chunk_end = saturating_add(c.offset, c.size);
    if (c.offset >= range_end || chunk_end <= start) continue;
    const std::uint64_t s = start > c.offset ? start - c.offset : 0;
    const std::uint64_t e = std::min(chunk_end, range_end) - c.offset;
    // An empty chunk inside the range gets this far with s and e both 0 and is left out.
    if (s < e) out.push_back({i, s, e});
  }
  return out;
}

}  // namespace vesk::domain::manifest
