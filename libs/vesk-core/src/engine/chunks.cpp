// Chunks of a download: found inside cached bodies on the device (through the recorded chunk
// locations), or fetched from object storage, and assembled in list order into a checked
// temporary file of the content cache.
//
// Moves no journal state and writes nothing to the database (looking a body up refreshes
// its last access, and forgets it when its file is gone). Takes the database lock for each
// short read; never the cache lock. The fetches of one assembly run concurrently on the
// assembling task's own strand, at most kWindow at a time.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <deque>
#include <exception>
#include <limits>
#include <utility>

#include "base/text.hpp"
#include "engine/inner.hpp"
#include "vesk/core/chunked.hpp"

namespace vesk::core::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Chunks in progress or fetched and waiting to be written.
constexpr std::size_t kWindow = 4;

using runtime::kAsTuple;

std::string sha256_of(std::span<const std::uint8_t> bytes) {
  cache::Sha256 h;
  h.update(std::as_bytes(bytes));
  return cache::sha256_hex(h.finish());
}

std::int64_t saturated(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > kMax ? kMax : v);
}

struct Location {
  std::string blob_sha256;
  std::int64_t offset = 0;
};

// The cached bodies recorded as holding the chunk, in the order the database gives them.
// The digest is matched exactly as given.
Result<std::vector<Location>> candidates(const Inner& inner, std::string_view sha256,
                                         std::uint64_t size) {
  return inner.db.read([&](state::Connection& c) {
    return c.query_all(
        "select blob_sha256, offset from chunk_locations where sha256 = ?1 and size = ?2",
        [](const state::Row& r) -> Result<Location> {
          auto blob = r.get<std::string>(0);
          if (!blob) return std::unexpected(std::move(blob.error()));
          auto offset = r.get<std::int64_t>(1);
          if (!offset) return std::unexpected(std::move(offset.error()));
          return Location{std::move(*blob), *offset};
        },
        sha256, saturated(size));
  });
}

// Reads `len` bytes at `start` within the chunk from the first candidate that yields them
// (and, with a digest to check, whose bytes hash to it). Unreadable or short files and
// mismatching bytes only skip a candidate; database failures end the search.
Result<std::optional<Bytes>> read_from_candidates(const Inner& inner, std::string_view sha256,
                                                  std::uint64_t size, std::uint64_t start,
                                                  std::uint64_t len, bool verify) {
  auto found = candidates(inner, sha256, size);
  if (!found) return std::unexpected(std::move(found.error()));
  for (const auto& at : *found) {
    auto path =
        inner.db.read([&](state::Connection& c) { return inner.cache.present(c, at.blob_sha256); });
    if (!path) return std::unexpected(std::move(path.error()));
    if (!*path) continue;
    auto offset = static_cast<std::uint64_t>(at.offset);  // never negative by the schema
    if (at.offset < 0 || start > std::numeric_limits<std::uint64_t>::max() - offset ||
        len > std::numeric_limits<std::size_t>::max()) {
      continue;
    }
    auto bytes = chunked::read_exact_at(**path, offset + start, static_cast<std::size_t>(len));
    if (!bytes) continue;
    if (verify && !text::iequals(sha256_of(*bytes), sha256)) continue;
    return std::optional(std::move(*bytes));
  }
  return std::optional<Bytes>();
}

CoreError chunk_mismatch(std::string_view sha256) {
  return CoreError::Integrity{fmt::format("chunk {} doesn't match its hash or size", sha256)};
}

runtime::Task<Result<Bytes>> fetch_chunk_in(Engine engine, types::ChunkDownload chunk) {
  if (chunk.size < 0) co_return std::unexpected(CoreError::Unexpected{"negative chunk size"});
  const auto size = static_cast<std::uint64_t>(chunk.size);
  // (Lambdas with captures go into co_await as named values: g++ 12 destroys the captures
  // of a temporary one twice.)
  auto look_up = [engine, sha = chunk.sha256, size] { return engine.local_chunk(sha, size); };
  auto local = co_await runtime::run_blocking(std::move(look_up));
  if (!local) co_return std::unexpected(std::move(local.error()));
  if (*local) co_return std::move(**local);

  // An assembly that was given up starts no request.
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) {
    co_return std::unexpected(CoreError::Network{"the chunk fetch was given up"});
  }

  // The body is taken up to the declared size: a longer one is stopped as soon as the
  // surplus arrives, so that no answer can grow the buffer beyond the chunk.
  struct Received {
    Bytes bytes;
    bool too_long = false;
  };
  auto received = std::make_shared<Received>();
  received->bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, 16u << 20)));
  auto sink = http::Sink::stream([received, size](std::span<const std::byte> piece) {
    if (piece.size() > size - received->bytes.size()) {
      received->too_long = true;
      return false;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(piece.data());
    received->bytes.insert(received->bytes.end(), p, p + piece.size());
    return true;
  });
  auto answer =
      co_await engine.inner()->api.storage(std::move(chunk.request), std::nullopt, std::move(sink));
  if (received->too_long) co_return std::unexpected(chunk_mismatch(chunk.sha256));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  Bytes bytes = std::move(received->bytes);
  if (bytes.size() != size) co_return std::unexpected(chunk_mismatch(chunk.sha256));
  auto digest = co_await runtime::run_blocking([&bytes] { return sha256_of(bytes); });
  if (!text::iequals(digest, chunk.sha256)) {
    co_return std::unexpected(chunk_mismatch(chunk.sha256));
  }
  co_return bytes;
}

