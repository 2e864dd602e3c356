#include "vesk/ffi/client.hpp"

#include <exception>
#include <variant>

#include "vesk/core/auth.hpp"
#include "vesk/core/log.hpp"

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

struct SyncRun {};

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

bool VeskClient::is_paused() const {
  std::lock_guard lock(sync_mu_);
  return sync_ == nullptr;
}

void VeskClient::sync_now() {
  std::lock_guard lock(sync_mu_);
  // No loop can run yet: nothing to wake.
}

FfiResult<void> VeskClient::retry_held_changes() {
  if (auto r = engine_.retry_held_changes(); !r) return std::unexpected(FfiError::from(r.error()));
  sync_now();
  return {};
}

}  // namespace vesk::ffi
