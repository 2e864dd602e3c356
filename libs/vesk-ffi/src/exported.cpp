// The exported functions of the client object, the sign-in object, the core's listeners and
// the free functions: each lifts its arguments (the handle first), calls the facade and
// lowers what it gives. Synchronous ones report through their call status; asynchronous
// ones return a future whose first poll starts the facade's task on the runtime.

#include <asio/co_spawn.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "vesk/ffi/call.hpp"
#include "vesk/ffi/client.hpp"
#include "vesk/ffi/codec.hpp"
#include "vesk/ffi/future.hpp"
#include "vesk/ffi/listener.hpp"
#include "vesk/ffi/sign_in.hpp"
#include "vesk_ffi.h"

namespace vesk::ffi {
namespace {

using ClientRef = std::shared_ptr<VeskClient>;
using SignInRef = std::shared_ptr<SignIn>;
using ListenerRef = std::shared_ptr<SyncListener>;

// Either the lifted argument or the failure to report for it, ready for a call status or a failed
// future.
template <class T>
using Lifted = std::expected<T, CallFailure>;

// A future whose first poll starts `make()` (a task) on the runtime; the task's result goes
// through `finish` into the result slot, and the future is woken. The task runs to its end
// even when the future is freed first.
template <class C, class Make, class Finish>
std::uint64_t start_future(Make make, Finish finish, typename FfiFuture<C>::Drop drop = nullptr) {
  using Value = Stored<C>;
  using R = typename decltype(make())::value_type;
  // Shared by the future's poll function and the task's completion handler, which may run on
  // different threads. Each holds a shared pointer to it, so a task that outlives its future still
  // has a place to put its result.
  struct State {
    // A result the extension never took (its future was freed first) still owns its buffer
    // or its object's reference.
    ~State() {
      // Nothing to give back when there is no outcome, because it was handed out or never came, or
      // when the outcome is a failure.
      if (!outcome || !*outcome) return;
      if constexpr (std::is_same_v<Value, FfiBuffer>) release(**outcome);
      if (drop != nullptr) drop(**outcome);
    }
    typename FfiFuture<C>::Drop drop = nullptr;
    std::mutex mutex;
    bool started = false;
    std::optional<Outcome<Value>> outcome;  // until handed out
    std::optional<Waker> waker;
  };
  auto state = std::make_shared<State>();
  // The drop function is kept here and also passed to FfiFuture: a result can be left behind while
  // it still sits in this state, or after a poll has handed it on.
  state->drop = drop;
  return FfiFuture<C>::start(
      [state, make = std::move(make),
       finish](const Waker& waker) mutable -> std::optional<Outcome<Value>> {
        {
          std::lock_guard lock(state->mutex);
          // A finished result is looked for first, so a poll that comes after the completion gets
          // it without storing a waker.
          if (state->outcome) {
            auto out = std::move(*state->outcome);
            // The reset is needed because moving an FfiBuffer or a handle only copies its numbers.
            // Without it the destructor of State would release something that now belongs to the
            // receiver.
            state->outcome.reset();
            return out;
          }
          // Stored under the same lock as the check for an outcome. The completion handler
          // therefore either finds this waker or has already left a result that the check above
          // sees, and no wake is lost. A later poll replaces the waker, so the newest one is
          // woken.
          state->waker = waker;
          if (state->started) return std::nullopt;
          // Set under the lock before the task is spawned, so polls that overlap or follow cannot
          // start it a second time.
          state->started = true;
        }
        // Without a runtime no task can be started, so the failure is given as the result of this
        // same poll instead of through a wake.
        auto rt = runtime();
        if (!rt) return Outcome<Value>(std::unexpected(CallFailure(rt.error())));
        // The handler runs when the task has ended: `e` is set when it threw, and then `r` is only
        // a default value and is not looked at.
        asio::co_spawn((*rt)->executor(), make(), [state, finish](std::exception_ptr e, R r) {
          // A placeholder, as an outcome has to hold something; each path below replaces it.
          Outcome<Value> outcome = std::unexpected(CallFailure(Panic{}));
          if (e) {
            outcome = std::unexpected(CallFailure(Panic{panic_message(e)}));
          } else {
            // Lowering can throw, for instance when a buffer cannot be allocated or a text is too
            // long. Caught here, it becomes the future's failure instead of an exception escaping
            // into the runtime's executor, and the waiter is still woken.
            try {
              outcome = finish(std::move(r));
            } catch (...) {
              outcome =
                  std::unexpected(CallFailure(Panic{panic_message(std::current_exception())}));
            }
          }
          // The waker is copied under the lock and used after it. A wake may lead to a poll at
          // once, and that poll takes the same mutex. The outcome is stored before the wake, so
          // the poll finds it.
          std::optional<Waker> to_wake;
          {
            std::lock_guard lock(state->mutex);
            state->outcome = std::move(outcome);
            to_wake = state->waker;
          }
          if (to_wake) to_wake->wake();
        });
        // The result is not waited for here; the next poll after the wake collects it.
        return std::nullopt;
      },
      drop);
}

// Finishing functions: the facade's result lowered for the extension.
template <class T>
Outcome<FfiBuffer> lowered(FfiResult<T> r) {
  // An error passes through as an FfiError, which set_failure reports as code 1; a value is
  // encoded into a buffer the extension then owns.
  if (!r) return std::unexpected(CallFailure(std::move(r.error())));
  return lower(*r);
}
// Apart from lowered because text crosses as its bare bytes through lower_text.
Outcome<FfiBuffer> lowered_text(FfiResult<std::string> r) {
  if (!r) return std::unexpected(CallFailure(std::move(r.error())));
  return lower_text(*r);
}
// A future needs a stored value even when the call gives none, so success is a monostate.
Outcome<std::monostate> lowered_void(FfiResult<void> r) {
  if (!r) return std::unexpected(CallFailure(std::move(r.error())));
  return std::monostate{};
}

// A future of kind C that fails at its completion with the lifting failure.
template <class C>
std::uint64_t failed_future(CallFailure failure) {
  return FfiFuture<C>::failed(std::move(failure));
}

// The first failure among lifted arguments (the handle's among them), in order.
template <class... L>
std::optional<CallFailure> first_failure(const L&... args) {
  // The fold goes through the arguments from left to right and skips the rest once `out` is set.
  // With a good handle, a bad id and a bad name, the id's failure is reported. It works on results
  // that are already lifted, so a failure in one does not keep the others from being lifted.
  std::optional<CallFailure> out;
  ((out || args ? void() : void(out = CallFailure(args.error()))), ...);
  return out;
}

// A listener handle: an odd one names the extension's object and is wrapped; an even one
// names a listener the core handed out, whose reference is used up here.
Lifted<ListenerRef> lift_listener(std::string_view name, std::uint64_t handle) {
  // Tested before the lowest bit, since 0 is even and would otherwise be taken for a handle of the
  // core.
  if (handle == 0) return std::unexpected(arg_failure(name, "not a listener handle: 0"));
  // The lowest bit tells the two sides apart: 7 & 1 is 1, so 7 goes to adopt, while 8 & 1 is 0 and
  // 8 is treated as the core's own.
  if ((handle & 1) != 0) return CallbackHandlerSyncListener::adopt(handle);
  Owned<ListenerRef> owned(handle);
  // Returns a copy of the shared pointer, so the listener stays alive when `owned` goes at the end
  // of this function.
  return *owned;
}

// Gives pause a result type that start_future can pass to its handler and that lowered_void
// accepts. The client is taken by value, so the coroutine's own reference keeps it alive until the
// loop has stopped.
core::runtime::Task<FfiResult<void>> pause_op(ClientRef client) {
  co_await client->pause();
  co_return FfiResult<void>();
}

// A query without arguments whose result crosses as a buffer.
template <class Query>
FfiBuffer buffer_query(uint64_t handle, FfiCallStatus* status, Query query) {
  // The three stars in the query call go through the expected value, the owned handle and the
  // shared pointer to the client itself. `self` lives until the result is lowered, so the client
  // cannot go away during the query.
  return sync_call<FfiBuffer>(status, [&]() -> CallResult<FfiBuffer> {
    auto self = lift_handle<ClientRef>(handle);
    if (!self) return std::unexpected(self.error());
    auto r = query(***self);
    if (!r) return std::unexpected(r.error());
    return lower(*r);
  });
}

}  // namespace
}  // namespace vesk::ffi

