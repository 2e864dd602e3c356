#include "vesk/core/cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "vesk/core/log.hpp"
#include "vesk/core/private_dir.hpp"
#include "vesk/domain/manifest.hpp"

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

// How a refusal of a folder that is not the cache's own ends.
constexpr std::string_view kLeftAlone = "; it is left as it is";

// An open descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int fd_ = -1;
};

// The cache reaches every path from a directory descriptor, one step at a time, and never
// follows a link on the way: the root by its path (its own last step not followed), then each
// folder below it with openat. With `make` a missing folder is made and the folder must be
// the user's own (open_private_dir). A folder that is a link, no folder or another user's is
// left as it is, logged, and the step fails with a text that names it.
Result<Fd> open_step(int at, const fs::path& shown, const char* name, bool make) {
  int err = 0;
  int fd = -1;
  if (make) {
    auto opened = private_dir::open_private_dir(at, name);
    fd = opened ? *opened : -1;
    err = opened ? 0 : opened.error().value();
  } else {
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    err = fd < 0 ? errno : 0;
  }
  if (fd >= 0) return Fd(fd);
  if (err != ENOTDIR && err != ELOOP && err != EPERM) return std::unexpected(io_error(err));
  log::emit(log::Level::Warn, "vesk_core::cache", "left a folder that is not the cache's own",
            {{"folder", shown.string()}});
  return std::unexpected(CoreError::Io{
      {}, fmt::format("the cache folder {} is {}{}", text::quoted(shown.string()),
                      err == EPERM ? "another user's" : "a link or no folder", kLeftAlone)});
}

// The cache's folder `name` (objects, tmp), reached from its root.
Result<Fd> open_in(const fs::path& root, const char* name, bool make) {
  auto top = open_step(AT_FDCWD, root, root.c_str(), make);
  if (!top) return top;
  return open_step(top->get(), root / name, name, make);
}

// The folder that holds a staged body: `path` is <root>/tmp/<name>.
Result<Fd> open_holder(const fs::path& path, bool make) {
  const fs::path folder = path.parent_path();
  return open_in(folder.parent_path(), folder.filename().c_str(), make);
}

// The shard of objects/ that holds the object `sha256` (64 hex digits).
Result<Fd> open_shard(const fs::path& root, std::string_view sha256, bool make) {
  auto objects = open_in(root, "objects", make);
  if (!objects) return objects;
  const std::string shard(sha256.substr(0, 2));
  return open_step(objects->get(), root / "objects" / shard, shard.c_str(), make);
}

// Whether a failure is a folder of the cache that is not its own (open_step's text).
bool not_own(const CoreError& e) {
  const auto* io = e.get<CoreError::Io>();
  return io != nullptr && !io->code && io->text.ends_with(kLeftAlone);
}

// Makes the cache's folders at `root` where missing and checks that each is its own.
Result<void> prepare(const fs::path& root) {
  auto top = open_step(AT_FDCWD, root, root.c_str(), true);
  if (!top) return std::unexpected(std::move(top.error()));
  for (const char* name : {"objects", "tmp"}) {
    auto folder = open_step(top->get(), root / name, name, true);
    if (!folder) return std::unexpected(std::move(folder.error()));
  }
  return {};
}

