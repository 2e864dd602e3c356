#include "vesk/ffi/client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include "forward.hpp"
#include "on_rt.hpp"
#include "vesk/core/auth.hpp"
#include "vesk/core/log.hpp"
#include "vesk/core/sync.hpp"

namespace vesk::ffi {

namespace rt = core::runtime;
namespace log = core::log;

// ---------------------------------------------------------------------------------------
// Process-wide runtime

FfiResult<rt::Runtime*> runtime() {
  // Built once; a failure is kept and never retried.
  static const std::variant<rt::Runtime*, std::string> built =
      []() -> std::variant<rt::Runtime*, std::string> {
    try {
      return &rt::Runtime::global();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }();
  if (const auto* r = std::get_if<rt::Runtime*>(&built)) return *r;
  return std::unexpected(other(std::get<std::string>(built)));
}

// ---------------------------------------------------------------------------------------
// Client object and opening

// What a running sync loop leaves with its client: the handle that wakes and stops it.
struct SyncRun {
  core::sync::SyncHandle handle;
};

VeskClient::VeskClient(Private, std::string web_url, core::engine::Engine engine)
    : web_url_(std::move(web_url)), engine_(std::move(engine)) {}

VeskClient::~VeskClient() = default;

FfiResult<std::shared_ptr<VeskClient>> VeskClient::open(ClientConfig config,
                                                        std::string session_token) {
  if (!config.log_file.empty()) init_logging(config.log_file);
  auto rt = runtime();
  if (!rt) return std::unexpected(rt.error());

  auto web = core::auth::http_client(config.user_agent);
  if (!web) return std::unexpected(FfiError::from(web.error()));
  std::shared_ptr<core::api::TokenSource> tokens =
      std::make_shared<core::auth::DeviceSessionTokens>(std::move(*web), config.web_url,
                                                        std::move(session_token));

  core::engine::EngineConfig engine_config(config.state_dir, config.api_url);
  engine_config.user_agent = config.user_agent;
  engine_config.cache_max_bytes = config.cache_max_bytes;

  auto engine =
      (*rt)->block_on(core::engine::Engine::open(std::move(engine_config), std::move(tokens)));
  if (!engine) return std::unexpected(FfiError::from(engine.error()));

  log::emit(log::Level::Info, "vesk_ffi", "engine opened", {{"state", config.state_dir}});
  return std::make_shared<VeskClient>(Private{}, std::move(config.web_url), std::move(*engine));
}

// ---------------------------------------------------------------------------------------
// Sync control

namespace detail {

std::optional<SyncNotice> sync_notice(const core::sync::SyncEvent& event,
                                      const core::engine::Engine& engine,
                                      const std::string& web_url) {
  using core::sync::SyncEvent;
  return std::visit(
      [&](const auto& e) -> std::optional<SyncNotice> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, SyncEvent::Changed> ||
                      std::is_same_v<E, SyncEvent::Resynced>) {
          return SyncNotice{SyncNotice::Changed{e.workspace_id.to_string()}};
        } else if constexpr (std::is_same_v<E, SyncEvent::Finished>) {
          SyncNotice::Finished finished;
          finished.branched = e.step.state == core::journal::JournalState::Branched;
          finished.failed = e.step.state == core::journal::JournalState::Failed;
          // An entry that can't be read leaves the notice without workspace and name.
          if (auto entry = engine.entry(e.step.entry_id); entry && *entry) {
            finished.workspace_id = (*entry)->workspace_id.to_string();
            finished.name = (*entry)->name;
          }
          return SyncNotice{std::move(finished)};
        } else if constexpr (std::is_same_v<E, SyncEvent::Conflict>) {
          // The branch was announced by its Finished event already.
          return std::nullopt;
        } else if constexpr (std::is_same_v<E, SyncEvent::Online>) {
          return SyncNotice{SyncNotice::Online{}};
        } else if constexpr (std::is_same_v<E, SyncEvent::Offline>) {
          return SyncNotice{SyncNotice::Offline{e.reason}};
        } else if constexpr (std::is_same_v<E, SyncEvent::SignInRequired>) {
          return SyncNotice{SyncNotice::SignInRequired{e.reason}};
        } else {
          static_assert(std::is_same_v<E, SyncEvent::PlanChanged>);
          return SyncNotice{SyncNotice::PlanChanged{plan_record(e.plan, web_url)}};
        }
      },
      event.variant());
}

}  // namespace detail

namespace {

// Stops a loop taken from its client and waits for its end. The turn in progress is given up
// (its transfers stop and resume from the journal with the next start). The stop runs as a
// task of its own on the runtime, untouched by a cancelled wait of the caller; how it ended
// is not looked at. Without a runtime the handle just goes, which ends the loop at its next
// wait.
rt::Task<void> stop_run(std::unique_ptr<SyncRun> run) {
  if (!run) co_return;
  auto rt = runtime();
  if (!rt) co_return;
  auto stopping = std::move(run->handle).abandon();
  auto [error] = co_await asio::co_spawn(
      (*rt)->executor(), std::move(stopping),
      asio::bind_cancellation_slot(asio::cancellation_slot(),
                                   asio::experimental::as_tuple(asio::use_awaitable)));
  if (error) {
    log::emit(log::Level::Warn, "vesk_ffi", "stopping the sync loop failed",
              {{"error", task_failure(error)}});
  }
}

}  // namespace

FfiResult<void> VeskClient::start_sync(std::shared_ptr<SyncListener> listener) {
  {
    std::shared_ptr<SyncListener> previous;
    std::lock_guard lock(listener_mu_);
    previous = std::exchange(listener_, listener);
    // `previous` is released before the lock: a listener of the extension is freed through
    // the extension's table.
  }
  std::lock_guard lock(sync_mu_);
  if (sync_) return {};
  auto rt = runtime();
  if (!rt) return std::unexpected(rt.error());
  // The defaults are the loop's fixed durations.
  auto handle = engine_.start_sync(core::sync::SyncConfig{});
  auto events = handle.subscribe();
  auto forwarding = detail::forward<core::sync::SyncEvent>(
      std::move(events), engine_, web_url_, std::move(listener), detail::sync_notice);
  asio::co_spawn((*rt)->executor(), std::move(forwarding), asio::detached);
  sync_ = std::make_unique<SyncRun>(SyncRun{std::move(handle)});
  return {};
}

rt::Task<void> VeskClient::pause() {
  std::unique_ptr<SyncRun> run;
  {
    std::lock_guard lock(sync_mu_);
    run = std::move(sync_);
  }
  return stop_run(std::move(run));
}

FfiResult<void> VeskClient::resume() {
  std::shared_ptr<SyncListener> saved;
  {
    std::lock_guard lock(listener_mu_);
    saved = listener_;
  }
  if (!saved) return {};
  return start_sync(std::move(saved));
}

bool VeskClient::is_paused() const {
  std::lock_guard lock(sync_mu_);
  return sync_ == nullptr;
}

void VeskClient::sync_now() {
  std::lock_guard lock(sync_mu_);
  if (sync_) sync_->handle.sync_now();
}

FfiResult<void> VeskClient::retry_held_changes() {
  if (auto r = engine_.retry_held_changes(); !r) return std::unexpected(FfiError::from(r.error()));
  sync_now();
  return {};
}

}  // namespace vesk::ffi
