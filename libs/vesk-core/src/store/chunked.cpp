#include "vesk/core/chunked.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "vesk/core/cache.hpp"
#include "vesk/domain/manifest.hpp"

namespace vesk::core::chunked {

namespace {

// The gear table of the rolling hash: entry b is the first eight bytes, read big-endian, of
// the MD5 digest of 64 bytes of value b. Unseeded.
constexpr std::array<std::uint64_t, 256> kGear = {
    0x3b5d3c7d207e37dc, 0x784d68ba91123086, 0xcd52880f882e7298, 0xeacf8e4e19fdcca7,
    0xc31f385dfbd1632b, 0x1d5f27001e25abe6, 0x83130bde3c9ad991, 0xc4b225676e9b7649,
    0xaa329b29e08eb499, 0xb67fcbd21e577d58, 0x0027baaada2acf6b, 0xe3ef2d5ac73c2226,
    0x0890f24d6ed312b7, 0xa809e036851d7c7e, 0xf0a6fe5e0013d81b, 0x1d026304452cec14,
    0x03864632648e248f, 0xcdaacf3dcd92b9b4, 0xf5e012e63c187856, 0x8862f9d3821c00b6,
    0xa82f7338750f6f8a, 0x1e583dc6c1cb0b6f, 0x7a3145b69743a7f1, 0xabb20fee404807eb,
    0xb14b3cfe07b83a5d, 0xb9dc27898adb9a0f, 0x3703f5e91baa62be, 0xcf0bb866815f7d98,
    0x3d9867c41ea9dcd3, 0x1be1fa65442bf22c, 0x14300da4c55631d9, 0xe698e9cbc6545c99,
    0x4763107ec64e92a5, 0xc65821fc65696a24, 0x76196c064822f0b7, 0x485be841f3525e01,
    0xf652bc9c85974ff5, 0xcad8352face9e3e9, 0x2a6ed1dceb35e98e, 0xc6f483badc11680f,
    0x3cfd8c17e9cf12f1, 0x89b83c5e2ea56471, 0xae665cfd24e392a9, 0xec33c4e504cb8915,
    0x3fb9b15fc9fe7451, 0xd7fd1fd1945f2195, 0x31ade0853443efd8, 0x255efc9863e1e2d2,
    0x10eab6008d5642cf, 0x46f04863257ac804, 0xa52dc42a789a27d3, 0xdaaadf9ce77af565,
    0x6b479cd53d87febb, 0x6309e2d3f93db72f, 0xc5738ffbaa1ff9d6, 0x6bd57f3f25af7968,
    0x67605486d90d0a4a, 0xe14d0b9663bfbdae, 0xb7bbd8d816eb0414, 0xdef8a4f16b35a116,
    0xe7932d85aaaffed6, 0x08161cbae90cfd48, 0x855507beb294f08b, 0x91234ea6ffd399b2,
    0xad70cf4b2435f302, 0xd289a97565bc2d27, 0x8e558437ffca99de, 0x96d2704b7115c040,
    0x0889bbcdfc660e41, 0x5e0d4e67dc92128d, 0x72a9f8917063ed97, 0x438b69d409e016e3,
    0xdf4fed8a5d8a4397, 0x00f41dcf41d403f7, 0x4814eb038e52603f, 0x9dafbacc58e2d651,
    0xfe2f458e4be170af, 0x4457ec414df6a940, 0x06e62f1451123314, 0xbd1014d173ba92cc,
    0xdef318e25ed57760, 0x9fea0de9dfca8525, 0x459de1e76c20624b, 0xaeec189617e2d666,
    0x126a2c06ab5a83cb, 0xb1321532360f6132, 0x65421503dbb40123, 0x2d67c287ea089ab3,
    0x6c93bff5a56bd6b6, 0x4ffb2036cab6d98d, 0xce7b785b1be7ad4f, 0xedb42ef6189fd163,
    0xdc905288703988f6, 0x365f9c1d2c691884, 0xc640583680d99bfe, 0x3cd4624c07593ec6,
    0x7f1ea8d85d7c5805, 0x014842d480b57149, 0x0b649bcb5a828688, 0xbcd5708ed79b18f0,
    0xe987c862fbd2f2f0, 0x982731671f0cd82c, 0xbaf13e8b16d8c063, 0x8ea3109cbd951bba,
    0xd141045bfb385cad, 0x2acbc1a0af1f7d30, 0xe6444d89df03bfdf, 0xa18cc771b8188ff9,
    0x9834429db01c39bb, 0x214add07fe086a1f, 0x8f07c19b1f6b3ff9, 0x56a297b1bf4ffe55,
    0x94d558e493c54fc7, 0x40bfc24c764552cb, 0x931a706f8a8520cb, 0x32229d322935bd52,
    0x2560d0f5dc4fefaf, 0x9dbcc48355969bb6, 0x0fd81c3985c0b56a, 0xe03817e1560f2bda,
    0xc1bb4f81d892b2d5, 0xb0c4864f4e28d2d7, 0x3ecc49f9d9d6c263, 0x51307e99b52ba65e,
    0x8af2b688da84a752, 0xf5d72523b91b20b6, 0x6d95ff1ff4634806, 0x562f21555458339a,
    0xc0ce47f889336346, 0x487823e5089b40d8, 0xe4727c7ebc6d9592, 0x5a8f7277e94970ba,
    0xfca2f406b1c8bb50, 0x5b1f8a95f1791070, 0xd304af9fc9028605, 0x5440ab7fc930e748,
    0x312d25fbca2ab5a1, 0x10f4a4b234a4d575, 0x90301d55047e7473, 0x3b6372886c61591e,
    0x293402b77c444e06, 0x451f34a4d3e97dd7, 0x3158d814d81bc57b, 0x034942425b9bda69,
    0xe2032ff9e532d9bb, 0x62ae066b8b2179e5, 0x9545e10c2f8d71d8, 0x7ff7483eb2d23fc0,
    0x00945fcebdc98d86, 0x8764bbbe99b26ca2, 0x1b1ec62284c0bfc3, 0x58e0fcc4f0aa362b,
    0x5f4abefa878d458d, 0xfd74ac2f9607c519, 0xa4e3fb37df8cbfa9, 0xbf697e43cac574e5,
    0x86f14a3f68f4cd53, 0x24a23d076f1ce522, 0xe725cd8048868cc8, 0xbf3c729eb2464362,
    0xd8f6cd57b3cc1ed8, 0x6329e52425541577, 0x62aa688ad5ae1ac0, 0x0a242566269bf845,
    0x168b1a4753aca74b, 0xf789afefff2e7e3c, 0x6c3362093b6fccdb, 0x4ce8f50bd28c09b2,
    0x006a2db95ae8aa93, 0x975b0d623c3d1a8c, 0x18605d3935338c5b, 0x5bb6f6136cad3c71,
    0x0f53a20701f8d8a6, 0xab8c5ad2e7e93c67, 0x40b5ac5127acaa29, 0x8c7bf63c2075895f,
    0x78bd9f7e014a805c, 0xb2c9e9f4f9c8c032, 0xefd6049827eb91f3, 0x2be459f482c16fbd,
    0xd92ce0c5745aaa8c, 0x0aaa8fb298d965b9, 0x2b37f92c6c803b15, 0x8c54a5e94e0f0e78,
    0x95f9b6e90c0a3032, 0xe7939faa436c7874, 0xd16bfe8f6a8a40c9, 0x44982b86263fd2fa,
    0xe285fb39f984e583, 0x779a8df72d7619d3, 0xf2d79a8de8d5dd1e, 0xd1037354d66684e2,
    0x004c82a4e668a8e5, 0x31d40a7668b044e6, 0xd70578538bd02c11, 0xdb45431078c5f482,
    0x977121bb7f6a51ad, 0x73d5ccbd34eff8dd, 0xe437a07d356e17cd, 0x47b2782043c95627,
    0x9fb251413e41d49a, 0xccd70b60652513d3, 0x1c95b31e8a1b49b2, 0xcae73dfd1bcb4c1b,
    0x34d98331b1f5b70f, 0x784e39f22338d92f, 0x18613d4a064df420, 0xf1d8dae25f0bcebe,
    0x33f77c15ae855efc, 0x3c88b3b912eb109c, 0x956a2ec96bafeea5, 0x1aa005b5e0ad0e87,
    0x5500d70527c4bb8e, 0xe36c57196421cc44, 0x13c4d286cc36ee39, 0x5654a23d818b2a81,
    0x77b1dc13d161abdc, 0x734f44de5f8d5eb5, 0x60717e174a6c89a2, 0xd47d9649266a211e,
    0x5b13a4322bb69e90, 0xf7669609f8b5fc3c, 0x21e6ac55bedcdac9, 0x9b56b62b61166dea,
    0xf48f66b939797e9c, 0x35f332f9c0e6ae9a, 0xcc733f6a9a878db0, 0x3da161e41cc108c2,
    0xb7d74ae535914d51, 0x4d493b0b11d36469, 0xce264d1dfba9741a, 0xa9d1f2dc7436dc06,
    0x70738016604c2a27, 0x231d36e96e93f3d5, 0x7666881197838d19, 0x4a2a83090aaad40c,
    0xf1e761591668b35d, 0x7363236497f730a7, 0x301080e37379dd4d, 0x502dea2971827042,
    0xc2c5eb858f32625f, 0x786afb9edfafbdff, 0xdaee0d868490b2a4, 0x617366b3268609f6,
    0xae0e35a0fe46173e, 0xd1a07de93e824f11, 0x079b8b115ea4cca8, 0x93a99274558faebb,
    0xfb1e6e22e08a03b3, 0xea635fdba3698dd0, 0xcf53659328503a5c, 0xcde3b31e6fd5d780,
    0x8e3e4221d3614413, 0xef14d0d86bf1a22c, 0xe1d830d3f16c5ddb, 0xaabd2b2a451504e1,
};

// The same table shifted left by one bit, for the even byte of each two-byte step.
constexpr std::array<std::uint64_t, 256> kGearLs = [] {
  std::array<std::uint64_t, 256> shifted{};
  for (std::size_t b = 0; b < shifted.size(); ++b) shifted[b] = kGear[b] << 1;
  return shifted;
}();

static_assert(kFileParams.mask_s << 1 == 0x0001b26ecea6e000);
static_assert(kFileParams.mask_l << 1 == 0x0001b22e8ea6e000);

constexpr std::size_t kNoCut = SIZE_MAX;

// Rolls the hash over `pairs` two-byte steps from `p` and returns the offset from `p` of the
// first byte whose hash meets the mask, or kNoCut when none does; `hash` is then left where
// the search ended. Eight steps at a time, testing in the order of the plain loop.
inline std::size_t scan(const std::uint8_t* p, std::size_t pairs, std::uint64_t& hash,
                        std::uint64_t mask) {
  const std::uint64_t mask_ls = mask << 1;
  const std::uint8_t* const start = p;
  const std::uint8_t* const stop = p + 2 * pairs;
  std::uint64_t h = hash;
  std::size_t found = kNoCut;
  // One two-byte step at p + k; true when it found a cut.
  const auto step = [&](std::size_t k) __attribute__((always_inline)) {
    h = (h << 2) + kGearLs[p[k]];
    if ((h & mask_ls) == 0) [[unlikely]] {
      found = static_cast<std::size_t>(p - start) + k;
      return true;
    }
    h += kGear[p[k + 1]];
    if ((h & mask) == 0) [[unlikely]] {
      found = static_cast<std::size_t>(p - start) + k + 1;
      return true;
    }
    return false;
  };
  for (; stop - p >= 16; p += 16) {
    if (step(0) || step(2) || step(4) || step(6) || step(8) || step(10) || step(12) || step(14)) {
      return found;
    }
  }
  for (; p < stop; p += 2) {
    if (step(0)) return found;
  }
  hash = h;
  return kNoCut;
}

// The cut-point search over a stream that arrives in pieces: it cuts where `cut_point` cuts
// the whole content, chunk after chunk, without holding a chunk in one piece of memory.
class StreamCutter {
 public:
  explicit StreamCutter(const CutParams& params) : p_(params) {}