// Creates a new file `name` in the folder `dir` for writing, never through a link.
int create_in(int dir, const char* name) {
  return ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// Removes the staged file at `path` from the folder that holds it, ignoring failures.
void remove_quietly(const fs::path& path) {
  if (path.empty()) return;
  if (auto holder = open_holder(path, false)) {
    (void)::unlinkat(holder->get(), path.filename().c_str(), 0);
  }
}

bool is_sha256_name(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A directory opened without following a link at its last step and listed through its
// descriptor. error() is the errno of the opening or of the listing, 0 while all went well.
class Listing {
 public:
  // `name` relative to the directory `at` (or AT_FDCWD).
  Listing(int at, const char* name) {
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      error_ = errno;
      return;
    }
    dir_ = ::fdopendir(fd);
    if (dir_ == nullptr) {
      error_ = errno;
      ::close(fd);
    }
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  ~Listing() {
    if (dir_ != nullptr) ::closedir(dir_);
  }

  int error() const { return error_; }
  int fd() const { return ::dirfd(dir_); }
  // Whether the directory opened is the user's (true when it could not be opened at all).
  bool own() const {
    struct stat st {};
    return dir_ == nullptr || ::fstat(fd(), &st) != 0 || st.st_uid == ::geteuid();
  }

  // The next entry but "." and "..", or null at the end (or on an error).
  const dirent* next() {
    if (dir_ == nullptr) return nullptr;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir_);
      if (e == nullptr) {
        if (errno != 0) error_ = errno;
        return nullptr;
      }
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return e;
    }
  }

  // The entry's own type (DT_REG, DT_DIR, DT_LNK, ...), a link not followed; DT_UNKNOWN
  // when it can't be told.
  unsigned char type(const dirent* e) const {
    if (e->d_type != DT_UNKNOWN) return e->d_type;
    struct stat st {};
    if (::fstatat(fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISLNK(st.st_mode)) return DT_LNK;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    return S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
  }

 private:
  DIR* dir_ = nullptr;
  int error_ = 0;
};

// Removes the entry `name` of the directory `dir`: a file or a link, or an empty directory.
void remove_entry(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) != 0 && errno == EISDIR) (void)::unlinkat(dir, name, AT_REMOVEDIR);
}

// The digest a cache name stands for: 64 lower-case hex digits.
std::optional<Digest> digest_of_name(std::string_view name) {
  if (!is_sha256_name(name)) return std::nullopt;
  return domain::manifest::parse_sha256(name);
}

// The digests of the known bodies, each marked once its file is found: a table of open
// addressing over the digests kept in one array.
class KnownDigests {
 public:
  void add(const Digest& d) {
    if ((digests_.size() + 1) * 2 > slots_.size()) grow();
    digests_.push_back(d);
    found_.push_back(0);
    place(static_cast<std::uint32_t>(digests_.size()));
  }

  // Marks `d` found; false when it is not known.
  bool mark(const Digest& d) {
    if (slots_.empty()) return false;
    for (std::size_t i = slot_of(d);; i = (i + 1) & (slots_.size() - 1)) {
      const std::uint32_t at = slots_[i];
      if (at == 0) return false;
      if (digests_[at - 1] == d) {
        found_[at - 1] = 1;
        return true;
      }
    }
  }

  std::vector<Digest> unmarked() const {
    std::vector<Digest> out;
    for (std::size_t i = 0; i < digests_.size(); ++i) {
      if (!found_[i]) out.push_back(digests_[i]);
    }
    return out;
  }

