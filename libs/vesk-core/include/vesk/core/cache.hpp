#pragma once

// The content cache: file bodies on disk named by the lower-case hex SHA-256 of their
// bytes, `objects/<first two digits>/<64 digits>`, with one `cache_objects` row each.
// Bodies are staged into `tmp/<uuid>` (a local file copied and hashed, or a download
// written through a StageWriter and checked), then installed durably and registered by the
// caller inside its transaction, all while it holds the cache lock:
//
//   auto staged = cache.stage_writer();           // no lock needed for staging
//   ... staged->write(bytes) ...
//   auto body = std::move(*staged).finish(size, sha256);
//   auto permit = cache.lock();  // (or co_await cache.lock_async()) before the database lock
//   auto path = cache.install(*body);
//   db.tx([&](state::Connection& c) { return cache::register_object(c, body->sha256(),
//   body->size()); });
//
// A download is staged by `stage_response`, which hands a stream sink to the request it is
// given and writes and hashes the body as it arrives.
//
// Every path the cache touches is reached from a directory descriptor, one step at a time,
// never following a link: the root by its path (its own last step not followed), each folder
// below it with openat, and each check made on the descriptor it guards. A folder of the
// cache that is a link or another user's is left as it is: at creation the cache goes on in a
// folder beside it, later the operation that meets it fails and names it.
//
// Lock order: the cache lock is taken before the state database's lock and never while it
// is held. Eviction and the start-up sweep take the cache lock themselves. The list of bodies
// recently handed out has a mutex of its own, held only to read or change that list.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "vesk/core/error.hpp"
#include "vesk/core/http.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/core/state.hpp"

namespace vesk::core::cache {

// --- hashing -------------------------------------------------------------------------------

using Digest = std::array<std::uint8_t, 32>;

// A running SHA-256 (OpenSSL EVP).
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();
  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes) {
    update(std::as_bytes(std::span(bytes.data(), bytes.size())));
  }
  Digest finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// The digest as 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> digest);

// --- staged bodies -----------------------------------------------------------------------

// A verified file in `tmp` with its digest and size. Destroying it removes the file at its
// path (ignoring failures: after installation the file is gone from there).
class TempBody {
 public:
  TempBody() = default;  // no file
  TempBody(std::filesystem::path path, std::string sha256, std::uint64_t size)
      : path_(std::move(path)), sha256_(std::move(sha256)), size_(size) {}
  TempBody(TempBody&& o) noexcept;
  TempBody& operator=(TempBody&& o) noexcept;
  ~TempBody();

  const std::filesystem::path& path() const { return path_; }
  const std::string& sha256() const { return sha256_; }  // 64 lower-case hex digits
  std::uint64_t size() const { return size_; }

 private:
  std::filesystem::path path_;
  std::string sha256_;
  std::uint64_t size_ = 0;
};

// A local file copied into `tmp` by ContentCache::stage_file.
class Blob : public TempBody {
 public:
  using TempBody::TempBody;
};

// A written and checked download, from StageWriter::finish.
class Staged : public TempBody {
 public:
  using TempBody::TempBody;
};

// A temporary file open for writing with a running SHA-256. Destroying it unfinished closes
// and removes the file.
class StageWriter {
 public:
  StageWriter(StageWriter&& o) noexcept;
  StageWriter& operator=(StageWriter&&) = delete;
  ~StageWriter();

  Result<void> write(std::span<const std::byte> bytes);
  Result<void> write(std::string_view bytes) {
    return write(std::as_bytes(std::span(bytes.data(), bytes.size())));
  }
  std::uint64_t written() const { return written_; }
  const std::filesystem::path& path() const { return path_; }

  // Flushes the file to disk and checks it: the bytes written must number `size` and hash
  // to `sha256` (compared ignoring ASCII case). On a mismatch the file is removed.
  Result<Staged> finish(std::uint64_t size, std::string_view sha256) &&;

 private:
  friend class ContentCache;
  StageWriter(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void discard();
  // finish(), naming what was checked in the mismatch text ("assembled", "downloaded").
  Result<Staged> finish_as(std::string_view what, std::uint64_t size, std::string_view sha256);

  std::filesystem::path path_;
  int fd_ = -1;
  std::unique_ptr<Sha256> hash_ = std::make_unique<Sha256>();
  std::uint64_t written_ = 0;
};

// --- usage ---------------------------------------------------------------------------------

// What the cached bodies take, and the limit.
struct CacheSize {
  std::uint64_t object_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t max_bytes = 0;
  friend bool operator==(const CacheSize&, const CacheSize&) = default;
};

struct CacheUsage {
  std::uint64_t object_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t kept_bytes = 0;  // what eviction may not remove
  std::uint64_t max_bytes = 0;
  friend bool operator==(const CacheUsage&, const CacheUsage&) = default;
};

// Records a body in `cache_objects` inside the caller's transaction; a known body keeps its
// size and created_at and only gets a new last_access.
Result<void> register_object(state::Connection& c, std::string_view sha256, std::uint64_t size);

// --- the cache -----------------------------------------------------------------------------

class ContentCache {
 public:
  using Guard = runtime::AsyncLock::Guard;
  // Sends a request and delivers its 2xx body to the given sink; how stage_response is
  // given the answer it stores.
  using BodySource = std::function<runtime::Task<Result<http::Response>>(http::Sink)>;

  // How long a body handed out as a path is spared by eviction.
  static constexpr std::chrono::seconds kHandOutGrace{60};

  // How many folders the cache may try: `root`, then "<root>-2" and so on beside it.
  static constexpr int kFolderChoices = 4;

