#include "vesk/core/cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "vesk/core/log.hpp"
#include "vesk/core/private_dir.hpp"

namespace vesk::core::cache {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyBuffer = 256 * 1024;

// The bodies eviction may remove, least recently used first: none that is the content of
// an active or failed journal operation, the unsynced local content of any entry, or the
// server or hydrated content of a pinned entry.
constexpr std::string_view kEvictable = R"sql(select sha256, size from cache_objects
where sha256 not in (
    select content_sha256 from journal
    where content_sha256 is not null
      and state in ('pending', 'uploading', 'committing', 'failed'))
  and sha256 not in (select local_sha256 from entries where local_sha256 is not null)
  and sha256 not in (select sha256 from entries where pinned = 1 and sha256 is not null)
  and sha256 not in (
    select hydrated_sha256 from entries where pinned = 1 and hydrated_sha256 is not null)
order by last_access asc, sha256 asc)sql";

CoreError io_error(int err) { return CoreError::io_errno(err); }
CoreError io_error(const std::error_code& ec) { return CoreError::io(ec); }

// Writes all of `bytes`, retrying short writes and interruptions.
bool write_all(int fd, const std::byte* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

int create_file(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

Result<void> sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(io_error(err));
  return {};
}

void remove_quietly(const fs::path& p) {
  if (!p.empty()) (void)::unlink(p.c_str());
}

bool is_sha256_name(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

// --- hashing ---------------------------------------------------------------------------------

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::span<const std::byte> bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &n);
  return d;
}

std::string sha256_hex(std::span<const std::uint8_t> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(digest.size() * 2);
  for (auto b : digest) {
    s += kHex[b >> 4];
    s += kHex[b & 0xF];
  }
  return s;
}


// --- staged bodies ---------------------------------------------------------------------------

TempBody::TempBody(TempBody&& o) noexcept
    : path_(std::exchange(o.path_, {})), sha256_(std::move(o.sha256_)), size_(o.size_) {}

TempBody& TempBody::operator=(TempBody&& o) noexcept {
  if (this != &o) {
    remove_quietly(path_);
    path_ = std::exchange(o.path_, {});
    sha256_ = std::move(o.sha256_);
    size_ = o.size_;
  }
  return *this;
}

TempBody::~TempBody() { remove_quietly(path_); }

StageWriter::StageWriter(StageWriter&& o) noexcept
    : path_(std::exchange(o.path_, {})),
      fd_(std::exchange(o.fd_, -1)),
      hash_(std::move(o.hash_)),
      written_(o.written_) {}

StageWriter::~StageWriter() { discard(); }

void StageWriter::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  remove_quietly(std::exchange(path_, {}));
}

Result<void> StageWriter::write(std::span<const std::byte> bytes) {
  hash_->update(bytes);
  if (!write_all(fd_, bytes.data(), bytes.size())) return std::unexpected(io_error(errno));
  written_ += bytes.size();
  return {};
}

Result<Staged> StageWriter::finish(std::uint64_t size, std::string_view sha256) && {
  return finish_as("assembled", size, sha256);
}

Result<Staged> StageWriter::finish_as(std::string_view what, std::uint64_t size,
                                      std::string_view sha256) {
  if (::fsync(fd_) != 0) {
    int err = errno;
    discard();
    return std::unexpected(io_error(err));
  }
  auto digest = hash_->finish();
  std::string hex = sha256_hex(digest);
  if (written_ != size || !text::iequals(hex, sha256)) {
    discard();
    return std::unexpected(
        CoreError::Integrity{fmt::format("{} {} bytes with sha256 {}, expected {} bytes with {}",
                                         what, written_, hex, size, sha256)});
  }
  ::close(std::exchange(fd_, -1));
  return Staged(std::exchange(path_, {}), std::move(hex), written_);
}

