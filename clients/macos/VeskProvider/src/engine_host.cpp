#include "vesk/provider/engine_host.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <future>
#include <utility>

#include "vesk/platform/file_provider.hpp"

namespace vesk::provider {

namespace {

using platform::Error;
using platform::FileProviderErrorCode;
using platform::FileProviderManager;
using platform::ItemIdentifier;
using Signal = VeskShared::Signal;

struct HostState {
  std::mutex lock;  // guards shared and opener; held for the whole opening
  ClientPtr shared;
  EngineHost::Opener opener;
  std::atomic<std::shared_ptr<Listener>> listener{std::make_shared<Listener>()};
  // The loop was started once; from then on a resume restarts it with the saved listener.
  std::atomic<bool> started{false};
};

// Never destroyed: handlers and queued work may still reach it at exit.
HostState& host() {
  static auto* state = new HostState;
  return *state;
}

// The system's queue for background work of utility priority: one piece at a time, in the
// order queued, on the shared executor's threads.
asio::strand<asio::thread_pool::executor_type>& utilityQueue() {
  static auto* queue = new asio::strand<asio::thread_pool::executor_type>(
      asio::make_strand(sharedConcurrentExecutor()));
  return *queue;
}

template <class F>
void onUtilityQueue(F work) {
  asio::post(utilityQueue(), std::move(work));
}

template <class Awaitable>
void startTask(Awaitable task) {
  asio::co_spawn(sharedConcurrentExecutor(), std::move(task), asio::detached);
}

asio::awaitable<void> pauseThenPublish(ClientPtr client) {
  co_await client->pause();
  EngineHost::listener()->publish();
}

asio::awaitable<void> checkPlan(ClientPtr client) {
  (void)co_await client->refreshPlan();
  (void)client->retryHeldChanges();
  EngineHost::listener()->publish();
}

CallOutcome<ClientPtr> openWithProxy(ClientConfig config, std::string token) {
  auto opened = VeskClient::open(std::move(config), std::move(token));
  if (!opened) return std::unexpected(std::move(opened.error()));
  return ClientPtr(std::move(*opened));
}

VeskShared::PlanInfo planInfo(const PlanRecord& plan) {
  return VeskShared::PlanInfo{
      .state = plan.state,
      .headline = plan.headline,
      .message = plan.message,
      .held = plan.held,
      .deletionAt = plan.deletionAt,
      .billingURL = plan.billingUrl,
  };
}

}  // namespace

AnyError anyError(const CallError& error) {
  if (const auto* core = std::get_if<FfiError>(&error)) return *core;
  return std::get<InternalFailure>(error).kind;
}

// ---------------------------------------------------------------------------------------
// Listener

void Listener::notice(const SyncNotice& notice) {
  struct Handle {
    Listener& self;
    void operator()(const SyncNotice::changed& n) const {
      self.sessionAccepted();
      signal(n.workspaceId);
    }
    void operator()(const SyncNotice::finished& n) const {
      std::string_view name = n.name ? std::string_view(*n.name) : std::string_view("?");
      if (n.branched) {
        log().notice(fmt::format("change to {} kept as a branch for review", name));
      } else if (n.failed) {
        log().error(fmt::format("change to {} failed", name));
      }
      self.sessionAccepted();
      signal(n.workspaceId);
    }
    void operator()(const SyncNotice::online&) const { self.setConnection("ok", std::nullopt); }
    void operator()(const SyncNotice::offline& n) const { self.setConnection("offline", n.reason); }
    void operator()(const SyncNotice::signInRequired& n) const {
      log().error(fmt::format("sign-in required: {}", n.reason));
      self.setConnection("signin", n.reason);
    }
    void operator()(const SyncNotice::planChanged& n) const {
      log().notice(fmt::format("plan: {}", n.plan.state));
      self.sessionAccepted();
      signalAll(n.plan.state == "active");
    }
  };
  std::visit(Handle{*this}, notice.value);
  publish();
}

void Listener::setConnection(std::string word, std::optional<std::string> reason) {
  std::lock_guard lock(lock_);
  connection_ = Connection{std::move(word), std::move(reason)};
}

// Only a refused session sets "signin", and nothing but a new sign-in ends it; a notice that
// needed the service to accept the session (a finished change, a server change, a plan
// change) shows that it happened, also when no offline phase came in between.
void Listener::sessionAccepted() {
  std::lock_guard lock(lock_);
  if (connection_.word == "signin") connection_ = Connection{};
}

Listener::Connection Listener::connection() const {
  std::lock_guard lock(lock_);
  return connection_;
}

std::string Listener::stateWord(const StatusRecord& status, std::string_view connection) {
  if (status.paused) return "paused";
  if (connection != "ok") return std::string(connection);
  if (status.plan.state != "active") return "plan";
  return status.queued == 0 ? "ok" : "syncing";
}

void Listener::publish() {
  ClientPtr client;
  {
    std::lock_guard lock(host().lock);
    client = host().shared;
  }
  if (!client) return;
  // Publications run one at a time, so that "status.json" ends with the state of the latest
  // one: without this, one that read the state before a notice could write after the
  // notice's own publication and leave the older state in place. A burst of notices makes
  // one publication more, not one each: a call that waited here while a publication that
  // began after it ran has nothing left to do, since that one read the state after the call.
  const std::uint64_t call = publishCalls_.fetch_add(1) + 1;
  std::lock_guard publishing(publishLock_);
  if (publishCovered_ >= call) return;
  publishCovered_ = publishCalls_.load();
  auto status = client->status();
  if (!status) return;
  Connection conn = connection();

  VeskShared::Status out;
  out.state = stateWord(*status, conn.word);
  out.reason = conn.reason;
  out.queued = status->queued;
  out.failed = status->failed;
  for (const auto& c : status->conflicts) {
    out.conflicts.push_back(
        VeskShared::ConflictInfo{c.journalId, c.workspaceId, c.name, c.conflictId});
  }
  out.cacheBytes = status->cacheBytes;
  out.cacheMaxBytes = status->cacheMaxBytes;
  out.updatedAt =
      VeskShared::Date{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  out.plan = planInfo(status->plan);
  // A change often brings several notices within a second, most of them with nothing new to
  // show: the same status is not written again (it is still announced, as every publication is).
  if (published_ != out || !VeskShared::statusSaved()) {
    if (VeskShared::saveStatus(out)) {
      published_ = std::move(out);
    } else {
      published_.reset();
    }
  }
  VeskShared::post(Signal::statusChanged);
}

void Listener::signal(std::string workspaceId) {
  if (workspaceId.empty()) return;
  FileProviderManager::getDomains(
      [workspaceId](std::vector<platform::Domain> domains, std::optional<Error>) {
        for (const auto& domain : domains) {
          if (domain.identifier.rawValue != workspaceId) continue;
          if (auto manager = FileProviderManager::forDomain(domain)) {
            manager->signalEnumerator(ItemIdentifier::workingSet(), [](std::optional<Error>) {});
          }
        }
      });
}

void Listener::signalAll(bool resolved) {
  FileProviderManager::getDomains([resolved](std::vector<platform::Domain> domains,
                                             std::optional<Error>) {
    for (const auto& domain : domains) {
      auto manager = FileProviderManager::forDomain(domain);
      if (!manager) continue;
      manager->signalEnumerator(ItemIdentifier::workingSet(), [](std::optional<Error>) {});
      if (!resolved) continue;
      manager->signalErrorResolved(Error::fileProvider(FileProviderErrorCode::CannotSynchronize),
                                   [](std::optional<Error>) {});
      manager->signalErrorResolved(Error::fileProvider(FileProviderErrorCode::InsufficientQuota),
                                   [](std::optional<Error>) {});
    }
  });
}

// ---------------------------------------------------------------------------------------
// EngineHost

std::expected<ClientPtr, AnyError> EngineHost::client() {
  HostState& h = host();
  std::lock_guard lock(h.lock);
  if (h.shared) return h.shared;

  auto settings = VeskShared::loadSettings();
  if (!settings)
    return std::unexpected(Error::fileProvider(FileProviderErrorCode::NotAuthenticated));
  auto token = VeskShared::loadSession();
  if (!token) return std::unexpected(Error::fileProvider(FileProviderErrorCode::NotAuthenticated));
  auto stateDir = VeskShared::stateDir(*settings);
  if (!stateDir) return std::unexpected(stateDir.error());

  ClientConfig config{
      .stateDir = stateDir->string(),
      .webUrl = settings->webURL,
      .apiUrl = settings->apiURL,
      .userAgent = VeskShared::userAgent(),
      .cacheMaxBytes = cacheMaxBytes,
      .logFile = VeskShared::logFile(),
  };
  auto opened = h.opener ? h.opener(std::move(config), std::move(*token))
                         : openWithProxy(std::move(config), std::move(*token));
  if (!opened) return std::unexpected(anyError(opened.error()));
  ClientPtr client = std::move(*opened);

  // A paused user's client opens paused (as every new client does) and its loop is not
  // started: starting and then pausing it would first upload queued changes and pull every
  // workspace. The listener is kept here, and the first resume starts the loop with it.
  const bool paused = settings->paused.value_or(false);
  if (!paused) {
    if (auto started = client->startSync(listener()); !started) {
      return std::unexpected(anyError(started.error()));
    }
    h.started = true;
  }

  h.shared = client;
  observeSignals(client);
  onUtilityQueue([client] { acknowledgeRequested(client, true); });
  log().info("engine opened");
  changed();
  return client;
}

ClientPtr EngineHost::current() {
  std::lock_guard lock(host().lock);
  return host().shared;
}

void EngineHost::changed() {
  onUtilityQueue([] { listener()->publish(); });
}

std::shared_ptr<Listener> EngineHost::listener() { return host().listener.load(); }

void EngineHost::waitForQueuedWork() {
  std::promise<void> done;
  onUtilityQueue([&done] { done.set_value(); });
  done.get_future().wait();
}

void EngineHost::setOpener(Opener opener) {
  std::lock_guard lock(host().lock);
  host().opener = std::move(opener);
}

void EngineHost::reset() {
  HostState& h = host();
  std::lock_guard lock(h.lock);
  h.shared.reset();
  h.opener = nullptr;
  h.started = false;
  h.listener = std::make_shared<Listener>();
}

void EngineHost::observeSignals(ClientPtr client) {
  VeskShared::observe(Signal::pause, [client] { applyPausedSetting(client); });
  VeskShared::observe(Signal::resume, [client] { applyPausedSetting(client); });
  VeskShared::observe(Signal::syncNow, [client] {
    client->syncNow();
    listener()->publish();
  });
  VeskShared::observe(Signal::acknowledgeConflicts,
                      [client] { acknowledgeRequested(client, false); });
  VeskShared::observe(Signal::checkPlan, [client] { startTask(checkPlan(client)); });
}

CallOutcome<void> EngineHost::startOrResume(const ClientPtr& client) {
  HostState& h = host();
  if (!h.started.exchange(true)) {
    auto started = client->startSync(listener());
    if (!started) h.started = false;
    return started;
  }
  return client->resume();
}

void EngineHost::applyPausedSetting(ClientPtr client) {
  auto settings = VeskShared::loadSettings();
  if (!settings) return;
  const bool wanted = settings->paused.value_or(false);
  if (client->isPaused() == wanted) return;
  if (wanted) {
    startTask(pauseThenPublish(client));
    return;
  }
  (void)startOrResume(client);
  client->syncNow();
  listener()->publish();
}

void EngineHost::acknowledgeRequested(ClientPtr client, bool quiet) {
  auto requested = VeskShared::takeAcknowledgeRequest(std::chrono::system_clock::now());
  if (!requested) {
    if (!quiet) log().notice("ignored a dismiss signal with no request from the app");
    return;
  }
  auto conflicts = client->conflicts();
  if (conflicts) {
    for (const auto& conflict : *conflicts) {
      if (requested->erase(conflict.journalId) > 0) {
        (void)client->acknowledgeConflict(conflict.journalId);
      }
    }
    // The other ids may name failed changes, which the same call dismisses.
    if (!requested->empty()) {
      auto counts = client->queueCounts();
      if (counts && counts->size() == 2 && (*counts)[1] > 0) {
        for (const auto& id : *requested) (void)client->acknowledgeConflict(id);
      }
    }
  }
  listener()->publish();
}

}  // namespace vesk::provider