  // Takes the bytes of `data` that belong to the current chunk, from the front, and returns
  // how many it took; `cut` tells whether the chunk ends after them. Without a cut it takes
  // all of `data` but perhaps one last byte (half of a two-byte step), which must come again
  // at the front of the next piece. At the end of the content the chunk ends with what was
  // taken.
  std::size_t feed(const std::uint8_t* data, std::size_t n, bool& cut) {
    cut = false;
    std::size_t used = 0;
    const auto take = [&](std::size_t k) {
      pos_ += k;
      used += k;
      data += k;
      n -= k;
    };
    // The leading bytes are never hashed.
    const std::size_t hashed_from = 2 * (p_.min_size / 2);
    if (pos_ < hashed_from) {
      take(std::min(n, hashed_from - pos_));
      if (pos_ < hashed_from) return used;
    }
    // Two-byte steps with the small mask up to the average size, then the large one.
    for (const auto& [end, mask] :
         {std::pair(p_.avg_size, p_.mask_s), std::pair(p_.max_size, p_.mask_l)}) {
      const std::size_t limit = 2 * (end / 2);
      if (pos_ >= limit) continue;
      const std::size_t pairs = std::min(n / 2, (limit - pos_) / 2);
      if (const std::size_t at = scan(data, pairs, hash_, mask); at != kNoCut) {
        take(at);
        return end_chunk(used, cut);
      }
      take(2 * pairs);
      if (pos_ < limit) return used;
    }
    // Past the search (an odd maximum leaves one byte): the chunk ends at the maximum.
    take(std::min(n, p_.max_size - pos_));
    return pos_ == p_.max_size ? end_chunk(used, cut) : used;
  }

