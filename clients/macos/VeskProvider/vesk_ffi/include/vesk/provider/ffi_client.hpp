#pragma once

// The extension's proxies of the core's objects and functions: `VeskClient` (the client
// object, one handle of the core's object per instance), `SignIn` (a device sign-in in
// progress) and the free functions around signing in. Everything goes through the C
// interface: synchronous methods through makeFfiCall, asynchronous ones through
// ffiCallAsync on the extension's shared concurrent executor.
//
// Every method first asks the core for a clone of the instance's handle (through the
// virtual cloneHandle()) and passes that clone, which the core consumes with the call; the
// instance's own handle is only cloned and, when the instance goes, freed.
//
// Failures are values: CallOutcome<T> holds the result or a CallError (the core's FfiError
// as it came, or the bridge's InternalFailure). Methods that declare no error (isPaused,
// syncNow, pause, SignIn::code, SignIn::url, signOut) return plain values and stop the
// process on any failure.
//
//   auto client = VeskClient::open(config, token);               // CallOutcome<shared_ptr>
//   auto status = (*client)->status();                           // CallOutcome<StatusRecord>
//   auto item = co_await (*client)->itemFor(id);                 // CallOutcome<Item>
//
//   auto signIn = co_await startSignIn(webUrl, userAgent);        // CallOutcome<shared_ptr>
//   show((*signIn)->code(), (*signIn)->url());
//   auto token = co_await (*signIn)->wait();                      // the device session token
//   auto account = co_await registerDevice(webUrl, apiUrl, userAgent, *token, deviceName,
//                                          osVersion);
//
// The session token is a secret: nothing here logs or prints it.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/provider/ffi_bridge.hpp"
#include "vesk/provider/ffi_call.hpp"
#include "vesk/provider/ffi_listener.hpp"
#include "vesk/provider/ffi_records.hpp"

namespace vesk::provider {

// ---------------------------------------------------------------------------------------
// Client

// The client's 23 operations, in alphabetical order; a substitute client implements them.
// Asynchronous operations are awaited on any executor and continue on the shared concurrent
// executor; cancelling the awaiting task does not stop the core's operation.
class VeskClientProtocol {
 public:
  virtual ~VeskClientProtocol() = default;

  virtual CallOutcome<void> acknowledgeConflict(const std::string& journalId) = 0;
  virtual CallOutcome<std::vector<Item>> allItems(const std::string& workspaceId) = 0;
  virtual CallOutcome<std::int64_t> anchor() = 0;
  virtual asio::awaitable<CallOutcome<WorkspaceRecord>> attach(std::string workspaceId) = 0;
  virtual CallOutcome<Changes> changes(const std::string& workspaceId, std::int64_t since) = 0;
  virtual asio::awaitable<CallOutcome<std::vector<Item>>> children(std::string parentId) = 0;
  virtual CallOutcome<std::vector<ConflictRecord>> conflicts() = 0;
  // `contents`: the path of the new file's bytes; ignored for a folder.
  virtual asio::awaitable<CallOutcome<Item>> create(std::string workspaceId, std::string parentId,
                                                    std::string name, bool isDir,
                                                    std::optional<std::string> contents) = 0;
  // The core's `delete_with_base` (`delete` is a keyword here): `baseVersion` is the metadata
  // version text of the item the user deleted.
  virtual asio::awaitable<CallOutcome<void>> delete_(std::string id, std::string baseVersion) = 0;
  // The path of the cache's own copy (read-only): the current contents, or `version`'s.
  virtual asio::awaitable<CallOutcome<std::string>> fetch(std::string id,
                                                          std::optional<std::int64_t> version) = 0;
  virtual bool isPaused() = 0;
  virtual asio::awaitable<CallOutcome<Item>> itemFor(std::string id) = 0;
  virtual asio::awaitable<CallOutcome<Item>> modify(std::string id, std::string baseVersion,
                                                    std::optional<std::string> newParentId,
                                                    std::optional<std::string> newName,
                                                    std::optional<std::string> contents) = 0;
  virtual asio::awaitable<void> pause() = 0;
  virtual CallOutcome<PlanRecord> plan() = 0;
  virtual asio::awaitable<CallOutcome<void>> pull(std::string workspaceId) = 0;
  virtual CallOutcome<std::vector<std::uint64_t>> queueCounts() = 0;
  virtual asio::awaitable<CallOutcome<PlanRecord>> refreshPlan() = 0;
  virtual CallOutcome<void> resume() = 0;
  virtual CallOutcome<void> retryHeldChanges() = 0;
  virtual CallOutcome<void> startSync(std::shared_ptr<SyncListener> listener) = 0;
  virtual CallOutcome<StatusRecord> status() = 0;
  virtual void syncNow() = 0;
};

// The proxy of the core's client object. Not copyable: an instance owns its handle and frees
// it when it goes (unless the handle is 0). May be used from several threads at once.
class VeskClient : public VeskClientProtocol {
 public:
  // Marker of an instance without a handle.
  struct NoHandle {};
  // Marker of an instance taking over a handle the core handed out.
  struct UnsafeFromHandle {};

