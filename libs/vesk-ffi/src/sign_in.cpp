// The device sign-in and the account functions: each runs its requests as one task on the
// runtime (on_rt) through the core's sign-in and account code and converts the outcome.

#include "vesk/ffi/sign_in.hpp"

#include <utility>
#include <variant>

#include "on_rt.hpp"

namespace vesk::ffi {
namespace {

namespace auth = core::auth;
using core::runtime::Task;

// Builds the HTTP client, asks for a device sign-in and packs both into a SignIn, so that a later
// wait continues with the same client and the same pending sign-in.
Task<FfiResult<std::shared_ptr<SignIn>>> start_task(std::string web_url, std::string user_agent,
                                                    std::shared_ptr<core::runtime::Clock> clock) {
  auto client = auth::http_client(std::move(user_agent));
  if (!client) co_return std::unexpected(FfiError::from(client.error()));
  std::string web = auth::strip_trailing_slashes(std::move(web_url));
  // The client and the address are passed without a move because the SignIn built below still
  // needs them.
  auto device = co_await auth::start_device_sign_in(*client, web, std::string(auth::kClientId));
  if (!device) co_return std::unexpected(FfiError::from(device.error()));
  // The sign-in data is held as a shared pointer to const, so the object and its running waits can
  // share it without changing it.
  co_return std::make_shared<SignIn>(std::move(web), std::move(*client),
                                     std::make_shared<const auth::DeviceSignIn>(std::move(*device)),
                                     std::move(clock));
}

// Takes everything by value and never refers to the SignIn it came from. The string it yields is
// the result of the approval.
Task<FfiResult<std::string>> wait_task(std::string web_url, auth::WebClient client,
                                       std::shared_ptr<const auth::DeviceSignIn> device,
                                       std::shared_ptr<core::runtime::Clock> clock) {
  co_return converted(co_await auth::wait_for_approval(std::move(client), std::move(web_url),
                                                       std::string(auth::kClientId),
                                                       std::move(device), std::move(clock)));
}

// The strings are moved along, so the session token is not copied on its way into the request.
Task<FfiResult<AccountRecord>> register_task(std::string web_url, std::string api_url,
                                             std::string user_agent, std::string session_token,
                                             std::string device_name,
                                             std::optional<std::string> os_version) {
  auto account = co_await auth::register_device(std::move(web_url), std::move(api_url),
                                                std::move(user_agent), std::move(session_token),
                                                std::move(device_name), std::move(os_version));
  if (!account) co_return std::unexpected(FfiError::from(account.error()));
  // The account is local to this task, so its strings can be moved into the record.
  co_return AccountRecord{std::move(account->user_id), std::move(account->org_id),
                          std::move(account->device_id)};
}

// Asks with the session token alone and needs no client object, unlike the operations on an
// attached workspace.
Task<FfiResult<std::vector<WorkspaceRecord>>> list_task(std::string web_url, std::string api_url,
                                                        std::string user_agent,
                                                        std::string session_token) {
  auto listed = co_await auth::list_workspaces(std::move(web_url), std::move(api_url),
                                               std::move(user_agent), std::move(session_token));
  if (!listed) co_return std::unexpected(FfiError::from(listed.error()));
  std::vector<WorkspaceRecord> records;
  records.reserve(listed->size());
  // The loop variable is a non-const reference so that the strings can be moved out of the list.
  for (auto& w : *listed) {
    records.push_back({std::move(w.id), std::move(w.name), std::move(w.root_id)});
  }
  co_return records;
}

// The error here is a variant, unlike the plain CoreError of the other account calls, and the two
// alternatives are converted separately.
Task<FfiResult<AccountSummary>> summary_task(std::string web_url, std::string user_agent,
                                             std::string session_token) {
  auto summary = co_await auth::account_summary(std::move(web_url), std::move(user_agent),
                                                std::move(session_token));
  if (!summary) {
    // An unreachable service becomes Offline with its own text, as it does not pass through
    // FfiError::from.
    if (const auto* unreachable = std::get_if<auth::Unreachable>(&summary.error())) {
      co_return std::unexpected(FfiError{FfiError::Kind::Offline, unreachable->text});
    }
    // std::get throws if the variant holds something else, so a further alternative would need a
    // branch of its own before this line.
    co_return std::unexpected(FfiError::from(std::get<core::CoreError>(summary.error())));
  }
  co_return AccountSummary{std::move(summary->email), std::move(summary->name),
                           std::move(summary->organisation)};
}

// The answer is a plain bool wrapped in FfiResult, which keeps a failure of the task itself apart
// from an answer of false.
Task<FfiResult<bool>> sign_out_task(std::string web_url, std::string user_agent,
                                    std::string session_token) {
  co_return co_await auth::sign_out(std::move(web_url), std::move(user_agent),
                                    std::move(session_token));
}

}  // namespace

// Takes ownership of all four parts. The device pointer must not be null, since url() and code()
// dereference it unchecked. start_task passes the address with its trailing slashes already
// stripped.
SignIn::SignIn(std::string web_url, auth::WebClient client,
               std::shared_ptr<const auth::DeviceSignIn> device,
               std::shared_ptr<core::runtime::Clock> clock)
    : web_url_(std::move(web_url)),
      client_(std::move(client)),
      device_(std::move(device)),
      clock_(std::move(clock)) {}

// Available as soon as the object exists, because start_task creates it only after the device
// sign-in has started.
std::string SignIn::url() const { return device_->url(); }

std::string SignIn::code() const { return device_->display_code(); }

// The method is const and leaves the members in place, so each call starts a separate task on the
// same sign-in.
Task<FfiResult<std::string>> SignIn::wait() const {
  // The task owns copies: the object may go while a wait runs.
  return on_rt(wait_task(web_url_, client_, device_, clock_));
}

// Not a coroutine itself: the arguments are moved into the inner task's frame before this returns,
// so the task refers to nothing of the caller's.
Task<FfiResult<std::shared_ptr<SignIn>>> start_sign_in(
    std::string web_url, std::string user_agent, std::shared_ptr<core::runtime::Clock> clock) {
  return on_rt(start_task(std::move(web_url), std::move(user_agent), std::move(clock)));
}

// Argument order matters here: five strings in a row have the same type, so the compiler would not
// notice a swap.
Task<FfiResult<AccountRecord>> register_device(std::string web_url, std::string api_url,
                                               std::string user_agent, std::string session_token,
                                               std::string device_name,
                                               std::optional<std::string> os_version) {
  return on_rt(register_task(std::move(web_url), std::move(api_url), std::move(user_agent),
                             std::move(session_token), std::move(device_name),
                             std::move(os_version)));
}

// The records are built inside the task, so the caller receives finished records and no core
// types.
Task<FfiResult<std::vector<WorkspaceRecord>>> list_workspaces(std::string web_url,
                                                              std::string api_url,
                                                              std::string user_agent,
                                                              std::string session_token) {
  return on_rt(list_task(std::move(web_url), std::move(api_url), std::move(user_agent),
                         std::move(session_token)));
}

Task<FfiResult<AccountSummary>> account_summary(std::string web_url, std::string user_agent,
                                                std::string session_token) {
  return on_rt(summary_task(std::move(web_url), std::move(user_agent), std::move(session_token)));
}

// A coroutine, unlike its neighbours, because it has to wait for the result in order to reduce it
// to a bool.
Task<bool> sign_out(std::string web_url, std::string user_agent, std::string session_token) {
  // Best effort: whatever fails, the answer is false.
  auto task =
      on_rt(sign_out_task(std::move(web_url), std::move(user_agent), std::move(session_token)));
  auto signed_out = co_await std::move(task);
  // The first operand guards the dereference. True needs both a task that completed and an answer
  // of true.
  co_return signed_out&&* signed_out;
}

}  // namespace vesk::ffi