 private:
  std::size_t end_chunk(std::size_t used, bool& cut) {
    cut = true;
    pos_ = 0;
    hash_ = 0;
    return used;
  }

  CutParams p_;
  std::size_t pos_ = 0;  // bytes of the current chunk taken so far
  std::uint64_t hash_ = 0;
};

// The pieces the search looks at in one go; each is hashed while it is still in the
// processor's cache.
constexpr std::size_t kPiece = std::size_t{256} << 10;

// Hashes the chunks of a file from the pieces the search took, in order.
class ChunkHasher {
 public:
  // Bytes that belong to the current chunk; with `cut`, the chunk ends after them.
  struct Segment {
    const std::uint8_t* data;
    std::size_t size;
    bool cut;
  };

  ChunkHasher() : sha_(EVP_MD_CTX_new()) {
    ready_ = sha_ && EVP_DigestInit_ex(sha_.get(), EVP_sha256(), nullptr) == 1;
  }
  bool ready() const { return ready_; }

  void hash(std::span<const Segment> segments) {
    for (const Segment& s : segments) {
      EVP_DigestUpdate(sha_.get(), s.data, s.size);
      size_ += s.size;
      if (s.cut && size_ > 0) {
        cache::Digest digest{};
        EVP_DigestFinal_ex(sha_.get(), digest.data(), nullptr);
        EVP_DigestInit_ex(sha_.get(), EVP_sha256(), nullptr);
        chunks_.push_back({offset_, size_, cache::sha256_hex(digest)});
        offset_ += size_;
        size_ = 0;
      }
    }
  }
  std::vector<LocalChunk> take() { return std::move(chunks_); }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> sha_;
  bool ready_ = false;
  std::vector<LocalChunk> chunks_;
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
};

// One thread that runs the jobs it is given, one after another.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Waits until the job before has finished, then starts `job`.
  void run(std::function<void()> job) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !job_; });
    job_ = std::move(job);
    cv_.notify_all();
  }
  // Waits until the last job has finished.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !job_; });
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || job_; });
      if (!job_) return;
      lock.unlock();
      job_();
      lock.lock();
      job_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;  // set while a job waits or runs
  bool stopping_ = false;
  std::thread thread_;
};

