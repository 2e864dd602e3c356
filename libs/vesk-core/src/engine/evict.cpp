// Trimming the content cache to its byte limit after saves and downloads. Moves no journal
// state. Takes the cache lock (waiting for it without blocking), then the database lock
// inside it for the one transaction that forgets the evicted bodies.

#include <utility>

#include "engine/inner.hpp"
#include "vesk/core/log.hpp"

namespace vesk::core::engine {
namespace {

runtime::Task<Result<void>> evict_in(std::shared_ptr<Inner> inner) {
  auto held = co_await inner->cache.lock_async();
  // The wait was given up: the task is being cancelled and nobody reads the result.
  if (!held) co_return Result<void>{};
  // Deleting rows and files is blocking work; the guard goes along and is released there.
  // (A named task: g++ 12 destroys a closure that is a temporary of co_await twice.)
  auto work = runtime::run_blocking(
      [inner, held = std::move(*held)] { return inner->cache.evict_locked(inner->db, held); });
  co_return co_await std::move(work);
}

runtime::Task<void> evict_quietly_in(std::shared_ptr<Inner> inner) {
  auto r = co_await evict_in(std::move(inner));
  if (!r) {
    log::emit(log::Level::Warn, "vesk_core::engine", "cache eviction failed",
              {{"error", r.error().message()}});
  }
}

}  // namespace

runtime::Task<Result<void>> Engine::evict() const { return evict_in(inner_); }

runtime::Task<void> Engine::evict_quietly() const { return evict_quietly_in(inner_); }

}  // namespace vesk::core::engine
