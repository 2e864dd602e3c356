/*
 * Makes the core's client, sign-in and account functions callable as native methods. A synchronous
 * method clones its handle, lowers its arguments into buffers, calls the C function through
 * makeFfiCall and lifts the result. An asynchronous one packs the cloning, the lowering and the C
 * call into a `start` closure and hands it to ffiCallAsync, with the poll, complete and free
 * functions that fit the kind of result. Failures come back as a CallOutcome, except where a
 * method's return type has no room for one: there orFatal stops the process.
 */
#include "vesk/provider/ffi_client.hpp"

#include <utility>

namespace vesk::provider {
namespace {

// A call's C result lifted into its value; a lift that fails is the bridge's own error.
template <class C, class LiftFunc>
auto lifted(CallOutcome<C> raw, LiftFunc lift)
    -> CallOutcome<typename std::invoke_result_t<LiftFunc, C>::value_type> {
  // A failed call has no value, so the lift is skipped and the error moves on unchanged.
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto value = lift(std::move(*raw));
  // The message stays empty; `describe` then takes its text from the kind.
  if (!value) return std::unexpected(InternalFailure{value.error(), {}});
  return std::move(*value);
}

FfiBuffer lowerText(const std::string& text) { return FfiConverterString::lower(text); }

// Every buffer-valued asynchronous call: poll, complete and free of the buffer kind.
template <class StartFunc, class LiftFunc>
auto bufferCall(StartFunc start, LiftFunc lift) {
  // The three functions belong together and must match the kind of future that `start` returns.
  // The types do not show a mistake here, because a future is only a number.
  return ffiCallAsync<FfiBuffer>(std::move(start), ffi_vesk_ffi_future_poll_buffer,
                                 ffi_vesk_ffi_future_complete_buffer,
                                 ffi_vesk_ffi_future_free_buffer, std::move(lift), liftFfiError);
}

template <class StartFunc>
auto voidCall(StartFunc start, ErrorHandler errorHandler) {
  // There is no value to lift. The handler is left to the caller, because `pause` has no error of
  // its own while `pull` and `delete_` do.
  return ffiCallAsync<void>(std::move(start), ffi_vesk_ffi_future_poll_void,
                            ffi_vesk_ffi_future_complete_void, ffi_vesk_ffi_future_free_void,
                            NoLift{}, errorHandler);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// VeskClient

CallOutcome<std::shared_ptr<VeskClient>> VeskClient::open(const ClientConfig& config,
                                                          const std::string& sessionToken) {
  ensureVeskFfiInitialized();
  // Neither buffer is freed on this side; both are handed over with the call.
  const FfiBuffer configBuffer = FfiConverterTypeClientConfig::lower(config);
  const FfiBuffer token = lowerText(sessionToken);
  auto handle = makeFfiCall(
      [&](FfiCallStatus* s) {
        return vesk_ffi_fn_constructor_veskclient_open(configBuffer, token, s);
      },
      liftFfiError);
  // No proxy exists yet on failure, so there is no handle to give back.
  if (!handle) return std::unexpected(std::move(handle.error()));
  // The handle is taken over as it is, without a clone: the new proxy owns that one reference and
  // frees it in its destructor.
  return std::make_shared<VeskClient>(UnsafeFromHandle{}, *handle);
}

VeskClient::~VeskClient() {
  // 0 marks a proxy that owns no handle and must not reach the core's free function.
  if (handle_ == 0) return;
  // A destructor has no way to report a failure, so a failed free stops the process.
  orFatal(makeFfiCall([h = handle_](FfiCallStatus* s) { vesk_ffi_fn_free_veskclient(h, s); }));
}

// Gives a second reference to the same object. The methods pass such a clone into their calls and
// do not free it afterwards; handle_ itself goes only to the clone and free functions, so it stays
// valid from one call to the next.
std::uint64_t VeskClient::cloneHandle() const {
  return orFatal(
      makeFfiCall([h = handle_](FfiCallStatus* s) { return vesk_ffi_fn_clone_veskclient(h, s); }));
}

// There is no value to lift, so the outcome of the call is returned directly and tells only
// success or error.
CallOutcome<void> VeskClient::acknowledgeConflict(const std::string& journalId) {
  ensureVeskFfiInitialized();
  const std::uint64_t self = cloneHandle();
  const FfiBuffer id = lowerText(journalId);
  return makeFfiCall(
      [&](FfiCallStatus* s) { vesk_ffi_fn_method_veskclient_acknowledge_conflict(self, id, s); },
      liftFfiError);
}

CallOutcome<std::vector<Item>> VeskClient::allItems(const std::string& workspaceId) {
  ensureVeskFfiInitialized();
  const std::uint64_t self = cloneHandle();
  const FfiBuffer workspace = lowerText(workspaceId);
  // Two steps can fail here, the call in the core and the reading of its buffer. Both end in the
  // same CallOutcome, the first usually as an FfiError, the second as an InternalFailure.
  return lifted(makeFfiCall(
                    [&](FfiCallStatus* s) {
                      return vesk_ffi_fn_method_veskclient_all_items(self, workspace, s);
                    },
                    liftFfiError),
                FfiConverterSequenceTypeItem::lift);
}

CallOutcome<std::int64_t> VeskClient::anchor() {
  ensureVeskFfiInitialized();
  const std::uint64_t self = cloneHandle();
  // The number comes back directly and not in a buffer, so it needs no lift.
  return makeFfiCall(
      [&](FfiCallStatus* s) { return vesk_ffi_fn_method_veskclient_anchor(self, s); },
      liftFfiError);
}

// The text is taken by value because a coroutine may be suspended after the caller's own string is
// gone. The closure keeps only a plain `this`, so the client must stay alive at least until
// `start` has run.
asio::awaitable<CallOutcome<WorkspaceRecord>> VeskClient::attach(std::string workspaceId) {
  auto start = [this, workspaceId = std::move(workspaceId)] {
    const std::uint64_t self = cloneHandle();
    return vesk_ffi_fn_method_veskclient_attach(self, lowerText(workspaceId));
  };
  auto call = bufferCall(std::move(start), FfiConverterTypeWorkspaceRecord::lift);
  // An awaitable can be moved but not copied, hence the move out of the local variable.
  co_return co_await std::move(call);
}

// `since` travels as a plain integer beside the lowered text. Its type is that of Changes::anchor,
// so the anchor of one answer can be passed to the next call.
CallOutcome<Changes> VeskClient::changes(const std::string& workspaceId, std::int64_t since) {
  ensureVeskFfiInitialized();
  const std::uint64_t self = cloneHandle();
  const FfiBuffer workspace = lowerText(workspaceId);
  return lifted(makeFfiCall(
                    [&](FfiCallStatus* s) {
                      return vesk_ffi_fn_method_veskclient_changes(self, workspace, since, s);
                    },
                    liftFfiError),
                FfiConverterTypeChanges::lift);
}

// Asynchronous, unlike allItems, although both lift the same kind of list.
asio::awaitable<CallOutcome<std::vector<Item>>> VeskClient::children(std::string parentId) {
  auto start = [this, parentId = std::move(parentId)] {
    const std::uint64_t self = cloneHandle();
    return vesk_ffi_fn_method_veskclient_children(self, lowerText(parentId));
  };
  auto call = bufferCall(std::move(start), FfiConverterSequenceTypeItem::lift);
  co_return co_await std::move(call);
}

CallOutcome<std::vector<ConflictRecord>> VeskClient::conflicts() {
  ensureVeskFfiInitialized();
  const std::uint64_t self = cloneHandle();
  // The records arrive together in one buffer, so a single malformed record fails the whole list.
  return lifted(
      makeFfiCall(
          [&](FfiCallStatus* s) { return vesk_ffi_fn_method_veskclient_conflicts(self, s); },
          liftFfiError),
      FfiConverterSequenceTypeConflictRecord::lift);
}

asio::awaitable<CallOutcome<Item>> VeskClient::create(std::string workspaceId, std::string parentId,
                                                      std::string name, bool isDir,
                                                      std::optional<std::string> contents) {
  // Each text is moved from the parameter into the closure, so the parameters are empty or
  // unspecified afterwards and must not be used below this point.
  auto start = [this, workspaceId = std::move(workspaceId), parentId = std::move(parentId),
                name = std::move(name), isDir, contents = std::move(contents)] {
    const std::uint64_t self = cloneHandle();
    const FfiBuffer workspace = lowerText(workspaceId);
    const FfiBuffer parent = lowerText(parentId);
    const FfiBuffer nameBuffer = lowerText(name);
    // Lowered as an optional, so missing contents stay distinct from empty ones.
    const FfiBuffer contentsBuffer = FfiConverterOptionString::lower(contents);
    // The flag crosses the boundary as a small integer instead of a C++ bool.
    return vesk_ffi_fn_method_veskclient_create(self, workspace, parent, nameBuffer,
                                                FfiConverterBool::lower(isDir), contentsBuffer);
  };
  auto call = bufferCall(std::move(start), FfiConverterTypeItem::lift);
  co_return co_await std::move(call);
}

// The trailing underscore is there because `delete` is a keyword.
asio::awaitable<CallOutcome<void>> VeskClient::delete_(std::string id, std::string baseVersion) {
  auto start = [this, id = std::move(id), baseVersion = std::move(baseVersion)] {
    const std::uint64_t self = cloneHandle();
    const FfiBuffer idBuffer = lowerText(id);
    const FfiBuffer base = lowerText(baseVersion);
    // Calls the variant that takes a base version, not the plain delete that the core also
    // exports.
    return vesk_ffi_fn_method_veskclient_delete_with_base(self, idBuffer, base);
  };
  auto call = voidCall(std::move(start), liftFfiError);
  co_return co_await std::move(call);
}

asio::awaitable<CallOutcome<std::string>> VeskClient::fetch(std::string id,
                                                            std::optional<std::int64_t> version) {
  auto start = [this, id = std::move(id), version] {
    const std::uint64_t self = cloneHandle();
    const FfiBuffer idBuffer = lowerText(id);
    // The version is packed into a buffer because a bare integer could not say that no version was
    // given.
    const FfiBuffer versionBuffer = FfiConverterOptionInt64::lower(version);
    return vesk_ffi_fn_method_veskclient_fetch(self, idBuffer, versionBuffer);
  };
  // The answer is decoded as UTF-8 text and is not passed on as raw bytes.
  auto call = bufferCall(std::move(start), FfiConverterString::lift);
  co_return co_await std::move(call);
}

bool VeskClient::isPaused() {
  ensureVeskFfiInitialized();
  const std::uint64_t self = cloneHandle();
  // No error handler is given and the method returns a bare bool, so any failure of this call
  // stops the process.
  const std::int8_t paused = orFatal(makeFfiCall(
      [&](FfiCallStatus* s) { return vesk_ffi_fn_method_veskclient_is_paused(self, s); }));
  // Any value other than 0 counts as paused.
  return paused != 0;
}

asio::awaitable<CallOutcome<Item>> VeskClient::itemFor(std::string id) {
  auto start = [this, id = std::move(id)] {
    const std::uint64_t self = cloneHandle();
    return vesk_ffi_fn_method_veskclient_item_for(self, lowerText(id));
  };
  // Success always carries an Item; the signature has no form for an empty answer, so whatever
  // prevents one has to come back as an error.
  auto call = bufferCall(std::move(start), FfiConverterTypeItem::lift);
  co_return co_await std::move(call);
}

asio::awaitable<CallOutcome<Item>> VeskClient::modify(std::string id, std::string baseVersion,
                                                      std::optional<std::string> newParentId,
                                                      std::optional<std::string> newName,
                                                      std::optional<std::string> contents) {
  auto start = [this, id = std::move(id), baseVersion = std::move(baseVersion),
                newParentId = std::move(newParentId), newName = std::move(newName),
                contents = std::move(contents)] {
    // The clone is made when `start` runs and not when `modify` is called, so it is `start` that
    // needs a live client.
    const std::uint64_t self = cloneHandle();
    const FfiBuffer idBuffer = lowerText(id);
    const FfiBuffer base = lowerText(baseVersion);
    // The last three arguments are optional, and each is lowered with its presence, so an empty
    // name is not the same as no name.
    const FfiBuffer parent = FfiConverterOptionString::lower(newParentId);
    const FfiBuffer nameBuffer = FfiConverterOptionString::lower(newName);
    const FfiBuffer contentsBuffer = FfiConverterOptionString::lower(contents);
    // All five buffers have the same type, so the compiler would accept two of them swapped. The
    // order must follow the C function.
    return vesk_ffi_fn_method_veskclient_modify(self, idBuffer, base, parent, nameBuffer,
                                                contentsBuffer);
  };
  auto call = bufferCall(std::move(start), FfiConverterTypeItem::lift);
  co_return co_await std::move(call);
}

asio::awaitable<void> VeskClient::pause() {
  // With no text to lower, the clone is made directly in the argument.
  auto start = [this] { return vesk_ffi_fn_method_veskclient_pause(cloneHandle()); };
  // Passing no handler declares that this call has no error of its own.
  auto call = voidCall(std::move(start), nullptr);
  // The result type is void, so a failure stops the process instead of reaching the awaiting
  // caller.
  orFatal(co_await std::move(call));
}

// Returns within the call, while refreshPlan has to be awaited; both lift the same PlanRecord.
CallOutcome<PlanRecord> VeskClient::plan() {
  ensureVeskFfiInitialized();
  const std::uint64_t self = cloneHandle();
  return lifted(
      makeFfiCall([&](FfiCallStatus* s) { return vesk_ffi_fn_method_veskclient_plan(self, s); },
                  liftFfiError),
      FfiConverterTypePlanRecord::lift);
}

asio::awaitable<CallOutcome<void>> VeskClient::pull(std::string workspaceId) {
  auto start = [this, workspaceId = std::move(workspaceId)] {
    const std::uint64_t self = cloneHandle();
    return vesk_ffi_fn_method_veskclient_pull(self, lowerText(workspaceId));
  };
  // Succeeds without a value, but unlike `pause` it can hand the core's error back to the caller.
  auto call = voidCall(std::move(start), liftFfiError);
  co_return co_await std::move(call);
}

CallOutcome<std::vector<std::uint64_t>> VeskClient::queueCounts() {
  ensureVeskFfiInitialized();
  const std::uint64_t self = cloneHandle();
  // The counts keep the order in which the core sends them. Neither their number nor their meaning
  // is checked here.
  return lifted(
      makeFfiCall(
          [&](FfiCallStatus* s) { return vesk_ffi_fn_method_veskclient_queue_counts(self, s); },
          liftFfiError),
      FfiConverterSequenceUInt64::lift);
}

asio::awaitable<CallOutcome<PlanRecord>> VeskClient::refreshPlan() {
  auto start = [this] { return vesk_ffi_fn_method_veskclient_refresh_plan(cloneHandle()); };
  auto call = bufferCall(std::move(start), FfiConverterTypePlanRecord::lift);
  co_return co_await std::move(call);
}

// Unlike `pause`, this is synchronous and returns its failure to the caller.
CallOutcome<void> VeskClient::resume() {
  ensureVeskFfiInitialized();
  const std::uint64_t self = cloneHandle();
  return makeFfiCall([&](FfiCallStatus* s) { vesk_ffi_fn_method_veskclient_resume(self, s); },
                     liftFfiError);
}

CallOutcome<void> VeskClient::retryHeldChanges() {
  ensureVeskFfiInitialized();
  const std::uint64_t self = cloneHandle();
  // The outcome covers only the call itself; it carries no number of the changes concerned.
  return makeFfiCall(
      [&](FfiCallStatus* s) { vesk_ffi_fn_method_veskclient_retry_held_changes(self, s); },
      liftFfiError);
}

CallOutcome<void> VeskClient::startSync(std::shared_ptr<SyncListener> listener) {
  ensureVeskFfiInitialized();
  const std::uint64_t self = cloneHandle();
  // Lowering a native listener stores its shared pointer in the handle map, so it stays alive
  // after the caller drops its own reference. A listener that is a proxy of a core object gives a
  // clone of its handle instead.
  const std::uint64_t listenerHandle = FfiConverterTypeSyncListener::lower(std::move(listener));
  return makeFfiCall(
      [&](FfiCallStatus* s) { vesk_ffi_fn_method_veskclient_start_sync(self, listenerHandle, s); },
      liftFfiError);
}

CallOutcome<StatusRecord> VeskClient::status() {
  ensureVeskFfiInitialized();
  const std::uint64_t self = cloneHandle();
  // The conflicts and the plan are nested in the same buffer, so one call fetches the whole
  // status.
  return lifted(
      makeFfiCall([&](FfiCallStatus* s) { return vesk_ffi_fn_method_veskclient_status(self, s); },
                  liftFfiError),
      FfiConverterTypeStatusRecord::lift);
}

void VeskClient::syncNow() {
  ensureVeskFfiInitialized();
  const std::uint64_t self = cloneHandle();
  // Nothing is returned, not even an error: a failure of the call stops the process.
  orFatal(makeFfiCall([&](FfiCallStatus* s) { vesk_ffi_fn_method_veskclient_sync_now(self, s); }));
}

// Takes ownership of the handle without cloning it, so one handle must not be lifted twice; two
// proxies would then free the same reference. Lifting itself reports no error.
FfiResult<std::shared_ptr<VeskClient>> FfiConverterTypeVeskClient::lift(std::uint64_t handle) {
  return std::make_shared<VeskClient>(VeskClient::UnsafeFromHandle{}, handle);
}

// Gives away a clone and leaves the client its own handle. Lowering a client and lifting the
// result thus yields a second, independent proxy of the same object.
std::uint64_t FfiConverterTypeVeskClient::lower(const VeskClient& client) {
  return client.cloneHandle();
}

FfiResult<std::shared_ptr<VeskClient>> FfiConverterTypeVeskClient::read(Reader& reader) {
  auto handle = readInt<std::uint64_t>(reader);
  // A buffer that ends too early gives an error before any proxy is made.
  if (!handle) return std::unexpected(handle.error());
  return lift(*handle);
}

void FfiConverterTypeVeskClient::write(const VeskClient& client, Writer& writer) {
  // Each write makes one more reference, which whoever reads the number has to take over.
  writeInt(writer, lower(client));
}

// ---------------------------------------------------------------------------------------
// SignIn

SignIn::~SignIn() {
  // The rule is that of VeskClient: 0 means that there is nothing to free.
  if (handle_ == 0) return;
  orFatal(makeFfiCall([h = handle_](FfiCallStatus* s) { vesk_ffi_fn_free_signin(h, s); }));
}

std::uint64_t SignIn::cloneHandle() const {
  // A failed clone stops the process, so callers can use the returned handle without a check.
  return orFatal(
      makeFfiCall([h = handle_](FfiCallStatus* s) { return vesk_ffi_fn_clone_signin(h, s); }));
}

std::string SignIn::code() {
  ensureVeskFfiInitialized();
  const std::uint64_t self = cloneHandle();
  // orFatal stands around the call and the lift together, so an unreadable text stops the process
  // just as a failed call does.
  return orFatal(
      lifted(makeFfiCall([&](FfiCallStatus* s) { return vesk_ffi_fn_method_signin_code(self, s); }),
             FfiConverterString::lift));
}

std::string SignIn::url() {
  ensureVeskFfiInitialized();
  const std::uint64_t self = cloneHandle();
  // Handled like `code`: the caller gets a plain string and no error to check.
  return orFatal(
      lifted(makeFfiCall([&](FfiCallStatus* s) { return vesk_ffi_fn_method_signin_url(self, s); }),
             FfiConverterString::lift));
}

asio::awaitable<CallOutcome<std::string>> SignIn::wait() {
  // The closure holds only `this`, so the SignIn must not be destroyed before `start` has run.
  auto start = [this] { return vesk_ffi_fn_method_signin_wait(cloneHandle()); };
  auto call = bufferCall(std::move(start), FfiConverterString::lift);
  co_return co_await std::move(call);
}

FfiResult<std::shared_ptr<SignIn>> FfiConverterTypeSignIn::lift(std::uint64_t handle) {
  // The proxy becomes the owner of the handle it is given and frees it when the last shared
  // pointer goes.
  return std::make_shared<SignIn>(SignIn::UnsafeFromHandle{}, handle);
}

std::uint64_t FfiConverterTypeSignIn::lower(const SignIn& signIn) { return signIn.cloneHandle(); }

FfiResult<std::shared_ptr<SignIn>> FfiConverterTypeSignIn::read(Reader& reader) {
  auto handle = readInt<std::uint64_t>(reader);
  if (!handle) return std::unexpected(handle.error());
  return lift(*handle);
}

void FfiConverterTypeSignIn::write(const SignIn& signIn, Writer& writer) {
  // What is written is a clone, so `signIn` can be destroyed without making the written handle
  // invalid.
  writeInt(writer, lower(signIn));
}

// ---------------------------------------------------------------------------------------
// Free functions

asio::awaitable<CallOutcome<std::shared_ptr<SignIn>>> startSignIn(std::string webUrl,
                                                                  std::string userAgent) {
  // There is no object behind this call, so the closure owns everything it needs and depends on no
  // lifetime outside it.
  auto start = [webUrl = std::move(webUrl), userAgent = std::move(userAgent)] {
    const FfiBuffer web = lowerText(webUrl);
    const FfiBuffer agent = lowerText(userAgent);
    return vesk_ffi_fn_func_start_sign_in(web, agent);
  };
  // The result is a handle and not a buffer, so the u64 functions are used and the lift turns the
  // number into a SignIn that owns it.
  auto call = ffiCallAsync<std::uint64_t>(
      std::move(start), ffi_vesk_ffi_future_poll_u64, ffi_vesk_ffi_future_complete_u64,
      ffi_vesk_ffi_future_free_u64, FfiConverterTypeSignIn::lift, liftFfiError);
  co_return co_await std::move(call);
}

asio::awaitable<CallOutcome<AccountRecord>> registerDevice(std::string webUrl, std::string apiUrl,
                                                           std::string userAgent,
                                                           std::string sessionToken,
                                                           std::string deviceName,
                                                           std::optional<std::string> osVersion) {
  auto start = [webUrl = std::move(webUrl), apiUrl = std::move(apiUrl),
                userAgent = std::move(userAgent), sessionToken = std::move(sessionToken),
                deviceName = std::move(deviceName), osVersion = std::move(osVersion)] {
    const FfiBuffer web = lowerText(webUrl);
    const FfiBuffer api = lowerText(apiUrl);
    const FfiBuffer agent = lowerText(userAgent);
    const FfiBuffer token = lowerText(sessionToken);
    const FfiBuffer device = lowerText(deviceName);
    // Only the system version may be missing, so it alone is lowered as an optional.
    const FfiBuffer os = FfiConverterOptionString::lower(osVersion);
    // Six buffers of one type: a swapped pair, such as the two addresses, would compile, so the
    // order must be kept by hand.
    return vesk_ffi_fn_func_register_device(web, api, agent, token, device, os);
  };
  auto call = bufferCall(std::move(start), FfiConverterTypeAccountRecord::lift);
  co_return co_await std::move(call);
}

asio::awaitable<CallOutcome<std::vector<WorkspaceRecord>>> listWorkspaces(
    std::string webUrl, std::string apiUrl, std::string userAgent, std::string sessionToken) {
  // The session token is moved into the closure like the other texts and is passed on each call,
  // since no client object exists here to hold it.
  auto start = [webUrl = std::move(webUrl), apiUrl = std::move(apiUrl),
                userAgent = std::move(userAgent), sessionToken = std::move(sessionToken)] {
    const FfiBuffer web = lowerText(webUrl);
    const FfiBuffer api = lowerText(apiUrl);
    const FfiBuffer agent = lowerText(userAgent);
    const FfiBuffer token = lowerText(sessionToken);
    return vesk_ffi_fn_func_list_workspaces(web, api, agent, token);
  };
  // An account without workspaces is no error on this side: an empty list lifts to an empty
  // vector.
  auto call = bufferCall(std::move(start), FfiConverterSequenceTypeWorkspaceRecord::lift);
  co_return co_await std::move(call);
}

asio::awaitable<CallOutcome<AccountSummary>> accountSummary(std::string webUrl,
                                                            std::string userAgent,
                                                            std::string sessionToken) {
  // Takes no API address, unlike listWorkspaces and registerDevice.
  auto start = [webUrl = std::move(webUrl), userAgent = std::move(userAgent),
                sessionToken = std::move(sessionToken)] {
    const FfiBuffer web = lowerText(webUrl);
    const FfiBuffer agent = lowerText(userAgent);
    const FfiBuffer token = lowerText(sessionToken);
    return vesk_ffi_fn_func_account_summary(web, agent, token);
  };
  auto call = bufferCall(std::move(start), FfiConverterTypeAccountSummary::lift);
  co_return co_await std::move(call);
}

asio::awaitable<bool> signOut(std::string webUrl, std::string userAgent, std::string sessionToken) {
  auto start = [webUrl = std::move(webUrl), userAgent = std::move(userAgent),
                sessionToken = std::move(sessionToken)] {
    const FfiBuffer web = lowerText(webUrl);
    const FfiBuffer agent = lowerText(userAgent);
    const FfiBuffer token = lowerText(sessionToken);
    return vesk_ffi_fn_func_sign_out(web, agent, token);
  };
  // The answer is a small integer, hence the i8 functions and the lift to bool. No handler is
  // given, so the call has no FfiError to report.
  auto call = ffiCallAsync<std::int8_t>(
      std::move(start), ffi_vesk_ffi_future_poll_i8, ffi_vesk_ffi_future_complete_i8,
      ffi_vesk_ffi_future_free_i8, FfiConverterBool::lift, nullptr);
  // False is an ordinary answer that the caller has to look at; only a failure of the call itself
  // stops the process.
  co_return orFatal(co_await std::move(call));
}

}  // namespace vesk::provider