Result<void> register_object(state::Connection& c, std::string_view sha256, std::uint64_t size) {
  auto r = c.execute(
      "insert into cache_objects (sha256, size, last_access, created_at) values (?1, ?2, ?3, ?3)\n"
      "on conflict (sha256) do update set last_access = excluded.last_access",
      sha256, size, state::now_ms());
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// --- the cache -------------------------------------------------------------------------------

Result<ContentCache> ContentCache::create(const std::filesystem::path& root,
                                          std::uint64_t max_bytes,
                                          std::shared_ptr<runtime::Clock> clock) {
  for (const auto& dir : {root, root / "objects", root / "tmp"}) {
    if (auto r = private_dir::create_private_dir_all(dir); !r) {
      return std::unexpected(io_error(r.error()));
    }
  }
  auto s = std::make_shared<Shared>();
  s->root = root;
  s->max_bytes = max_bytes;
  s->clock = std::move(clock);
  return ContentCache(std::move(s));
}

Result<std::filesystem::path> ContentCache::object_path(std::string_view sha256) const {
  if (!is_sha256_name(sha256)) {
    return std::unexpected(CoreError::Integrity{"not a sha256: " + text::quoted(sha256)});
  }
  return objects_dir() / std::string(sha256.substr(0, 2)) / std::string(sha256);
}

std::filesystem::path ContentCache::tmp_path() const {
  return tmp_dir() / state::new_v7().to_string();
}

Result<Blob> ContentCache::stage_file(const std::filesystem::path& source,
                                      const std::filesystem::path& tmp) const {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(io_error(errno));
  int out = create_file(tmp);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return std::unexpected(io_error(err));
  }
  auto fail = [&](int err) -> Result<Blob> {
    ::close(in);
    ::close(out);
    return std::unexpected(io_error(err));
  };
  std::vector<std::byte> buf(kCopyBuffer);
  Sha256 hash;
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    auto len = static_cast<std::size_t>(n);
    hash.update(std::span(buf.data(), len));
    if (!write_all(out, buf.data(), len)) return fail(errno);
    total += len;
  }
  if (::fsync(out) != 0) return fail(errno);
  ::close(in);
  ::close(out);
  return Blob(tmp, sha256_hex(hash.finish()), total);
}

Result<StageWriter> ContentCache::stage_writer() const {
  auto path = tmp_path();
  if (auto r = private_dir::create_private_dir_all(path.parent_path()); !r) {
    return std::unexpected(io_error(r.error()));
  }
  int fd = create_file(path);
  if (fd < 0) return std::unexpected(io_error(errno));
  return StageWriter(std::move(path), fd);
}

runtime::Task<Result<Staged>> ContentCache::stage_response(BodySource response, std::uint64_t size,
                                                           std::string sha256) const {
  return stage_response_in(*this, std::move(response), size, std::move(sha256));
}

runtime::Task<Result<Staged>> ContentCache::stage_response_in(ContentCache cache,
                                                              BodySource response,
                                                              std::uint64_t size,
                                                              std::string sha256) {
  auto writer = cache.stage_writer();
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  // Written on the transport's thread while the body arrives; read here only after the
  // request has ended and the transport has let go of the sink.
  struct Progress {
    explicit Progress(StageWriter w) : writer(std::move(w)) {}
    StageWriter writer;
    std::uint64_t count = 0;
    bool too_long = false;
    std::optional<CoreError> write_error;
  };
  auto progress = std::make_shared<Progress>(std::move(*writer));
  auto sink = http::Sink::stream([progress, size](std::span<const std::byte> piece) {
    progress->count += piece.size();
    if (progress->count > size) {
      progress->too_long = true;
      return false;
    }
    if (auto w = progress->writer.write(piece); !w) {
      progress->write_error = std::move(w.error());
      return false;
    }
    return true;
  });
  auto answer = co_await response(std::move(sink));
  // The transport may hold the sink a moment longer: the file goes now, not with it.
  auto failed = [&](CoreError e) -> Result<Staged> {
    progress->writer.discard();
    return std::unexpected(std::move(e));
  };
  if (progress->too_long) {
    co_return failed(
        CoreError::Integrity{fmt::format("download is longer than the declared {} bytes", size)});
  }
  if (progress->write_error) co_return failed(std::move(*progress->write_error));
  if (!answer) co_return failed(std::move(answer.error()));
  co_return progress->writer.finish_as("downloaded", size, sha256);
}

