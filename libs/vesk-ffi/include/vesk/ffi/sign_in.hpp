#pragma once

// The device sign-in and the account functions of the host application. None of them needs a
// client: each call builds its own HTTP client with the given user agent (and, where the API
// is called, its own token source) and keeps nothing once it returns.
//
//   auto sign_in = co_await start_sign_in(web_url, user_agent);   // show code() and url()
//   auto session = co_await (*sign_in)->wait();                    // approved in a browser
//   auto account = co_await register_device(web_url, api_url, user_agent, *session, name, {});
//
// Session tokens are never logged nor put into an error text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/core/auth.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/ffi/client.hpp"
#include "vesk/ffi/records.hpp"

namespace vesk::ffi {

// A started device sign-in. Never changed after it is made; any number of waits may run at
// once, each polling on its own.
class SignIn {
 public:
  // Made by start_sign_in.
  SignIn(std::string web_url, core::auth::WebClient client,
         std::shared_ptr<const core::auth::DeviceSignIn> device,
         std::shared_ptr<core::runtime::Clock> clock);

  // The address to open in the browser (the one carrying the code when the web application
  // gave it).
  std::string url() const;
  // The code for the user to check, "ABCD-EFGH" when it has eight letters and digits.
  std::string code() const;
  // Waits until the user approved the sign-in and returns the device session token;
  // FfiError::NotSignedIn when it was refused, expired or failed.
  core::runtime::Task<FfiResult<std::string>> wait() const;

  // The web application's base URL without trailing "/".
  const std::string& web_url() const { return web_url_; }

 private:
  std::string web_url_;
  core::auth::WebClient client_;
  std::shared_ptr<const core::auth::DeviceSignIn> device_;
  std::shared_ptr<core::runtime::Clock> clock_;  // times the waits' polls
};

// Asks the web application for a device code.
core::runtime::Task<FfiResult<std::shared_ptr<SignIn>>> start_sign_in(
    std::string web_url, std::string user_agent,
    std::shared_ptr<core::runtime::Clock> clock = core::runtime::system_clock());

// Registers this computer as a device of the session ("macos") and says whom the session
// belongs to, from a freshly exchanged access token.
core::runtime::Task<FfiResult<AccountRecord>> register_device(
    std::string web_url, std::string api_url, std::string user_agent, std::string session_token,
    std::string device_name, std::optional<std::string> os_version);

// The workspaces the session can read, in the service's order.
core::runtime::Task<FfiResult<std::vector<WorkspaceRecord>>> list_workspaces(
    std::string web_url, std::string api_url, std::string user_agent, std::string session_token);

// The session's user and active organisation. FfiError::Offline when the web application
// can't be reached or answers 408, 429 or 5xx; FfiError::NotSignedIn "this device was signed
// out" for any other answer without the user's e-mail address.
core::runtime::Task<FfiResult<AccountSummary>> account_summary(std::string web_url,
                                                               std::string user_agent,
                                                               std::string session_token);

// Ends the session on the server; true only for an answer of 200 to 299. Never fails.
core::runtime::Task<bool> sign_out(std::string web_url, std::string user_agent,
                                   std::string session_token);

}  // namespace vesk::ffi
