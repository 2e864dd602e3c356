#pragma once

// The rule a chunk manifest must satisfy, the parser of a SHA-256 text, and the mapping of a
// byte range of a file onto the chunks that hold it. Pure functions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::domain::manifest {

inline constexpr std::size_t kMaxChunks = 200'000;
inline constexpr std::int64_t kMaxChunkSize = 16 * 1024 * 1024;

// One chunk as the service lists it; only read by the check.
struct Located {
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::string sha256;  // hexadecimal
};

// One chunk of a checked manifest.
struct Chunk {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// The byte range start <= x < end inside chunk `index` (0-based position in the manifest).
struct Slice {
  std::size_t index = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const Slice&, const Slice&) = default;
};

// Why a manifest was refused. `chunk` is set for BadSize, GapOrOverlap and BadDigest;
// `total` and `file_size` for WrongTotal.
struct ManifestError {
  enum class Kind : std::uint8_t {
    ChunkCount,
    BadSize,
    GapOrOverlap,
    WrongTotal,
    BadDigest,
    Negative
  };
  Kind kind = Kind::ChunkCount;
  std::size_t chunk = 0;
  std::uint64_t total = 0;
  std::uint64_t file_size = 0;

  std::string message() const;
  friend bool operator==(const ManifestError&, const ManifestError&) = default;
};

// Checks the chunk list of a file of `file_size` bytes: 1 to 200,000 chunks of 1 B to 16 MiB,
// each starting where the previous one ended, with 64 hex digits each, adding up to the file
// size. The first failure is reported.
std::expected<std::vector<Chunk>, ManifestError> check_located(std::span<const Located> chunks,
                                                               std::int64_t file_size);

// The 32 bytes of a 64-digit hexadecimal SHA-256 (either letter case), or nothing.
std::optional<std::array<std::uint8_t, 32>> parse_sha256(std::string_view text);

// The slices of the manifest's chunks that cover `length` bytes from `start`, in manifest order.
std::vector<Slice> slices(std::span<const Chunk> manifest, std::uint64_t start,
                          std::uint64_t length);

}  // namespace vesk::domain::manifest