Result<std::filesystem::path> ContentCache::install(const TempBody& body) const {
  auto target = object_path(body.sha256());
  if (!target) return target;
  auto parent = target->parent_path();
  if (parent.empty()) return std::unexpected(CoreError::Invalid{"object path has no parent"});
  if (auto r = private_dir::create_private_dir_all(parent); !r) {
    return std::unexpected(io_error(r.error()));
  }
  if (::rename(body.path().c_str(), target->c_str()) != 0) return std::unexpected(io_error(errno));
  if (auto r = sync_dir(parent); !r) return std::unexpected(std::move(r.error()));
  return target;
}

Result<std::optional<std::filesystem::path>> ContentCache::present(state::Connection& c,
                                                                   std::string_view sha256) const {
  auto size = c.query_optional(
      "select size from cache_objects where sha256 = ?1",
      [](const state::Row& r) { return r.get<std::int64_t>(0); }, sha256);
  if (!size) return std::unexpected(std::move(size.error()));
  auto path = object_path(sha256);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*size) return std::optional<std::filesystem::path>();

  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode) && static_cast<std::int64_t>(st.st_size) == **size) {
      auto r = c.execute("update cache_objects set last_access = ?2 where sha256 = ?1", sha256,
                         state::now_ms());
      if (!r) return std::unexpected(std::move(r.error()));
      return std::optional(std::move(*path));
    }
  } else if (errno != ENOENT && errno != ENOTDIR) {
    // Not examined: the body may be intact, so it is not forgotten.
    return std::unexpected(io_error(errno));
  }
  auto r = c.execute("delete from cache_objects where sha256 = ?1", sha256);
  if (!r) return std::unexpected(std::move(r.error()));
  remove_quietly(*path);
  return std::optional<std::filesystem::path>();
}

void ContentCache::hand_out(std::string_view sha256) const {
  auto until = s_->clock->now() + kHandOutGrace;
  std::lock_guard lock(s_->handed_out_mutex);
  auto [it, fresh] = s_->handed_out.try_emplace(std::string(sha256), until);
  if (!fresh && it->second < until) it->second = until;
}

std::set<std::string, std::less<>> ContentCache::spared() const {
  auto now = s_->clock->now();
  std::set<std::string, std::less<>> out;
  std::lock_guard lock(s_->handed_out_mutex);
  std::erase_if(s_->handed_out, [&](const auto& kv) { return kv.second <= now; });
  for (const auto& [sha, until] : s_->handed_out) out.insert(sha);
  return out;
}

Result<CacheUsage> ContentCache::usage(state::Connection& c) const {
  struct Totals {
    std::int64_t count, bytes;
  };
  auto totals = c.query_row("select count(*), coalesce(sum(size), 0) from cache_objects",
                            [](const state::Row& r) -> Result<Totals> {
                              auto n = r.get<std::int64_t>(0);
                              if (!n) return std::unexpected(std::move(n.error()));
                              auto b = r.get<std::int64_t>(1);
                              if (!b) return std::unexpected(std::move(b.error()));
                              return Totals{*n, *b};
                            });
  if (!totals) return std::unexpected(std::move(totals.error()));
  static const std::string kEvictableBytes =
      fmt::format("select coalesce(sum(size), 0) from ({})", kEvictable);
  auto evictable = c.query_value<std::int64_t>(kEvictableBytes);
  if (!evictable) return std::unexpected(std::move(evictable.error()));
  CacheUsage u;
  u.object_count = non_negative(totals->count);
  u.total_bytes = non_negative(totals->bytes);
  std::uint64_t free_able = non_negative(*evictable);
  u.kept_bytes = u.total_bytes > free_able ? u.total_bytes - free_able : 0;
  u.max_bytes = max_bytes();
  return u;
}

Result<void> ContentCache::evict(const StateDb& db) const {
  auto held = lock();
  return evict_locked(db, held);
}

