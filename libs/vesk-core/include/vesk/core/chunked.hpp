#pragma once

// Content-defined chunking of local files (FastCDC, two bytes per step, normalized chunking)
// and positional reads of chunk bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "vesk/types/versions.hpp"

namespace vesk::core::chunked {

// One chunk of a local file: its first byte's position, its length (at least 1) and the
// lower-case hexadecimal SHA-256 of its bytes.
struct LocalChunk {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string sha256;

  friend bool operator==(const LocalChunk&, const LocalChunk&) = default;
};

// One row of a file's manifest: a chunk's place in the file and its SHA-256.
struct ManifestRow {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string chunk_sha256;

  friend bool operator==(const ManifestRow&, const ManifestRow&) = default;
};

// Where a chunk lies inside a cached body.
struct LocationRow {
  std::string sha256;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;

  friend bool operator==(const LocationRow&, const LocationRow&) = default;
};

// The manifest rows of a download's chunk list, in its order; a negative offset or size
// becomes 0. No chunk list gives no rows.
std::vector<ManifestRow> manifest_of(const types::DownloadResponse& download);

// The same chunks as locations inside the downloaded body.
std::vector<LocationRow> locations(const types::DownloadResponse& download);

// The sizes and masks of the cut-point search. `mask_s` applies below the average size,
// `mask_l` above it; their one-bit left shifts are derived. `min_size` is at least 2.
struct CutParams {
  std::size_t min_size;
  std::size_t avg_size;
  std::size_t max_size;
  std::uint64_t mask_s;
  std::uint64_t mask_l;
};

// What `chunk_file` cuts with: 256 KiB / 2 MiB / 8 MiB, normalization level 1.
inline constexpr CutParams kFileParams{
    .min_size = 262'144,
    .avg_size = 2'097'152,
    .max_size = 8'388'608,
    .mask_s = 0x0000d93767537000,
    .mask_l = 0x0000d91747537000,
};

// The length of the first chunk of `data`: all of it when it is at most `min_size`, else
// between `min_size` and min(size, `max_size`).
std::size_t cut_point(std::span<const std::uint8_t> data, const CutParams& params);

// Cuts the file at `path` into chunks with `kFileParams` and hashes each one, streaming
// it through one buffer of `max_size` bytes. An empty file gives no chunks.
std::expected<std::vector<LocalChunk>, std::error_code> chunk_file(
    const std::filesystem::path& path);

// Reads exactly `len` bytes at `offset` of the file at `path`; a file that ends earlier is
// an error.
std::expected<std::vector<std::uint8_t>, std::error_code> read_exact_at(
    const std::filesystem::path& path, std::uint64_t offset, std::size_t len);

}  // namespace vesk::core::chunked