// An open file descriptor, closed when it goes.
class File {
 public:
  static Result<File> open_read(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(CoreError::io_errno(errno));
    return File(fd);
  }
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_;
};

// Pages mapped for one call and given back to the system when it ends. The read buffer is
// not taken from the allocator: a block of that size, once freed, would stay behind in the
// cutting thread's free lists (and raise the size above which the allocator maps blocks of
// their own), so that every thread that ever cut a file would go on holding one.
class Pages {
 public:
  static Result<Pages> map(std::size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return std::unexpected(CoreError::io_errno(errno));
    return Pages(static_cast<std::uint8_t*>(p), size);
  }
  Pages(Pages&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Pages& operator=(Pages&&) = delete;
  ~Pages() {
    if (data_) ::munmap(data_, size_);
  }
  std::uint8_t* get() const { return data_; }

 private:
  Pages(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t* data_;
  std::size_t size_;
};

// A read that failed part way through a file: the operating system's error behind "I/O
// error: ", e.g. "local file: I/O error: Is a directory (os error 21)".
CoreError read_error(int err) {
  const std::error_code ec(err, std::system_category());
  return CoreError::Io{{}, fmt::format("I/O error: {} (os error {})", ec.message(), ec.value())};
}

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Runs one prepared statement `count` times, in order, with the parameters that
// `bind(statement, k)` binds for row k; the first failing row ends it with its error.
template <class Bind>
Result<void> insert_each(state::Connection& c, std::string_view sql, std::size_t count, Bind bind) {
  auto insert = c.prepare(sql);
  if (!insert) return std::unexpected(std::move(insert.error()));
  for (std::size_t k = 0; k < count; ++k) {
    // The statement ran for the previous row; it takes new parameters only once reset.
    ::sqlite3_reset(insert->raw());
    if (auto bound = bind(*insert, k); !bound) return bound;
    if (auto ran = insert->run(); !ran) return std::unexpected(std::move(ran.error()));
  }
  return {};
}

}  // namespace

std::vector<ManifestRow> manifest_of(const types::DownloadResponse& download) {
  std::vector<ManifestRow> rows;
  if (!download.chunks) return rows;
  rows.reserve(download.chunks->size());
  for (const auto& c : *download.chunks) {
    rows.push_back({non_negative(c.offset), non_negative(c.size), c.sha256});
  }
  return rows;
}

std::vector<LocationRow> locations(const types::DownloadResponse& download) {
  std::vector<LocationRow> rows;
  if (!download.chunks) return rows;
  rows.reserve(download.chunks->size());
  for (const auto& c : *download.chunks) {
    rows.push_back({c.sha256, non_negative(c.offset), non_negative(c.size)});
  }
  return rows;
}

std::size_t cut_point(std::span<const std::uint8_t> data, const CutParams& params) {
  // The whole content at once: without a cut, the chunk ends with it or at the maximum.
  const std::size_t end = std::min(data.size(), params.max_size);
  StreamCutter cutter(params);
  bool cut = false;
  const std::size_t taken = cutter.feed(data.data(), end, cut);
  return cut ? taken : end;
}

Result<std::vector<LocalChunk>> chunk_file(const std::filesystem::path& path) {
  return chunk_file_with(path, kFileParams, kFileParams.max_size);
}

Result<std::vector<LocalChunk>> chunk_file_with(const std::filesystem::path& path,
                                                const CutParams& params, std::size_t buffer_size) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  ChunkHasher hasher;
  if (!hasher.ready()) return std::unexpected(CoreError::Io{{}, "SHA-256 is not available"});