  // Creates root, root/objects and root/tmp privately (0700). When one of them is a link or
  // another user's, it is left as it is and the cache goes on in the next of its folder
  // choices; when none will do, the first refusal is returned, a CoreError::Io that names
  // the folder. root() is the folder chosen. The clock times the grace of bodies handed out.
  static Result<ContentCache> create(
      const std::filesystem::path& root, std::uint64_t max_bytes,
      std::shared_ptr<runtime::Clock> clock = runtime::system_clock());

  const std::filesystem::path& root() const { return s_->root; }
  std::uint64_t max_bytes() const { return s_->max_bytes; }

  // The cache lock: one permit, waiters served in arrival order. Tasks wait for it without
  // blocking (empty when they give up); other threads may block on it.
  runtime::Task<std::optional<Guard>> lock_async() const { return s_->lock.lock(); }
  Guard lock() const { return s_->lock.lock_blocking(); }
  // The lock when it is free and nobody waits for it; empty otherwise.
  std::optional<Guard> try_lock() const { return s_->lock.try_lock(); }
  // How many wait for the lock now.
  std::size_t lock_waiters() const { return s_->lock.waiting(); }

  // objects/<2>/<64> for a digest of exactly 64 characters of 0-9a-f; anything else is
  // CoreError::Integrity "not a sha256: \"…\"". Touches nothing on disk.
  Result<std::filesystem::path> object_path(std::string_view sha256) const;
  // tmp/<new v7 uuid>. Touches nothing on disk.
  std::filesystem::path tmp_path() const;

  // Copies `source` to `tmp` (a path from tmp_path; any other is CoreError::Invalid) in
  // reads of 256 KiB while hashing it, and flushes the copy to disk. Blocking. A failure
  // removes what it wrote.
  Result<Blob> stage_file(const std::filesystem::path& source,
                          const std::filesystem::path& tmp) const;
  // A writer on a new temporary file.
  Result<StageWriter> stage_writer() const;
  // Streams the body that `response` receives into a new temporary file, hashing it on the
  // way. The transfer stops as soon as more than `size` bytes arrived, before any of the
  // surplus is written: CoreError::Integrity "download is longer than the declared {size}
  // bytes". At the end the file is flushed to disk and must hold `size` bytes hashing to
  // `sha256` (any letter case), else CoreError::Integrity "downloaded {count} bytes with
  // sha256 {computed}, expected {size} bytes with {sha256}". The request's own failure is
  // returned as it comes (a broken body is CoreError::Network), a file failure is
  // CoreError::Io. Every failure removes the file.
  runtime::Task<Result<Staged>> stage_response(BodySource response, std::uint64_t size,
                                               std::string sha256) const;
  // Renames the staged file onto its object path and flushes the directory; the caller
  // holds the cache lock and registers the body in the same critical section. A shard that
  // is a link or another user's fails the installation.
  Result<std::filesystem::path> install(const TempBody& body) const;
  // The object path when the body is registered and its file has the recorded length;
  // a registered body whose file is missing or of another length is forgotten. A folder on
  // the way that can't be opened (or is a link) fails the look and forgets nothing. With
  // `size`, the recorded length (the file's, when the path is returned) goes there.
  Result<std::optional<std::filesystem::path>> present(state::Connection& c,
                                                       std::string_view sha256,
                                                       std::uint64_t* size = nullptr) const;

  // Spares the body from eviction for kHandOutGrace from now: a caller was given its path
  // and copies it from there.
  void hand_out(std::string_view sha256) const;

  // The size alone is one read of the cache's own rows; what eviction may not remove
  // (usage's kept_bytes) reads the journal and every entry.
  Result<CacheSize> size(state::Connection& c) const;
  Result<CacheUsage> usage(state::Connection& c) const;
  // Trims the cache to its limit, least recently used first, sparing what is still needed
  // and the bodies handed out within the grace.
  Result<void> evict(const StateDb& db) const;
  // The same for a caller that holds the cache lock already.
  Result<void> evict_locked(const StateDb& db, const Guard& held) const;
  // The start-up clean-up: empties tmp, removes object files without a row and rows
  // without an object file. No link is followed: one inside objects/ is removed as a stray,
  // and tmp, objects/ or a shard that is a link or another user's is left as it is (and
  // counts as unlisted, so no row goes).
  Result<void> sweep(const StateDb& db) const;
  Result<void> sweep_locked(const StateDb& db, const Guard& held) const;

 private:
  struct Shared {
    std::filesystem::path root;
    std::uint64_t max_bytes = 0;
    mutable runtime::AsyncLock lock;
    std::shared_ptr<runtime::Clock> clock;
    mutable std::mutex handed_out_mutex;
    // Digest → when the grace of the body handed out last ends.
    mutable std::map<std::string, runtime::Clock::TimePoint, std::less<>> handed_out;
  };
  explicit ContentCache(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  // The digests still within their grace (forgetting the others).
  std::set<std::string, std::less<>> spared() const;
  static runtime::Task<Result<Staged>> stage_response_in(ContentCache cache, BodySource response,
                                                         std::uint64_t size, std::string sha256);
  std::filesystem::path objects_dir() const { return s_->root / "objects"; }
  std::filesystem::path tmp_dir() const { return s_->root / "tmp"; }

  std::shared_ptr<Shared> s_;
};

}  // namespace vesk::core::cache

namespace vesk::core {
using cache::CacheSize;
using cache::CacheUsage;
using cache::ContentCache;
}  // namespace vesk::core