// One fetch of the window: its result once it has ended, the means to give it up, and the
// bell it rings when it ends. Touched only on the assembling task's strand.
struct Fetch {
  explicit Fetch(runtime::Executor ex) : ended(ex, 1) {}
  std::optional<Result<Bytes>> result;
  asio::cancellation_signal cancel;
  runtime::detail::Bell ended;
};

std::shared_ptr<Fetch> start_fetch(const Engine& engine, runtime::Executor ex,
                                   types::ChunkDownload chunk) {
  auto fetch = std::make_shared<Fetch>(ex);
  asio::co_spawn(ex, engine.fetch_chunk(std::move(chunk)),
                 asio::bind_cancellation_slot(
                     fetch->cancel.slot(), [fetch](std::exception_ptr e, Result<Bytes> r) {
                       if (e) r = std::unexpected(CoreError::Network{"the chunk fetch failed"});
                       fetch->result = std::move(r);
                       runtime::detail::ring(fetch->ended);
                     }));
  return fetch;
}

// Stops every fetch still running and waits until each has let go of its request.
runtime::Task<void> abandon(std::deque<std::shared_ptr<Fetch>> window) {
  for (auto& f : window) {
    if (!f->result) f->cancel.emit(asio::cancellation_type::terminal);
  }
  for (auto& f : window) {
    if (f->result) continue;
    co_await f->ended.async_receive(
        asio::bind_cancellation_slot(asio::cancellation_slot(), kAsTuple));
  }
}

runtime::Task<Result<cache::Staged>> assemble_in(Engine engine, types::DownloadResponse response) {
  auto chunks = chunked::checked_chunks(response);
  if (!chunks) co_return std::unexpected(std::move(chunks.error()));
  const auto& inner = *engine.inner();
  auto writer = inner.cache.stage_writer();
  if (!writer) co_return std::unexpected(std::move(writer.error()));

  auto ex = co_await asio::this_coro::executor;
  std::deque<std::shared_ptr<Fetch>> window;
  std::size_t next = 0;
  auto fill = [&] {
    while (next < chunks->size() && window.size() < kWindow) {
      window.push_back(start_fetch(engine, ex, std::move((*chunks)[next++])));
    }
  };
  fill();
  while (!window.empty()) {
    auto head = window.front();
    if (!head->result) {
      auto [ec, unused] = co_await head->ended.async_receive(kAsTuple);
      if (ec) {
        // The assembly itself was given up.
        co_await abandon(std::move(window));
        co_return std::unexpected(CoreError::Network{"the download was given up"});
      }
    }
    window.pop_front();
    Result<Bytes> got = std::move(*head->result);
    head.reset();
    if (!got) {
      co_await abandon(std::move(window));
      co_return std::unexpected(std::move(got.error()));
    }
    auto written = co_await runtime::run_blocking(
        [&writer, &got] { return writer->write(std::as_bytes(std::span(*got))); });
    got = Bytes{};  // the buffer goes before the next chunk is started
    if (!written) {
      co_await abandon(std::move(window));
      co_return std::unexpected(std::move(written.error()));
    }
    fill();
  }
  auto size = static_cast<std::uint64_t>(response.size);  // checked against the chunk sizes
  auto finish = [w = std::move(*writer), size, sha = response.sha256]() mutable {
    return std::move(w).finish(size, sha);
  };
  co_return co_await runtime::run_blocking(std::move(finish));
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>> Engine::local_chunk(std::string_view sha256,
                                                                     std::uint64_t size) const {
  return read_from_candidates(*inner_, sha256, size, 0, size, true);
}

Result<std::optional<std::vector<std::uint8_t>>> Engine::local_slice(std::string_view sha256,
                                                                     std::uint64_t size,
                                                                     std::uint64_t start,
                                                                     std::uint64_t len) const {
  return read_from_candidates(*inner_, sha256, size, start, len, false);
}

runtime::Task<Result<std::vector<std::uint8_t>>> Engine::fetch_chunk(
    types::ChunkDownload chunk) const {
  return fetch_chunk_in(*this, std::move(chunk));
}

runtime::Task<Result<cache::Staged>> Engine::assemble(types::DownloadResponse response) const {
  return assemble_in(*this, std::move(response));
}

}  // namespace vesk::core::engine
