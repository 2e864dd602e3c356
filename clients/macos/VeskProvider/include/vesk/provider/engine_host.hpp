#pragma once

// The extension's one client of the core per process, and the listener of its sync loop.
//
// EngineHost opens the client at the first request that needs it, from the host
// application's settings and session token, starts the sync loop with the process's one
// Listener (unless the settings say paused: then the loop starts at the first resume),
// follows the host application's signals and keeps the client until the process ends.
// Listener turns each notice of the loop into re-enumeration signals of the framework and a
// new "status.json" for the host application.
//
//   auto client = EngineHost::client();   // opens on first use; -1000 when not signed in
//   if (!client) return std::unexpected(client.error());
//   ...
//   EngineHost::changed();                // after a local change: publish status soon
//
// Lock order: EngineHost's lock, then the shared handler table's (taken while the signals
// are observed at opening). Listener::publish takes EngineHost's lock alone to read the
// client; then its own publication lock, held while it reads the status, writes the file and
// posts (so publications don't overtake each other), and inside it briefly the listener's
// connection lock.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/provider/ffi_client.hpp"
#include "vesk/provider/ffi_listener.hpp"
#include "vesk/provider/item.hpp"
#include "vesk/provider/shared.hpp"

namespace vesk::provider {

using ClientPtr = std::shared_ptr<VeskClientProtocol>;

// A failure of the bridge as the extension's handlers carry it.
AnyError anyError(const CallError& error);

class Listener final : public SyncListener {
 public:
  // The connection word ("ok", "offline", "signin") and the reason of the notice that set
  // it (none while "ok").
  struct Connection {
    std::string word = "ok";
    std::optional<std::string> reason;
    friend bool operator==(const Connection&, const Connection&) = default;
  };

  // Never fails; publishes the status afterwards on the same thread.
  void notice(const SyncNotice& notice) override;
  // Reads the open client's status and writes "status.json", then posts statusChanged.
  // Without a client, or when the status can't be read, nothing is written or posted. A
  // status that is the one this listener wrote last, still in place, is not written again.
  // A call that waited while a publication that began after it ran is done by that one.
  void publish();

  Connection connection() const;

  // The state word of "status.json": "paused" first, then a connection problem, then the
  // plan ("plan" unless active), then "syncing" while changes are queued, else "ok".
  static std::string stateWord(const StatusRecord& status, std::string_view connection);

 private:
  void setConnection(std::string word, std::optional<std::string> reason);
  // A notice showing that the service accepts the session again ends "signin".
  void sessionAccepted();
  // Asks the framework to re-enumerate the working set of the workspace's domain.
  static void signal(std::string workspaceId);
  // The same for every domain; with `resolved`, also declares the plan's errors resolved.
  static void signalAll(bool resolved);

  mutable std::mutex lock_;  // guards connection_
  Connection connection_;
  std::mutex publishLock_;  // one publication at a time
  std::optional<VeskShared::Status> published_;  // the last one written; under publishLock_
  // Calls of publish so far; those a publication began after (under publishLock_).
  std::atomic<std::uint64_t> publishCalls_{0};
  std::uint64_t publishCovered_ = 0;
};

struct EngineHost {
  EngineHost() = delete;

  using Opener = std::function<CallOutcome<ClientPtr>(ClientConfig config, std::string token)>;

  // The cache size the client is opened with: ten thousand million bytes.
  static constexpr std::uint64_t cacheMaxBytes = 10'000'000'000;

  // The shared client, opened first when there is none. Fails with the framework's
  // not-authenticated error (-1000) without settings or session token, else with the
  // failure of the state directory, of opening or of starting sync; the next call tries
  // again.
  static std::expected<ClientPtr, AnyError> client();
  // The shared client or none; never opens one.
  static ClientPtr current();
  // Publishes the status soon, on another thread; returns at once.
  static void changed();
  // The process's one listener.
  static std::shared_ptr<Listener> listener();

  // Returns when the work queued so far for publication and the acknowledge check has run
  // (tests).
  static void waitForQueuedWork();
  // How clients are opened (the native proxy's open); tests put a substitute in.
  static void setOpener(Opener opener);
  // Tests: forgets the client, the listener and the opener, as in a new process (signal
  // handlers stay until the next opening replaces them).
  static void reset();

 private:
  friend class Listener;

  static void observeSignals(ClientPtr client);
  static void applyPausedSetting(ClientPtr client);
  static void acknowledgeRequested(ClientPtr client, bool quiet);
  // Starts the loop with the listener the first time, resumes it later.
  static CallOutcome<void> startOrResume(const ClientPtr& client);
};

}  // namespace vesk::provider