 private:
  // Every byte counts: only the rows vouch that the digests are real hashes.
  std::size_t slot_of(const Digest& d) const {
    const std::string_view bytes(reinterpret_cast<const char*>(d.data()), d.size());
    return std::hash<std::string_view>{}(bytes) & (slots_.size() - 1);
  }
  // Puts the digest numbered `at` (from 1) in the first free slot from its own.
  void place(std::uint32_t at) {
    std::size_t i = slot_of(digests_[at - 1]);
    while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = at;
  }
  void grow() {
    slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), 0);
    for (std::uint32_t at = 1; at <= digests_.size(); ++at) place(at);
  }

  std::vector<Digest> digests_;
  std::vector<char> found_;
  std::vector<std::uint32_t> slots_;  // digest number + 1, 0 where free; a power of two long
};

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
  if (root.has_parent_path()) {
    if (auto r = private_dir::create_private_dir_all(root.parent_path()); !r) {
      return std::unexpected(io_error(r.error()));
    }
  }
  // A folder that is not the cache's own is left as it is and the cache goes on in the next
  // of a few beside it ("cache-2", ...).
  std::optional<CoreError> refused;
  for (int n = 1; n <= kFolderChoices; ++n) {
    const fs::path at =
        n == 1 ? root : root.parent_path() / fmt::format("{}-{}", root.filename().string(), n);
    auto ready = prepare(at);
    if (!ready) {
      if (!not_own(ready.error())) return std::unexpected(std::move(ready.error()));
      if (!refused) refused = std::move(ready.error());
      continue;
    }
    if (n > 1) {
      log::emit(log::Level::Warn, "vesk_core::cache", "the cache goes on in another folder",
                {{"folder", at.string()}});
    }
    auto s = std::make_shared<Shared>();
    s->root = at;
    s->max_bytes = max_bytes;
    s->clock = std::move(clock);
    return ContentCache(std::move(s));
  }
  return std::unexpected(std::move(*refused));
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
  if (tmp.parent_path() != tmp_dir()) {
    return std::unexpected(CoreError::Invalid{"not a temporary path of the cache"});
  }
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(io_error(errno));
  auto dir = open_in(root(), "tmp", true);
  if (!dir) {
    ::close(in);
    return std::unexpected(std::move(dir.error()));
  }
  const std::string name = tmp.filename().string();
  int out = create_in(dir->get(), name.c_str());
  if (out < 0) {
    int err = errno;
    ::close(in);
    return std::unexpected(io_error(err));
  }
  auto fail = [&](int err) -> Result<Blob> {
    ::close(in);
    ::close(out);
    (void)::unlinkat(dir->get(), name.c_str(), 0);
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
  auto dir = open_in(root(), "tmp", true);
  if (!dir) return std::unexpected(std::move(dir.error()));
  int fd = create_in(dir->get(), path.filename().c_str());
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
  if (body.path().parent_path() != tmp_dir()) {
    return std::unexpected(CoreError::Invalid{"not a temporary path of the cache"});
  }
  auto tmp = open_in(root(), "tmp", true);
  if (!tmp) return std::unexpected(std::move(tmp.error()));
  auto shard = open_shard(root(), body.sha256(), true);
  if (!shard) return std::unexpected(std::move(shard.error()));
  if (::renameat(tmp->get(), body.path().filename().c_str(), shard->get(),
                 body.sha256().c_str()) != 0 ||
      ::fsync(shard->get()) != 0) {
    return std::unexpected(io_error(errno));
  }
  return target;
}

Result<std::optional<std::filesystem::path>> ContentCache::present(state::Connection& c,
                                                                   std::string_view sha256,
                                                                   std::uint64_t* size_out) const {
  auto size = c.query_optional(
      "select size from cache_objects where sha256 = ?1",
      [](const state::Row& r) { return r.get<std::int64_t>(0); }, sha256);
  if (!size) return std::unexpected(std::move(size.error()));
  auto path = object_path(sha256);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*size) return std::optional<std::filesystem::path>();

  // Not examined (a folder on the way that can't be opened, or is a link): the body may be
  // intact, so it is not forgotten.
  auto shard = open_shard(root(), sha256, false);
  const bool no_shard = !shard && shard.error().get<CoreError::Io>() &&
                        shard.error().get<CoreError::Io>()->code.value() == ENOENT;
  if (!shard && !no_shard) return std::unexpected(std::move(shard.error()));
  if (shard) {
    struct stat st {};
    const std::string name(sha256);
    if (::fstatat(shard->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISREG(st.st_mode) && static_cast<std::int64_t>(st.st_size) == **size) {
        auto r = c.execute("update cache_objects set last_access = ?2 where sha256 = ?1", sha256,
                           state::now_ms());
        if (!r) return std::unexpected(std::move(r.error()));
        if (size_out) *size_out = static_cast<std::uint64_t>(st.st_size);
        return std::optional(std::move(*path));
      }
    } else if (errno != ENOENT) {
      return std::unexpected(io_error(errno));
    }
  }
  auto r = c.execute("delete from cache_objects where sha256 = ?1", sha256);
  if (!r) return std::unexpected(std::move(r.error()));
  if (shard) (void)::unlinkat(shard->get(), std::string(sha256).c_str(), 0);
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

