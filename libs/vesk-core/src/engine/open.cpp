// Opening the engine on an account's state directory: the private directory, the state
// database and its migrations, the content cache and its start-up sweep, every active journal
// entry made due, the persisted plan holds, the API client and the transfer slots, in that
// order. Journal states: none move; "pending", "uploading" and "committing" rows get
// next_attempt_at 0. Locks: the cache lock for the sweep (a fresh cache: never contended),
// the database lock for each step's read or transaction; never both at once. Sends no
// request and fetches no token.

#include <utility>

#include "engine/inner.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/core/plan.hpp"
#include "vesk/core/private_dir.hpp"

namespace vesk::core::engine {
namespace {

// Every step is blocking file and database work. A failing step returns its error; what
// was opened before it closes as its last handle goes.
Result<std::shared_ptr<Inner>> open_blocking(const EngineConfig& config,
                                             std::shared_ptr<api::TokenSource> tokens,
                                             std::shared_ptr<runtime::Clock> clock) {
  if (auto dir = private_dir::create_private_dir_all(config.data_dir); !dir) {
    return std::unexpected(CoreError::io(dir.error()));
  }
  auto db = StateDb::open(state_db_path(config.data_dir));
  if (!db) return std::unexpected(std::move(db.error()));
  auto cache = ContentCache::create(config.data_dir / "cache", config.cache_max_bytes, clock);
  if (!cache) return std::unexpected(std::move(cache.error()));
  if (auto swept = cache->sweep(*db); !swept) return std::unexpected(std::move(swept.error()));
  // Whatever the previous process left in flight is due at once.
  if (auto woken = db->tx([](state::Connection& c) { return journal::wake_all(c); }); !woken) {
    return std::unexpected(std::move(woken.error()));
  }
  auto gate = db->read([](state::Connection& c) { return plan::load(c); });
  if (!gate) return std::unexpected(std::move(gate.error()));
  auto api = api::ApiClient::create(config.api_url, config.user_agent, std::move(tokens),
                                    config.stall_limit);
  if (!api) return std::unexpected(std::move(api.error()));
  return std::make_shared<Inner>(std::move(*db), std::move(*cache), std::move(*api),
                                 std::move(*gate), config, std::move(clock));
}

}  // namespace

std::filesystem::path state_db_path(const std::filesystem::path& data_dir) {
  return data_dir / "state.sqlite3";
}

runtime::Task<Result<Engine>> Engine::open(EngineConfig config,
                                           std::shared_ptr<api::TokenSource> tokens,
                                           std::shared_ptr<runtime::Clock> clock) {
  // The blocking work is made a named task before it is awaited: g++ 12 destroys a closure
  // that is a temporary of the co_await expression twice.
  auto work = runtime::run_blocking(
      [config = std::move(config), tokens = std::move(tokens), clock = std::move(clock)] {
        return open_blocking(config, tokens, clock);
      });
  auto inner = co_await std::move(work);
  if (!inner) co_return std::unexpected(std::move(inner.error()));
  co_return Engine(std::move(*inner));
}

}  // namespace vesk::core::engine
