#pragma once

// Content-defined chunking of local files (FastCDC, two bytes per step, normalized chunking),
// positional reads of chunk bytes, and the chunk tables of the state database: a file's
// manifest (its chunk list, keyed by the whole content's SHA-256) and the locations of chunks
// inside cached bodies.
//
// The database functions take the open connection and run inside the caller's StateDb
// closure; their writes join the caller's transaction.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/core/error.hpp"
#include "vesk/core/state.hpp"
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

// The chunk list of a download that came without a single request, once it passes the
// manifest rule against the response's size; unchanged, in the service's order. No chunk
// list, or one that fails the rule, is CoreError::Unexpected.
Result<std::vector<types::ChunkDownload>> checked_chunks(const types::DownloadResponse& download);

// Stores a file's manifest under its content's SHA-256, the position in `rows` as ordinal.
// Rows already stored under the same digest and ordinal are left as they are.
Result<void> remember_manifest(state::Connection& c, std::string_view file_sha256,
                               std::span<const ManifestRow> rows);

// The manifest stored under `file_sha256`, in ordinal order; empty when there is none.
Result<std::vector<ManifestRow>> manifest(state::Connection& c, std::string_view file_sha256);

// Records where chunks lie inside the cached body `blob_sha256`, which must be registered
// already. A chunk already recorded in that body keeps its first location.
Result<void> remember(state::Connection& c, std::string_view blob_sha256,
                      std::span<const LocationRow> rows);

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
// it through one buffer of `max_size` bytes whose halves take turns: one is read and cut on
// the calling thread while a thread of the call's own hashes the other. An empty file gives
// no chunks. Blocking; a failure to open or read is CoreError::Io.
Result<std::vector<LocalChunk>> chunk_file(const std::filesystem::path& path);
// The same with other sizes and masks and another buffer size (at least 2 bytes); the cuts
// are those of `cut_point` on the whole content, whatever the buffer size.
Result<std::vector<LocalChunk>> chunk_file_with(const std::filesystem::path& path,
                                                const CutParams& params,
                                                std::size_t buffer_size);

// Reads exactly `len` bytes at `offset` of the file at `path`. A file that ends earlier is
// CoreError::Io, like a failure to open or read.
Result<std::vector<std::uint8_t>> read_exact_at(const std::filesystem::path& path,
                                                std::uint64_t offset, std::size_t len);

}  // namespace vesk::core::chunked