Result<void> ContentCache::evict_locked(const StateDb& db, const Guard&) const {
  struct Body {
    std::string sha256;
    std::int64_t size;
  };
  const auto keep = spared();
  auto evicted = db.tx([&](state::Connection& c) -> Result<std::vector<Body>> {
    std::vector<Body> gone;
    auto sum = c.query_value<std::int64_t>("select coalesce(sum(size), 0) from cache_objects");
    if (!sum) return std::unexpected(std::move(sum.error()));
    std::uint64_t total = non_negative(*sum);
    if (total <= max_bytes()) return gone;
    auto candidates = c.query_all(kEvictable, [](const state::Row& r) -> Result<Body> {
      auto sha = r.get<std::string>(0);
      if (!sha) return std::unexpected(std::move(sha.error()));
      auto size = r.get<std::int64_t>(1);
      if (!size) return std::unexpected(std::move(size.error()));
      return Body{std::move(*sha), *size};
    });
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    for (auto& b : *candidates) {
      if (total <= max_bytes()) break;
      if (keep.contains(b.sha256)) continue;
      auto r = c.execute("delete from cache_objects where sha256 = ?1", b.sha256);
      if (!r) return std::unexpected(std::move(r.error()));
      std::uint64_t size = non_negative(b.size);
      total = total > size ? total - size : 0;
      gone.push_back(std::move(b));
    }
    return gone;
  });
  if (!evicted) return std::unexpected(std::move(evicted.error()));

  std::uint64_t bytes = 0;
  for (const auto& b : *evicted) {
    bytes += non_negative(b.size);
    if (auto path = object_path(b.sha256)) remove_quietly(*path);
  }
  if (!evicted->empty()) {
    log::emit(log::Level::Debug, "vesk_core::cache", "evicted cached content",
              {{"objects", std::to_string(evicted->size())}, {"bytes", std::to_string(bytes)}});
  }
  return {};
}

Result<void> ContentCache::sweep(const StateDb& db) const {
  auto held = lock();
  return sweep_locked(db, held);
}

Result<void> ContentCache::sweep_locked(const StateDb& db, const Guard&) const {
  std::error_code ec;
  for (fs::directory_iterator it(tmp_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }

  auto known = db.read([](state::Connection& c) {
    return c.query_all("select sha256 from cache_objects order by sha256",
                       [](const state::Row& r) { return r.get<std::string>(0); });
  });
  if (!known) return std::unexpected(std::move(known.error()));
  // Sorted by the database (binary order, as std::string compares); a flag per digest marks
  // the ones whose file was found.
  std::vector<char> seen(known->size(), 0);
  auto find_known = [&](std::string_view name) -> std::ptrdiff_t {
    auto it = std::lower_bound(known->begin(), known->end(), name);
    return it != known->end() && *it == name ? it - known->begin() : -1;
  };

  // A directory that exists but can't be listed hides bodies that may be intact: then no
  // row is taken for a missing file.
  bool examined_all = true;
  fs::directory_iterator top(objects_dir(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) examined_all = false;
  for (fs::directory_iterator end; !ec && top != end; top.increment(ec)) {
    // Entry types are read without following links: a link is a stray entry, never a way
    // out of the cache.
    std::error_code type_ec;
    auto type = top->symlink_status(type_ec).type();
    if (type == fs::file_type::symlink) {
      remove_quietly(top->path());
      continue;
    }
    if (type != fs::file_type::directory) continue;
    std::error_code sub_ec;
    fs::directory_iterator sub(top->path(), sub_ec);
    for (fs::directory_iterator send; !sub_ec && sub != send; sub.increment(sub_ec)) {
      std::error_code link_ec;
      auto index = find_known(sub->path().filename().native());
      if (index >= 0 && !sub->is_symlink(link_ec)) {
        seen[static_cast<std::size_t>(index)] = 1;
      } else {
        remove_quietly(sub->path());
      }
    }
    if (sub_ec) examined_all = false;
  }
  if (ec && ec != std::errc::no_such_file_or_directory) examined_all = false;

  if (!examined_all || std::find(seen.begin(), seen.end(), 0) == seen.end()) return {};
  return db.tx([&](state::Connection& c) -> Result<void> {
    for (std::size_t i = 0; i < known->size(); ++i) {
      if (seen[i]) continue;
      auto r = c.execute("delete from cache_objects where sha256 = ?1", (*known)[i]);
      if (!r) return std::unexpected(std::move(r.error()));
    }
    return {};
  });
}

}  // namespace vesk::core::cache