Result<CacheSize> ContentCache::size(state::Connection& c) const {
  return c.query_row("select count(*), coalesce(sum(size), 0) from cache_objects",
                     [this](const state::Row& r) -> Result<CacheSize> {
                       auto n = r.get<std::int64_t>(0);
                       if (!n) return std::unexpected(std::move(n.error()));
                       auto b = r.get<std::int64_t>(1);
                       if (!b) return std::unexpected(std::move(b.error()));
                       return CacheSize{non_negative(*n), non_negative(*b), max_bytes()};
                     });
}

Result<CacheUsage> ContentCache::usage(state::Connection& c) const {
  auto totals = size(c);
  if (!totals) return std::unexpected(std::move(totals.error()));
  static const std::string kEvictableBytes =
      fmt::format("select coalesce(sum(size), 0) from ({})", kEvictable);
  auto evictable = c.query_value<std::int64_t>(kEvictableBytes);
  if (!evictable) return std::unexpected(std::move(evictable.error()));
  CacheUsage u;
  u.object_count = totals->object_count;
  u.total_bytes = totals->total_bytes;
  std::uint64_t free_able = non_negative(*evictable);
  u.kept_bytes = u.total_bytes > free_able ? u.total_bytes - free_able : 0;
  u.max_bytes = totals->max_bytes;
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
    if (!is_sha256_name(b.sha256)) continue;
    if (auto shard = open_shard(root(), b.sha256, false)) {
      (void)::unlinkat(shard->get(), b.sha256.c_str(), 0);
    }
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
  // Nothing is listed when the root can't be opened as the cache's own folder.
  const int top_fd = ::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const Fd top_dir(top_fd);
  if (top_fd >= 0) {
    Listing tmp(top_fd, "tmp");
    while (const dirent* e = tmp.next()) remove_entry(tmp.fd(), e->d_name);
  }

  // The known digests, read where SQLite holds them. A row that is no digest can have no
  // object file.
  KnownDigests known;
  std::vector<std::string> unreadable;
  auto read = db.read([&](state::Connection& c) -> Result<void> {
    auto st = c.prepare("select sha256 from cache_objects");
    if (!st) return std::unexpected(std::move(st.error()));
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      auto sha = st->row().get<std::string_view>(0);
      if (!sha) return std::unexpected(std::move(sha.error()));
      if (auto digest = digest_of_name(*sha)) {
        known.add(*digest);
      } else {
        unreadable.emplace_back(*sha);
      }
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));

  // A directory that exists but can't be listed hides bodies that may be intact: then no
  // row is taken for a missing file. Nothing is opened through a link: a link is a stray
  // entry, never a way out of the cache (and objects/ itself as a link is not listed).
  Listing top(top_fd, "objects");
  bool examined_all = top_fd >= 0;
  while (const dirent* e = top.next()) {
    const unsigned char type = top.type(e);
    if (type == DT_LNK) {
      remove_entry(top.fd(), e->d_name);
      continue;
    }
    if (type != DT_DIR) continue;
    Listing sub(top.fd(), e->d_name);
    if (!sub.own()) {
      log::emit(log::Level::Warn, "vesk_core::cache", "left a folder that is not the cache's own",
                {{"folder", (objects_dir() / e->d_name).string()}});
      examined_all = false;
      continue;
    }
    while (const dirent* f = sub.next()) {
      auto digest = digest_of_name(f->d_name);
      if (!digest || sub.type(f) == DT_LNK || !known.mark(*digest)) {
        remove_entry(sub.fd(), f->d_name);
      }
    }
    if (sub.error() != 0) examined_all = false;
  }
  if (top.error() != 0 && top.error() != ENOENT) examined_all = false;

  if (!examined_all) return {};
  auto missing = known.unmarked();
  if (missing.empty() && unreadable.empty()) return {};
  return db.tx([&](state::Connection& c) -> Result<void> {
    for (const auto& digest : missing) {
      if (auto r = c.run("delete from cache_objects where sha256 = ?1", sha256_hex(digest)); !r) {
        return r;
      }
    }
    for (const auto& sha : unreadable) {
      if (auto r = c.run("delete from cache_objects where sha256 = ?1", sha); !r) return r;
    }
    return {};
  });
}

}  // namespace vesk::core::cache
