// Chunked upload: a content of 1 MiB and more is cut into content-defined chunks, whose
// locations and manifest are recorded so that later downloads can take them from the cache;
// the upload is begun with the whole chunk list, the service asks only for the chunks it does
// not hold, those are presigned and sent in parallel, and the upload is committed.
//
// Journal moves, each in a transaction of its own: uploading → committing before the commit;
// committing → uploading when a commit tried first for a "committing" row finds the upload
// lost or short (a new begin follows in the same call), when the commit after sending finds
// chunks missing ("chunks must be resent"), and when it finds the upload lost ("upload must
// be redone", which also forgets the upload id). An older single-object upload answered for
// the same key is aborted and its id forgotten.
//
// Locks: one transfer slot from before the begin until the call returns (a commit tried first
// runs before it); the state database's lock for each short transaction, never across a
// request; the fault slot's mutex for a moment at each fault point. Cutting runs on the
// blocking pool; each chunk goes up straight from the cached file, which is never changed in
// place, so no chunk's bytes are held in memory.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/inner.hpp"
#include "engine/upload_support.hpp"
#include "vesk/core/chunked.hpp"

namespace vesk::core::engine {

using types::CommitResponse;
using types::ErrorCode;

namespace {

using chunked::LocalChunk;
using upload::lost_upload;
using upload::move_row;
using upload::record_upload_id;
using upload::refusal_code;

constexpr std::size_t kChunksPerPresign = 500;
constexpr std::size_t kMinChunkConcurrency = 4;

CoreError unexpected(std::string text) { return CoreError::Unexpected{std::move(text)}; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::int64_t saturating_i64(std::uint64_t n) {
  return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(n);
}

// The commit of a row found "committing" says the upload cannot be completed as it is.
bool begin_again(const CoreError& error) {
  auto code = refusal_code(error);
  return lost_upload(error) || code == ErrorCode::ObjectMissing || code == ErrorCode::SizeMismatch;
}

// The commit after sending says chunks did not arrive whole.
bool resend(const CoreError& error) {
  auto code = refusal_code(error);
  return code == ErrorCode::ObjectMissing || code == ErrorCode::SizeMismatch;
}

runtime::Task<Result<void>> send_chunks_in(Engine self, Id upload_id,
                                           std::vector<types::ChunkUpload> chunk_uploads,
                                           std::vector<LocalChunk> chunks,
                                           std::filesystem::path path) {
  std::shared_ptr<Inner> inner = self.inner();
  std::vector<types::ChunkUpload> ready;
  std::vector<Id> unsigned_ids;
  for (auto& c : chunk_uploads) {
    if (c.request) {
      ready.push_back(std::move(c));
    } else {
      unsigned_ids.push_back(c.chunk_id);
    }
  }
  for (std::size_t from = 0; from < unsigned_ids.size(); from += kChunksPerPresign) {
    std::size_t to = std::min(unsigned_ids.size(), from + kChunksPerPresign);
    types::PresignChunks group{{unsigned_ids.begin() + from, unsigned_ids.begin() + to}};
    api::ApiClient api = inner->api;
    auto attempt = [api, upload_id, group] { return api.presign_chunks(upload_id, group); };
    auto presign = inner->transfers.retry("presign chunks", attempt);
    auto presigned = co_await std::move(presign);
    if (!presigned) co_return std::unexpected(std::move(presigned.error()));
    for (auto& c : presigned->chunks) ready.push_back(std::move(c));
  }

  // Every chunk asked for is paired with the first local chunk of its digest before
  // anything is sent.
  std::unordered_map<std::string, std::size_t> by_digest;
  for (std::size_t i = 0; i < chunks.size(); ++i) by_digest.try_emplace(chunks[i].sha256, i);
  struct Work {
    LocalChunk chunk;
    types::StorageRequest request;
  };
  auto work = std::make_shared<std::vector<Work>>();
  work->reserve(ready.size());
  for (auto& c : ready) {
    auto found = by_digest.find(ascii_lower(c.sha256));
    if (found == by_digest.end()) {
      co_return std::unexpected(
          unexpected(fmt::format("server asked for unknown chunk {}", c.sha256)));
    }
    if (!c.request) co_return std::unexpected(unexpected("chunk without URL"));
    work->push_back({chunks[found->second], std::move(*c.request)});
  }

  auto counter = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::size_t limit = std::max<std::size_t>(kMinChunkConcurrency, inner->parallelism);
  upload::Job job = [self, path, work, counter](std::size_t i) {
    const Work& w = (*work)[i];
    return upload::send_range(self, "chunk upload", path, w.request, w.chunk.offset, w.chunk.size,
                              counter);
  };
  auto window = upload::run_window(work->size(), limit, job);
  co_return co_await std::move(window);
}

runtime::Task<Result<CommitResponse>> run_content_chunked_in(Engine self, JournalEntry entry,
                                                             types::BeginUpload begin,
                                                             std::filesystem::path path,
                                                             std::string sha256) {
  std::shared_ptr<Inner> inner = self.inner();
  auto cut_task = runtime::run_blocking([path] { return chunked::chunk_file(path); });
  auto cut = co_await std::move(cut_task);
  if (!cut) co_return std::unexpected(std::move(cut.error()));
  const std::vector<LocalChunk>& chunks = *cut;

  std::vector<chunked::LocationRow> locations;
  std::vector<chunked::ManifestRow> manifest;
  std::vector<types::ChunkSpec> specs;
  locations.reserve(chunks.size());
  manifest.reserve(chunks.size());
  specs.reserve(chunks.size());
  for (const auto& c : chunks) {
    locations.push_back({c.sha256, c.offset, c.size});
    manifest.push_back({c.offset, c.size, c.sha256});
    specs.push_back({c.sha256, saturating_i64(c.size)});
  }
  auto recorded = inner->db.tx([&](state::Connection& c) -> Result<void> {
    if (auto r = chunked::remember(c, sha256, locations); !r) return r;
    return chunked::remember_manifest(c, sha256, manifest);
  });
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  begin.chunks = std::move(specs);

  // The chunks were all sent when an earlier attempt stopped: commit before anything else.
  if (entry.state == JournalState::Committing && entry.upload_id) {
    auto commit = self.commit(entry, *entry.upload_id);
    auto committed = co_await std::move(commit);
    if (committed) co_return committed;
    if (!begin_again(committed.error())) co_return committed;
    auto row = self.journal_row(entry.id);
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (auto moved = move_row(inner->db, *row, JournalState::Committing, JournalState::Uploading);
        !moved) {
      co_return std::unexpected(std::move(moved.error()));
    }
  }

  auto slot_task = inner->transfers.slot();
  auto slot = co_await std::move(slot_task);
  if (!slot) co_return std::unexpected(std::move(slot.error()));

  auto begin_task = self.begin(entry, begin);
  auto upload = co_await std::move(begin_task);
  if (!upload) co_return std::unexpected(std::move(upload.error()));
  const bool committed_already = upload->upload.state == "committed";
  if (upload->upload.state == "open" && !upload->chunk_uploads) {
    // The key names an older single-object upload of this content: give it up and start
    // again in chunks on a later attempt.
    auto abort = inner->api.abort_upload(upload->upload.id);
    (void)co_await std::move(abort);
    if (auto cleared = record_upload_id(inner->db, entry.id, std::nullopt); !cleared) {
      co_return std::unexpected(std::move(cleared.error()));
    }
    co_return std::unexpected(unexpected("restarting an older single-object upload in chunks"));
  }
  if (!committed_already) {
    auto send = self.send_chunks(upload->upload.id,
                                 upload->chunk_uploads.value_or(std::vector<types::ChunkUpload>{}),
                                 chunks, path);
    auto sent = co_await std::move(send);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    if (auto fired = self.fault(FaultPoint{FaultPoint::Kind::AfterUploadBeforeCommit}); !fired) {
      co_return std::unexpected(std::move(fired.error()));
    }
  }

  auto row = self.journal_row(entry.id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (row->state == JournalState::Uploading) {
    if (auto moved = move_row(inner->db, *row, JournalState::Uploading, JournalState::Committing);
        !moved) {
      co_return std::unexpected(std::move(moved.error()));
    }
  }
  auto commit = self.commit(entry, upload->upload.id);
  auto committed = co_await std::move(commit);
  if (committed) co_return committed;
  const bool lost = lost_upload(committed.error());
  if (!lost && !resend(committed.error())) co_return committed;
  row = self.journal_row(entry.id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // A lost upload (it expired while the chunks went up, or was given up) is begun anew on
  // the next attempt, like a lost single-object upload, instead of failing the change.
  if (auto moved =
          move_row(inner->db, *row, JournalState::Committing, JournalState::Uploading, lost);
      !moved) {
    co_return std::unexpected(std::move(moved.error()));
  }
  std::string why = committed.error().message();
  co_return std::unexpected(unexpected(lost ? fmt::format("upload must be redone: {}", why)
                                            : fmt::format("chunks must be resent: {}", why)));
}

}  // namespace

runtime::Task<Result<CommitResponse>> Engine::run_content_chunked(JournalEntry entry,
                                                                  types::BeginUpload begin,
                                                                  std::filesystem::path path,
                                                                  std::string sha256) const {
  return run_content_chunked_in(*this, std::move(entry), std::move(begin), std::move(path),
                                std::move(sha256));
}

runtime::Task<Result<void>> Engine::send_chunks(Id upload_id,
                                                std::vector<types::ChunkUpload> chunk_uploads,
                                                std::vector<chunked::LocalChunk> chunks,
                                                std::filesystem::path path) const {
  return send_chunks_in(*this, upload_id, std::move(chunk_uploads), std::move(chunks),
                        std::move(path));
}

}  // namespace vesk::core::engine
