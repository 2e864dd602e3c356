// Chunking a 1 GiB file of random bytes held in the page cache: the cut-point search alone,
// `chunked::chunk_file` (cut and SHA-256), and plain SHA-256 of the same bytes.
//
// The file is written to the temporary directory on first use and removed at exit; set
// VESK_CHUNKED_BENCH_FILE to use an existing file instead (it is then left in place).
//
// `chunk_file` hashes on a thread of its own while the caller cuts, so both sides report wall
// time ("Time") and the CPU time of every thread of the process ("CPU"). For the figure on one
// core, run the program pinned: `taskset -c 0 build/release/bench/chunked_bench`.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "vesk/core/chunked.hpp"

namespace {

namespace chunked = vesk::core::chunked;
namespace fs = std::filesystem;

constexpr std::size_t kFileSize = std::size_t{1} << 30;
constexpr std::size_t kBufferSize = chunked::kFileParams.max_size;

class BenchFile {
 public:
  static const BenchFile& get() {
    static const BenchFile file;
    return file;
  }
  const fs::path& path() const { return path_; }
  std::uint64_t size() const { return fs::file_size(path_); }

  ~BenchFile() {
    if (owned_) fs::remove(path_);
  }

 private:
  BenchFile() {
    if (const char* given = std::getenv("VESK_CHUNKED_BENCH_FILE")) {
      path_ = given;
      return;
    }
    path_ = fs::temp_directory_path() / ("vesk-chunked-bench-" + std::to_string(::getpid()));
    owned_ = true;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot create");
    const auto block = std::make_unique_for_overwrite<unsigned char[]>(kBufferSize);
    for (std::size_t done = 0; done < kFileSize; done += kBufferSize) {
      if (RAND_bytes(block.get(), static_cast<int>(kBufferSize)) != 1 ||
          ::write(fd, block.get(), kBufferSize) != static_cast<ssize_t>(kBufferSize)) {
        ::close(fd);
        fail("cannot fill");
      }
    }
    ::close(fd);
  }

  [[noreturn]] void fail(const char* what) const {
    std::fprintf(stderr, "%s %s\n", what, path_.c_str());
    std::exit(1);
  }

  fs::path path_;
  bool owned_ = false;
};

// (a) The cut-point search over the whole file, mapped and touched in advance.
void BM_CutPoints(benchmark::State& state) {
  const BenchFile& file = BenchFile::get();
  const std::size_t size = file.size();
  const int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) {
    state.SkipWithError("mmap failed");
    return;
  }
  const std::span<const std::uint8_t> all(static_cast<const std::uint8_t*>(mapped), size);
  std::size_t chunks = 0;
  for (auto _ : state) {
    chunks = 0;
    for (auto rest = all; !rest.empty(); ++chunks) {
      rest = rest.subspan(chunked::cut_point(rest, chunked::kFileParams));
    }
    benchmark::DoNotOptimize(chunks);
  }
  ::munmap(mapped, size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["chunks"] = static_cast<double>(chunks);
}

// (b) Cutting and hashing, as the upload does it.
void BM_ChunkFile(benchmark::State& state) {
  const BenchFile& file = BenchFile::get();
  for (auto _ : state) {
    auto chunks = chunked::chunk_file(file.path());
    if (!chunks) {
      state.SkipWithError("chunk_file failed");
      return;
    }
    benchmark::DoNotOptimize(chunks->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

// (c) SHA-256 of the whole file, read through one buffer of the same size.
void BM_Sha256(benchmark::State& state) {
  const BenchFile& file = BenchFile::get();
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kBufferSize);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    const int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    ssize_t got;
    while ((got = ::read(fd, buffer.get(), kBufferSize)) > 0) {
      EVP_DigestUpdate(ctx, buffer.get(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

BENCHMARK(BM_CutPoints)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// The two sides take turns, so that a change in the machine's load falls on both.
const bool kRegistered = [] {
  for (const char* round : {"1", "2"}) {
    using Side = std::pair<const char*, void (*)(benchmark::State&)>;
    for (auto [name, fn] : {Side{"ChunkFile/", BM_ChunkFile}, Side{"Sha256/", BM_Sha256}}) {
      benchmark::RegisterBenchmark((std::string(name) + round).c_str(), fn)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MeasureProcessCPUTime()
          ->Iterations(3);
    }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