using namespace vesk::ffi;

extern "C" {

// ---------------------------------------------------------------------------------------
// Objects

uint64_t vesk_ffi_fn_clone_veskclient(uint64_t handle, FfiCallStatus* status) {
  // The type given here has to be the one the handle was made with; a client handle is made as
  // ClientRef by the constructor below.
  return clone_call<ClientRef>(handle, status);
}
void vesk_ffi_fn_free_veskclient(uint64_t handle, FfiCallStatus* status) {
  free_call<ClientRef>(handle, status);
}
// Sign-in handles are made as SignInRef when start_sign_in completes, hence that type here and in
// the matching free.
uint64_t vesk_ffi_fn_clone_signin(uint64_t handle, FfiCallStatus* status) {
  return clone_call<SignInRef>(handle, status);
}
void vesk_ffi_fn_free_signin(uint64_t handle, FfiCallStatus* status) {
  free_call<SignInRef>(handle, status);
}
uint64_t vesk_ffi_fn_clone_synclistener(uint64_t handle, FfiCallStatus* status) {
  return clone_call<ListenerRef>(handle, status);
}
void vesk_ffi_fn_free_synclistener(uint64_t handle, FfiCallStatus* status) {
  free_call<ListenerRef>(handle, status);
}

// ---------------------------------------------------------------------------------------
// Synchronous calls

uint64_t vesk_ffi_fn_constructor_veskclient_open(FfiBuffer config, FfiBuffer session_token,
                                                 FfiCallStatus* status) {
  // Blocks the calling thread until the engine is open, because VeskClient::open waits for it on
  // the runtime.
  return sync_call<uint64_t>(status, [&]() -> CallResult<uint64_t> {
    auto c = lift_arg<ClientConfig>("config", config);
    // Lifted before the config's result is looked at: lifting is what releases the token's buffer,
    // so an early return would leak it. When both are bad, the config's failure is reported.
    auto token = lift_text_arg("session_token", session_token);
    if (!c) return std::unexpected(c.error());
    if (!token) return std::unexpected(token.error());
    auto client = VeskClient::open(std::move(*c), std::move(*token));
    if (!client) return std::unexpected(client.error());
    // The handle takes over the reference to the client, which then lives until the extension
    // frees it.
    return new_handle<ClientRef>(std::move(*client));
  });
}

void vesk_ffi_fn_method_veskclient_acknowledge_conflict(uint64_t handle, FfiBuffer journal_id,
                                                        FfiCallStatus* status) {
  sync_call<void>(status, [&]() -> CallResult<void> {
    auto self = lift_handle<ClientRef>(handle);
    // The id is lifted even when the handle is bad, so that its buffer is used up in either case.
    // The handle's failure still comes first.
    auto id = lift_text_arg("journal_id", journal_id);
    if (!self) return std::unexpected(self.error());
    if (!id) return std::unexpected(id.error());
    auto r = (**self)->acknowledge_conflict(*id);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

FfiBuffer vesk_ffi_fn_method_veskclient_all_items(uint64_t handle, FfiBuffer workspace_id,
                                                  FfiCallStatus* status) {
  return sync_call<FfiBuffer>(status, [&]() -> CallResult<FfiBuffer> {
    auto self = lift_handle<ClientRef>(handle);
    auto id = lift_text_arg("workspace_id", workspace_id);
    // Both arguments are lifted by now, so returning early leaves no buffer behind.
    if (!self) return std::unexpected(self.error());
    if (!id) return std::unexpected(id.error());
    auto r = (**self)->all_items(*id);
    if (!r) return std::unexpected(r.error());
    return lower(*r);
  });
}

int64_t vesk_ffi_fn_method_veskclient_anchor(uint64_t handle, FfiCallStatus* status) {
  return sync_call<int64_t>(status, [&]() -> CallResult<int64_t> {
    auto self = lift_handle<ClientRef>(handle);
    if (!self) return std::unexpected(self.error());
    auto r = (**self)->anchor();
    if (!r) return std::unexpected(r.error());
    // A plain number crosses as it is, without a buffer to free.
    return *r;
  });
}

FfiBuffer vesk_ffi_fn_method_veskclient_changes(uint64_t handle, FfiBuffer workspace_id,
                                                int64_t since, FfiCallStatus* status) {
  return sync_call<FfiBuffer>(status, [&]() -> CallResult<FfiBuffer> {
    auto self = lift_handle<ClientRef>(handle);
    auto id = lift_text_arg("workspace_id", workspace_id);
    if (!self) return std::unexpected(self.error());
    if (!id) return std::unexpected(id.error());
    // `since` needs no lifting and reaches the client unchanged, negative values included.
    auto r = (**self)->changes(*id, since);
    if (!r) return std::unexpected(r.error());
    return lower(*r);
  });
}

int8_t vesk_ffi_fn_method_veskclient_is_paused(uint64_t handle, FfiCallStatus* status) {
  return sync_call<int8_t>(status, [&]() -> CallResult<int8_t> {
    auto self = lift_handle<ClientRef>(handle);
    if (!self) return std::unexpected(self.error());
    // Gives 1 whenever no sync loop is held, which includes a client whose sync was never started.
    return (**self)->is_paused() ? 1 : 0;
  });
}

void vesk_ffi_fn_method_veskclient_resume(uint64_t handle, FfiCallStatus* status) {
  sync_call<void>(status, [&]() -> CallResult<void> {
    auto self = lift_handle<ClientRef>(handle);
    if (!self) return std::unexpected(self.error());
    // Starts sync with the listener saved by the last start_sync. If there was none, nothing is
    // started and the call still succeeds.
    auto r = (**self)->resume();
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

void vesk_ffi_fn_method_veskclient_retry_held_changes(uint64_t handle, FfiCallStatus* status) {
  sync_call<void>(status, [&]() -> CallResult<void> {
    auto self = lift_handle<ClientRef>(handle);
    if (!self) return std::unexpected(self.error());
    // On success the sync loop is also woken; after an error it is not. With no loop running the
    // call can still succeed, and nothing is woken.
    auto r = (**self)->retry_held_changes();
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

void vesk_ffi_fn_method_veskclient_start_sync(uint64_t handle, uint64_t listener,
                                              FfiCallStatus* status) {
  sync_call<void>(status, [&]() -> CallResult<void> {
    auto self = lift_handle<ClientRef>(handle);
    // Lifted before the handle is checked, because a core listener's reference is used up by the
    // lifting. Returning first would leave that reference held.
    auto l = lift_listener("listener", listener);
    if (!self) return std::unexpected(self.error());
    if (!l) return std::unexpected(l.error());
    // If a loop is already running, no second one is started and the call succeeds.
    auto r = (**self)->start_sync(std::move(*l));
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

FfiBuffer vesk_ffi_fn_method_veskclient_status(uint64_t handle, FfiCallStatus* status) {
  // The lambda takes the client as const, so queries that go through buffer_query can only call
  // its const methods.
  return buffer_query(handle, status, [](const VeskClient& c) { return c.status(); });
}

void vesk_ffi_fn_method_veskclient_sync_now(uint64_t handle, FfiCallStatus* status) {
  sync_call<void>(status, [&]() -> CallResult<void> {
    // Success says only that the request was passed on: with no loop running, sync_now does
    // nothing and no failure is reported.
    auto self = lift_handle<ClientRef>(handle);
    if (!self) return std::unexpected(self.error());
    (**self)->sync_now();
    return {};
  });
}

FfiBuffer vesk_ffi_fn_method_veskclient_conflicts(uint64_t handle, FfiCallStatus* status) {
  return buffer_query(handle, status, [](const VeskClient& c) { return c.conflicts(); });
}
FfiBuffer vesk_ffi_fn_method_veskclient_plan(uint64_t handle, FfiCallStatus* status) {
  return buffer_query(handle, status, [](const VeskClient& c) { return c.plan(); });
}
FfiBuffer vesk_ffi_fn_method_veskclient_queue_counts(uint64_t handle, FfiCallStatus* status) {
  return buffer_query(handle, status, [](const VeskClient& c) { return c.queue_counts(); });
}

FfiBuffer vesk_ffi_fn_method_signin_code(uint64_t handle, FfiCallStatus* status) {
  return sync_call<FfiBuffer>(status, [&]() -> CallResult<FfiBuffer> {
    auto self = lift_handle<SignInRef>(handle);
    if (!self) return std::unexpected(self.error());
    // The code is given as plain text with no result to check, so only the handle and the lowering
    // can fail.
    return lower_text((**self)->code());
  });
}
FfiBuffer vesk_ffi_fn_method_signin_url(uint64_t handle, FfiCallStatus* status) {
  return sync_call<FfiBuffer>(status, [&]() -> CallResult<FfiBuffer> {
    auto self = lift_handle<SignInRef>(handle);
    if (!self) return std::unexpected(self.error());
    return lower_text((**self)->url());
  });
}

void vesk_ffi_fn_method_synclistener_notice(uint64_t handle, FfiBuffer notice,
                                            FfiCallStatus* status) {
  sync_call<void>(status, [&]() -> CallResult<void> {
    auto self = lift_handle<ListenerRef>(handle);
    auto n = lift_arg<SyncNotice>("notice", notice);
    if (!self) return std::unexpected(self.error());
    // This call declares no error type, so an FfiError from lifting the notice becomes a Panic
    // with the same message and the caller sees code 2.
    if (!n) return std::unexpected(undeclared(n.error()));
    (**self)->notice(std::move(*n));
    return {};
  });
}

// ---------------------------------------------------------------------------------------
// Asynchronous calls

uint64_t vesk_ffi_fn_method_veskclient_attach(uint64_t handle, FfiBuffer workspace_id) {
  // Asynchronous calls have no call status. Arguments are lifted right away, while the buffers are
  // at hand, and a failure among them travels in the future, to be reported at its completion.
  auto self = lift_handle<ClientRef>(handle);
  auto id = lift_text_arg("workspace_id", workspace_id);
  if (auto f = first_failure(self, id)) return failed_future<FfiBuffer>(*f);
  // The lambda runs at the first poll, after this function has returned, so it holds its own copy
  // of the id and the handle's reference. Putting the Owned behind a shared pointer makes the
  // lambda copyable whether or not Owned is.
  return start_future<FfiBuffer>([self = std::make_shared<Owned<ClientRef>>(std::move(*self)),
                                  id = *id] { return (**self)->attach(id); },
                                 lowered<WorkspaceRecord>);
}

uint64_t vesk_ffi_fn_method_veskclient_children(uint64_t handle, FfiBuffer parent_id) {
  auto self = lift_handle<ClientRef>(handle);
  auto id = lift_text_arg("parent_id", parent_id);
  if (auto f = first_failure(self, id)) return failed_future<FfiBuffer>(*f);
  // The list of items crosses as one buffer, encoded only when the task has ended.
  return start_future<FfiBuffer>([self = std::make_shared<Owned<ClientRef>>(std::move(*self)),
                                  id = *id] { return (**self)->children(id); },
                                 lowered<std::vector<Item>>);
}

uint64_t vesk_ffi_fn_method_veskclient_create(uint64_t handle, FfiBuffer workspace_id,
                                              FfiBuffer parent_id, FfiBuffer name, int8_t is_dir,
                                              FfiBuffer contents) {
  auto self = lift_handle<ClientRef>(handle);
  auto ws = lift_text_arg("workspace_id", workspace_id);
  auto parent = lift_text_arg("parent_id", parent_id);
  auto n = lift_text_arg("name", name);
  // Only 0 and 1 are accepted. A 2 is not read as true but fails with "unexpected byte for
  // Boolean".
  auto dir = lift_bool_arg("is_dir", is_dir);
  // Optional, so that no contents and empty contents reach the client as different values.
  auto body = lift_arg<std::optional<std::string>>("contents", contents);
  // The arguments are listed in the order of the parameters, which decides whose failure is
  // reported when several are bad.
  if (auto f = first_failure(self, ws, parent, n, dir, body)) return failed_future<FfiBuffer>(*f);
  return start_future<FfiBuffer>(
      [self = std::make_shared<Owned<ClientRef>>(std::move(*self)), ws = *ws, parent = *parent,
       n = *n, dir = *dir, body = *body] { return (**self)->create(ws, parent, n, dir, body); },
      lowered<Item>);
}

uint64_t vesk_ffi_fn_method_veskclient_delete(uint64_t handle, FfiBuffer id) {
  auto self = lift_handle<ClientRef>(handle);
  auto i = lift_text_arg("id", id);
  // The kind of the failed future has to be the same as that of the started one, here void,
  // because the extension completes either through the same function.
  if (auto f = first_failure(self, i)) return failed_future<void>(*f);
  return start_future<void>([self = std::make_shared<Owned<ClientRef>>(std::move(*self)),
                             i = *i] { return (**self)->delete_item(i); },
                            lowered_void);
}

uint64_t vesk_ffi_fn_method_veskclient_delete_with_base(uint64_t handle, FfiBuffer id,
                                                        FfiBuffer base_version) {
  auto self = lift_handle<ClientRef>(handle);
  auto i = lift_text_arg("id", id);
  auto base = lift_text_arg("base_version", base_version);
  if (auto f = first_failure(self, i, base)) return failed_future<void>(*f);
  // Calls delete_item with a second argument, the base version. The text is handed on as it came;
  // here it is only checked to be UTF-8.
  return start_future<void>([self = std::make_shared<Owned<ClientRef>>(std::move(*self)), i = *i,
                             base = *base] { return (**self)->delete_item(i, base); },
                            lowered_void);
}

uint64_t vesk_ffi_fn_method_veskclient_fetch(uint64_t handle, FfiBuffer id, FfiBuffer version) {
  auto self = lift_handle<ClientRef>(handle);
  auto i = lift_text_arg("id", id);
  // An absent version reaches fetch as an empty optional, not as 0.
  auto v = lift_arg<std::optional<std::int64_t>>("version", version);
  if (auto f = first_failure(self, i, v)) return failed_future<FfiBuffer>(*f);
  // The result is a string, so it is finished with lowered_text and crosses without a count in
  // front.
  return start_future<FfiBuffer>([self = std::make_shared<Owned<ClientRef>>(std::move(*self)),
                                  i = *i, v = *v] { return (**self)->fetch(i, v); },
                                 lowered_text);
}

uint64_t vesk_ffi_fn_method_veskclient_item_for(uint64_t handle, FfiBuffer id) {
  auto self = lift_handle<ClientRef>(handle);
  auto i = lift_text_arg("id", id);
  if (auto f = first_failure(self, i)) return failed_future<FfiBuffer>(*f);
  // Finished with the same type as create and modify, so the extension reads one encoding of an
  // item from all three.
  return start_future<FfiBuffer>([self = std::make_shared<Owned<ClientRef>>(std::move(*self)),
                                  i = *i] { return (**self)->item_for(i); },
                                 lowered<Item>);
}

uint64_t vesk_ffi_fn_method_veskclient_modify(uint64_t handle, FfiBuffer id, FfiBuffer base_version,
                                              FfiBuffer new_parent_id, FfiBuffer new_name,
                                              FfiBuffer contents) {
  auto self = lift_handle<ClientRef>(handle);
  auto i = lift_text_arg("id", id);
  auto base = lift_text_arg("base_version", base_version);
  // The parent, the name and the contents are each optional on their own, so an absent value stays
  // distinct from an empty text for each of them.
  auto parent = lift_arg<std::optional<std::string>>("new_parent_id", new_parent_id);
  auto n = lift_arg<std::optional<std::string>>("new_name", new_name);
  auto body = lift_arg<std::optional<std::string>>("contents", contents);
  if (auto f = first_failure(self, i, base, parent, n, body)) return failed_future<FfiBuffer>(*f);
  return start_future<FfiBuffer>(
      [self = std::make_shared<Owned<ClientRef>>(std::move(*self)), i = *i, base = *base,
       parent = *parent, n = *n,
       body = *body] { return (**self)->modify(i, base, parent, n, body); },
      lowered<Item>);
}

uint64_t vesk_ffi_fn_method_veskclient_pause(uint64_t handle) {
  auto self = lift_handle<ClientRef>(handle);
  // With a single lifted argument there is nothing to put in order, so its failure is used
  // directly.
  if (!self) return failed_future<void>(self.error());
  // The loop is taken from the client when the task runs, not when this function is called: until
  // the first poll, sync goes on. The future completes after the loop has ended, or at once when
  // none was running.
  return start_future<void>(
      [self = std::make_shared<Owned<ClientRef>>(std::move(*self))] { return pause_op(**self); },
      lowered_void);
}

uint64_t vesk_ffi_fn_method_veskclient_pull(uint64_t handle, FfiBuffer workspace_id) {
  auto self = lift_handle<ClientRef>(handle);
  auto id = lift_text_arg("workspace_id", workspace_id);
  if (auto f = first_failure(self, id)) return failed_future<void>(*f);
  // Completes without a value, so the extension learns only whether the pull succeeded.
  return start_future<void>([self = std::make_shared<Owned<ClientRef>>(std::move(*self)),
                             id = *id] { return (**self)->pull(id); },
                            lowered_void);
}

uint64_t vesk_ffi_fn_method_veskclient_refresh_plan(uint64_t handle) {
  auto self = lift_handle<ClientRef>(handle);
  if (!self) return failed_future<FfiBuffer>(self.error());
  // The refreshed plan is the future's own result, so no separate query is needed to read it.
  return start_future<FfiBuffer>([self = std::make_shared<Owned<ClientRef>>(
                                      std::move(*self))] { return (**self)->refresh_plan(); },
                                 lowered<PlanRecord>);
}

uint64_t vesk_ffi_fn_method_signin_wait(uint64_t handle) {
  auto self = lift_handle<SignInRef>(handle);
  if (!self) return failed_future<FfiBuffer>(self.error());
  // The lambda holds the sign-in's reference, so the extension may free its own handle while the
  // future is still waiting.
  return start_future<FfiBuffer>(
      [self = std::make_shared<Owned<SignInRef>>(std::move(*self))] { return (**self)->wait(); },
      lowered_text);
}

uint64_t vesk_ffi_fn_func_account_summary(FfiBuffer web_url, FfiBuffer user_agent,
                                          FfiBuffer session_token) {
  // There is no handle here: the free functions work without an open client and get what they need
  // as text. The three buffers are lifted before the first failure is looked for, so one bad text
  // does not leak the others.
  auto web = lift_text_arg("web_url", web_url);
  auto agent = lift_text_arg("user_agent", user_agent);
  auto token = lift_text_arg("session_token", session_token);
  if (auto f = first_failure(web, agent, token)) return failed_future<FfiBuffer>(*f);
  return start_future<FfiBuffer>(
      [web = *web, agent = *agent, token = *token] { return account_summary(web, agent, token); },
      lowered<AccountSummary>);
}

uint64_t vesk_ffi_fn_func_list_workspaces(FfiBuffer web_url, FfiBuffer api_url,
                                          FfiBuffer user_agent, FfiBuffer session_token) {
  auto web = lift_text_arg("web_url", web_url);
  auto api = lift_text_arg("api_url", api_url);
  auto agent = lift_text_arg("user_agent", user_agent);
  auto token = lift_text_arg("session_token", session_token);
  if (auto f = first_failure(web, api, agent, token)) return failed_future<FfiBuffer>(*f);
  // The texts are copied into the lambda because the locals are gone by the time the first poll
  // runs it.
  return start_future<FfiBuffer>(
      [web = *web, api = *api, agent = *agent, token = *token] {
        return list_workspaces(web, api, agent, token);
      },
      lowered<std::vector<WorkspaceRecord>>);
}

uint64_t vesk_ffi_fn_func_register_device(FfiBuffer web_url, FfiBuffer api_url,
                                          FfiBuffer user_agent, FfiBuffer session_token,
                                          FfiBuffer device_name, FfiBuffer os_version) {
  auto web = lift_text_arg("web_url", web_url);
  auto api = lift_text_arg("api_url", api_url);
  auto agent = lift_text_arg("user_agent", user_agent);
  auto token = lift_text_arg("session_token", session_token);
  auto device = lift_text_arg("device_name", device_name);
  // The only optional argument here; the other five have to be present as text.
  auto os = lift_arg<std::optional<std::string>>("os_version", os_version);
  // The device name comes before the OS version, so with both bad the name's failure is the one
  // reported.
  if (auto f = first_failure(web, api, agent, token, device, os)) {
    return failed_future<FfiBuffer>(*f);
  }
  return start_future<FfiBuffer>(
      [web = *web, api = *api, agent = *agent, token = *token, device = *device, os = *os] {
        return register_device(web, api, agent, token, device, os);
      },
      lowered<AccountRecord>);
}

uint64_t vesk_ffi_fn_func_sign_out(FfiBuffer web_url, FfiBuffer user_agent,
                                   FfiBuffer session_token) {
  auto web = lift_text_arg("web_url", web_url);
  auto agent = lift_text_arg("user_agent", user_agent);
  auto token = lift_text_arg("session_token", session_token);
  // The task gives a plain bool with no error to declare, so a lifting failure is turned into a
  // Panic and reported with code 2.
  if (auto f = first_failure(web, agent, token)) return failed_future<int8_t>(undeclared(*f));
  // The bool crosses as one byte, 1 for true and 0 for false, the same values lift_bool_arg
  // accepts.
  return start_future<int8_t>(
      [web = *web, agent = *agent, token = *token] { return sign_out(web, agent, token); },
      [](bool signed_out) -> Outcome<int8_t> { return signed_out ? 1 : 0; });
}

uint64_t vesk_ffi_fn_func_start_sign_in(FfiBuffer web_url, FfiBuffer user_agent) {
  auto web = lift_text_arg("web_url", web_url);
  auto agent = lift_text_arg("user_agent", user_agent);
  if (auto f = first_failure(web, agent)) return failed_future<uint64_t>(*f);
  // The result is a new handle rather than a buffer, so it needs a drop function of its own: State
  // releases only buffers by itself, and a forgotten handle would keep the sign-in alive.
  return start_future<uint64_t>([web = *web, agent = *agent] { return start_sign_in(web, agent); },
                                [](FfiResult<SignInRef> r) -> Outcome<uint64_t> {
                                  // A failure makes no handle, so there is nothing for the drop
                                  // function to release.
                                  if (!r) return std::unexpected(CallFailure(std::move(r.error())));
                                  return new_handle<SignInRef>(std::move(*r));
                                },
                                // A sign-in whose future is freed unread goes with it.
                                [](std::uint64_t& h) { release_handle<SignInRef>(h); });
}

}  // extern "C"