  // The buffer's two halves take turns: the caller reads and cuts one while the hashing
  // thread hashes the other, so that a file costs little more than hashing it.
  const std::size_t half = std::max<std::size_t>(buffer_size / 2, 2);
  auto buffer = Pages::map(2 * half);
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  StreamCutter cutter(params);
  std::optional<Worker> worker;         // started once a file needs more than one half
  std::optional<std::uint8_t> carried;  // a byte the search left for the next half

  for (std::size_t turn = 0;; ++turn) {
    std::uint8_t* const h = buffer->get() + (turn % 2) * half;
    std::size_t held = 0;
    if (carried) h[held++] = *std::exchange(carried, std::nullopt);
    bool at_end = false;
    while (held < half && !at_end) {
      const ssize_t got = ::read(file->fd(), h + held, half - held);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (worker) worker->wait();  // the hashing thread may still read the other half
        return std::unexpected(read_error(errno));
      }
      at_end = got == 0;
      held += static_cast<std::size_t>(got);
    }

    std::vector<ChunkHasher::Segment> segments;
    std::size_t start = 0;
    // Without a cut the search takes all it is given but perhaps one byte, which it sees
    // again with the bytes after it.
    for (;;) {
      bool cut = false;
      const std::size_t taken = cutter.feed(h + start, std::min(held - start, kPiece), cut);
      if (taken > 0 || cut) segments.push_back({h + start, taken, cut});
      start += taken;
      if (!cut && held - start < 2) break;
    }
    if (at_end) {
      // The last chunk ends with the content, with the byte a step may have left.
      segments.push_back({h + start, held - start, true});
    } else if (start < held) {
      carried = h[start];
    }