  // Opens the core's client (its state, cache and log as `config` says) for the session.
  static CallOutcome<std::shared_ptr<VeskClient>> open(const ClientConfig& config,
                                                       const std::string& sessionToken);

  // Takes over one reference of the core's object.
  VeskClient(UnsafeFromHandle, std::uint64_t handle) noexcept : handle_(handle) {}
  // Handle 0, owning nothing: its own methods must not be called (they would hand handle 0 to
  // the core); a subclass that replaces every method can be built on it.
  explicit VeskClient(NoHandle) noexcept : handle_(0) {}
  ~VeskClient() override;
  VeskClient(const VeskClient&) = delete;
  VeskClient& operator=(const VeskClient&) = delete;

  std::uint64_t handle() const noexcept { return handle_; }
  // A new reference of the same core object, owned by the caller; a failure stops the process.
  virtual std::uint64_t cloneHandle() const;

  CallOutcome<void> acknowledgeConflict(const std::string& journalId) override;
  CallOutcome<std::vector<Item>> allItems(const std::string& workspaceId) override;
  CallOutcome<std::int64_t> anchor() override;
  asio::awaitable<CallOutcome<WorkspaceRecord>> attach(std::string workspaceId) override;
  CallOutcome<Changes> changes(const std::string& workspaceId, std::int64_t since) override;
  asio::awaitable<CallOutcome<std::vector<Item>>> children(std::string parentId) override;
  CallOutcome<std::vector<ConflictRecord>> conflicts() override;
  asio::awaitable<CallOutcome<Item>> create(std::string workspaceId, std::string parentId,
                                            std::string name, bool isDir,
                                            std::optional<std::string> contents) override;
  asio::awaitable<CallOutcome<void>> delete_(std::string id, std::string baseVersion) override;
  asio::awaitable<CallOutcome<std::string>> fetch(std::string id,
                                                  std::optional<std::int64_t> version) override;
  bool isPaused() override;
  asio::awaitable<CallOutcome<Item>> itemFor(std::string id) override;
  asio::awaitable<CallOutcome<Item>> modify(std::string id, std::string baseVersion,
                                            std::optional<std::string> newParentId,
                                            std::optional<std::string> newName,
                                            std::optional<std::string> contents) override;
  asio::awaitable<void> pause() override;
  CallOutcome<PlanRecord> plan() override;
  asio::awaitable<CallOutcome<void>> pull(std::string workspaceId) override;
  CallOutcome<std::vector<std::uint64_t>> queueCounts() override;
  asio::awaitable<CallOutcome<PlanRecord>> refreshPlan() override;
  CallOutcome<void> resume() override;
  CallOutcome<void> retryHeldChanges() override;
  CallOutcome<void> startSync(std::shared_ptr<SyncListener> listener) override;
  CallOutcome<StatusRecord> status() override;
  void syncNow() override;