    auto job = [&hasher, segments = std::move(segments)] { hasher.hash(segments); };
    if (turn == 0 && at_end) {
      job();
      break;
    }
    if (!worker) worker.emplace();
    // The job before has finished with its half once this one starts.
    worker->run(std::move(job));
    if (at_end) break;
  }
  if (worker) worker->wait();
  return hasher.take();
}

Result<std::vector<std::uint8_t>> read_exact_at(const std::filesystem::path& path,
                                                std::uint64_t offset, std::size_t len) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::vector<std::uint8_t> out(len);
  std::size_t done = 0;
  while (done < len) {
    const ssize_t got =
        ::pread(file->fd(), out.data() + done, len - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_error(errno));
    }
    if (got == 0) {
      return std::unexpected(CoreError::Io{
          {},
          fmt::format("file ends before byte {} of the {} bytes asked for at offset {}", done, len,
                      offset)});
    }
    done += static_cast<std::size_t>(got);
  }
  return out;
}

Result<std::vector<types::ChunkDownload>> checked_chunks(const types::DownloadResponse& download) {
  if (!download.chunks) {
    return std::unexpected(CoreError::Unexpected{"download has neither a request nor chunks"});
  }
  std::vector<domain::manifest::Located> located;
  located.reserve(download.chunks->size());
  for (const auto& c : *download.chunks) located.push_back({c.offset, c.size, c.sha256});
  if (auto checked = domain::manifest::check_located(located, download.size); !checked) {
    return std::unexpected(CoreError::Unexpected{
        fmt::format("invalid chunk manifest: {}", checked.error().message())});
  }
  return *download.chunks;
}

Result<void> remember_manifest(state::Connection& c, std::string_view file_sha256,
                               std::span<const ManifestRow> rows) {
  return insert_each(c,
                     "insert or ignore into file_manifests "
                     "(file_sha256, ordinal, offset, size, chunk_sha256) "
                     "values (?1, ?2, ?3, ?4, ?5)",
                     rows.size(), [&](state::Statement& insert, std::size_t ordinal) {
                       const ManifestRow& row = rows[ordinal];
                       return insert.bind(file_sha256, ordinal, row.offset, row.size,
                                          row.chunk_sha256);
                     });
}

Result<std::vector<ManifestRow>> manifest(state::Connection& c, std::string_view file_sha256) {
  return c.query_all(
      "select offset, size, chunk_sha256 from file_manifests where file_sha256 = ?1 "
      "order by ordinal",
      [](const state::Row& r) -> Result<ManifestRow> {
        auto offset = r.get<std::int64_t>(0);
        if (!offset) return std::unexpected(std::move(offset.error()));
        auto size = r.get<std::int64_t>(1);
        if (!size) return std::unexpected(std::move(size.error()));
        auto sha256 = r.get<std::string>(2);
        if (!sha256) return std::unexpected(std::move(sha256.error()));
        return ManifestRow{non_negative(*offset), non_negative(*size), std::move(*sha256)};
      },
      file_sha256);
}

Result<void> remember(state::Connection& c, std::string_view blob_sha256,
                      std::span<const LocationRow> rows) {
  return insert_each(c,
                     "insert or ignore into chunk_locations (sha256, blob_sha256, offset, size) "
                     "values (?1, ?2, ?3, ?4)",
                     rows.size(), [&](state::Statement& insert, std::size_t k) {
                       const LocationRow& row = rows[k];
                       return insert.bind(row.sha256, blob_sha256, row.offset, row.size);
                     });
}

}  // namespace vesk::core::chunked