 private:
  const std::uint64_t handle_;
};

// The client object as a handle: lift takes over a handle, lower gives a fresh clone owned
// by the receiver.
struct FfiConverterTypeVeskClient {
  static FfiResult<std::shared_ptr<VeskClient>> lift(std::uint64_t handle);
  static std::uint64_t lower(const VeskClient& client);
  static FfiResult<std::shared_ptr<VeskClient>> read(Reader& reader);
  static void write(const VeskClient& client, Writer& writer);
};

// ---------------------------------------------------------------------------------------
// Device sign-in

class SignInProtocol {
 public:
  virtual ~SignInProtocol() = default;
  // The user code to show.
  virtual std::string code() = 0;
  // The verification address to open.
  virtual std::string url() = 0;
  // The device session token, once the user has approved the sign-in.
  virtual asio::awaitable<CallOutcome<std::string>> wait() = 0;
};

// The proxy of a sign-in in progress in the core; it keeps the sign-in alive. Calls may
// overlap (code() and url() while wait() is pending).
class SignIn : public SignInProtocol {
 public:
  struct NoHandle {};
  struct UnsafeFromHandle {};

  SignIn(UnsafeFromHandle, std::uint64_t handle) noexcept : handle_(handle) {}
  explicit SignIn(NoHandle) noexcept : handle_(0) {}
  ~SignIn() override;
  SignIn(const SignIn&) = delete;
  SignIn& operator=(const SignIn&) = delete;

  std::uint64_t handle() const noexcept { return handle_; }
  virtual std::uint64_t cloneHandle() const;

  std::string code() override;
  std::string url() override;
  asio::awaitable<CallOutcome<std::string>> wait() override;

 private:
  const std::uint64_t handle_;
};

struct FfiConverterTypeSignIn {
  static FfiResult<std::shared_ptr<SignIn>> lift(std::uint64_t handle);
  static std::uint64_t lower(const SignIn& signIn);
  static FfiResult<std::shared_ptr<SignIn>> read(Reader& reader);
  static void write(const SignIn& signIn, Writer& writer);
};

inline FfiResult<std::shared_ptr<VeskClient>> FfiConverterTypeVeskClient_lift(std::uint64_t h) {
  return FfiConverterTypeVeskClient::lift(h);
}
inline std::uint64_t FfiConverterTypeVeskClient_lower(const VeskClient& client) {
  return FfiConverterTypeVeskClient::lower(client);
}
inline FfiResult<std::shared_ptr<SignIn>> FfiConverterTypeSignIn_lift(std::uint64_t h) {
  return FfiConverterTypeSignIn::lift(h);
}
inline std::uint64_t FfiConverterTypeSignIn_lower(const SignIn& signIn) {
  return FfiConverterTypeSignIn::lower(signIn);
}

// ---------------------------------------------------------------------------------------
// Free functions, in the order a caller uses them

// Starts a device sign-in with the service's web application.
asio::awaitable<CallOutcome<std::shared_ptr<SignIn>>> startSignIn(std::string webUrl,
                                                                  std::string userAgent);
// Registers this device for the session; `osVersion` absent when unknown.
asio::awaitable<CallOutcome<AccountRecord>> registerDevice(std::string webUrl, std::string apiUrl,
                                                           std::string userAgent,
                                                           std::string sessionToken,
                                                           std::string deviceName,
                                                           std::optional<std::string> osVersion);
// The workspaces the session can read (possibly none).
asio::awaitable<CallOutcome<std::vector<WorkspaceRecord>>> listWorkspaces(std::string webUrl,
                                                                          std::string apiUrl,
                                                                          std::string userAgent,
                                                                          std::string sessionToken);
asio::awaitable<CallOutcome<AccountSummary>> accountSummary(std::string webUrl,
                                                            std::string userAgent,
                                                            std::string sessionToken);
// Ends the session on the server: whether that worked. The caller drops its copy of the
// token either way.
asio::awaitable<bool> signOut(std::string webUrl, std::string userAgent, std::string sessionToken);

}  // namespace vesk::provider
