#pragma once

// Signing in and staying signed in.
//
// A device signs in once through the web application's device authorization grant and keeps
// the long-lived device session token it receives. Each API call carries a short-lived access
// token that `DeviceSessionTokens` obtains by exchanging that session at the web application
// and caches until no more than a minute of it remains. The account operations (who is signed
// in, the readable workspaces, device registration, sign-out) build on both.
//
// Session tokens, grant secrets, device codes and access tokens never appear in a log line,
// an error text or a debug form: their holders print placeholders.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/core/api.hpp"
#include "vesk/core/error.hpp"
#include "vesk/core/http.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/types/json.hpp"
#include "vesk/types/secret.hpp"

namespace vesk::core::auth {

using api::AccessToken;
using api::strip_trailing_slashes;
using runtime::Task;

// The client id this application signs in with.
inline constexpr std::string_view kClientId = "vesk-desktop";
inline constexpr std::string_view kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";
// The client version a registered device reports.
inline constexpr std::string_view kClientVersion = "0.1.2";

// ---------------------------------------------------------------------------------------
// The web application's HTTP client

// The client for the web application: the given user agent, a 10 s connect timeout, 30 s for
// each whole request, redirects handed back unchanged. It carries no credential; callers add
// one per request. Cheap to copy; copies share the connection pool.
class WebClient {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{30};

  // An answer as the web application's callers read it. An answer that broke off after its
  // head has an empty body, which callers find unreadable.
  struct Answer {
    int status = 0;
    std::string body;
  };

  explicit WebClient(http::Client http) : http_(std::move(http)) {}
  // Sends one request within the client's time limit. Without an answer's head, fails with
  // the transport's error text, which never holds the URL.
  Task<std::expected<Answer, std::string>> send(http::Request request) const;

 private:
  http::Client http_;
};

// Fails with CoreError::Network (no URL in its text) when the client cannot be built, for
// example when the user agent is not a valid header value.
Result<WebClient> http_client(std::string user_agent);

// ---------------------------------------------------------------------------------------
// Access tokens

// The payload of an access token.
struct TokenClaims {
  std::string sub;        // the user
  std::string org_id;     // the organisation
  std::uint64_t exp = 0;  // expiry, seconds since the Unix epoch
  std::optional<std::string> auth_method;
  std::optional<std::string> device_id;

  static constexpr auto json() {
    using R = TokenClaims;
    return types::json::record<R>(
        "TokenClaims", types::json::field("sub", &R::sub), types::json::field("org_id", &R::org_id),
        types::json::field("exp", &R::exp), types::json::field("auth_method", &R::auth_method),
        types::json::field("device_id", &R::device_id));
  }
  friend bool operator==(const TokenClaims&, const TokenClaims&) = default;
};

// The claims of an access token, read from its second "."-separated piece (base64url, with
// any "=" padding ignored). The header and the signature are neither read nor checked: the
// claims only tell when to renew and who signed in. Fails with CoreError::Unexpected
// "access token: not a JWT" / "…: payload is not base64url" / "…: payload is not the
// expected JSON".
Result<TokenClaims> token_claims(std::string_view token);

// A token source that exchanges one long-lived credential at the web application and serves
// the token it got until no more than a minute of it remains. A token whose claims cannot be
// read is used for the call that obtained it and never served again. Time is the clock's wall
// time in whole seconds since the Unix epoch (0 before it). A failed exchange
// leaves the cache as it was. Any number of calls may run at once; two that find the cache
// stale both exchange, and the last to finish is what the cache keeps.
class ExchangedTokens : public api::TokenSource {
 public:
  // How much of a token's life must remain for the cache to serve it.
  static constexpr std::uint64_t kMargin = 60;

  Task<Result<AccessToken>> access_token(bool force_refresh) override;
  // One exchange, without looking at or filling the cache.
  virtual Task<Result<AccessToken>> exchange() const = 0;

  const std::string& web() const { return web_; }

 protected:
  ExchangedTokens(WebClient client, std::string web, types::Secret credential,
                  std::shared_ptr<runtime::Clock> clock);

  WebClient client_;
  std::string web_;  // without trailing "/"
  types::Secret credential_;

 private:
  struct Cached {
    AccessToken token;
    std::uint64_t expiry = 0;
  };
  std::shared_ptr<runtime::Clock> clock_;
  std::mutex mu_;
  std::optional<Cached> cache_;
};

// The device's session, exchanged at "{web}/api/auth/token". A refused session is
// CoreError::NotSignedIn ("this device was signed out; sign in again", or the organisation
// policy text); another non-2xx answer is CoreError::Api; an unreadable 2xx answer is
// CoreError::Unexpected "token exchange: unexpected JSON".
class DeviceSessionTokens final : public ExchangedTokens {
 public:
  DeviceSessionTokens(WebClient client, std::string web, std::string session_token,
                      std::shared_ptr<runtime::Clock> clock = runtime::system_clock())
      : ExchangedTokens(std::move(client), std::move(web), types::Secret(std::move(session_token)),
                        std::move(clock)) {}
  Task<Result<AccessToken>> exchange() const override;
};

// An agent grant's secret, exchanged at "{web}/api/auth/agent/token". Not used by the
// application itself.
class AgentGrantTokens final : public ExchangedTokens {
 public:
  AgentGrantTokens(WebClient client, std::string web, std::string grant_secret,
                   std::shared_ptr<runtime::Clock> clock = runtime::system_clock())
      : ExchangedTokens(std::move(client), std::move(web), types::Secret(std::move(grant_secret)),
                        std::move(clock)) {}
  Task<Result<AccessToken>> exchange() const override;
};

// One fixed token. A forced refresh fails: a fixed token cannot be renewed.
class StaticToken final : public api::TokenSource {
 public:
  explicit StaticToken(AccessToken token) : token_(std::move(token)) {}
  Task<Result<AccessToken>> access_token(bool force_refresh) override;

 private:
  AccessToken token_;
};

// ---------------------------------------------------------------------------------------
// Device sign-in

// The answer of the device-code request. Shared read-only between a started sign-in and its
// waits.
struct DeviceSignIn {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::optional<std::uint64_t> expires_in;  // seconds
  std::optional<std::uint64_t> interval;    // seconds

  static constexpr auto json() {
    using R = DeviceSignIn;
    namespace j = types::json;
    return j::record<R>("DeviceSignIn", j::field("device_code", &R::device_code),
                        j::field("user_code", &R::user_code),
                        j::field("verification_uri", &R::verification_uri),
                        j::field("verification_uri_complete", &R::verification_uri_complete),
                        j::field("expires_in", &R::expires_in), j::field("interval", &R::interval));
  }

  // The user code as the user types it: ASCII letters and digits only, upper-cased, and
  // shown as "ABCD-EFGH" when exactly eight remain.
  std::string display_code() const;
  // The address to open in the browser.
  const std::string& url() const {
    return verification_uri_complete ? *verification_uri_complete : verification_uri;
  }
};

// Starts a device sign-in: POST "{web}/api/auth/device/code". `web` has no trailing "/".
// A request that cannot be sent is CoreError::Network; a non-2xx answer is
// CoreError::SignInFailed "{web} refused to start sign-in (HTTP {status}): {first line}";
// an unreadable 2xx answer is CoreError::Unexpected "unexpected answer from /device/code".
Task<Result<DeviceSignIn>> start_device_sign_in(WebClient client, std::string web,
                                                std::string client_id);

// Polls "{web}/api/auth/device/token" until the sign-in is approved and returns the device
// session token. The first poll goes out after one interval; "slow_down" lengthens the
// interval by 5 s for good; polls that cannot be sent are logged and repeated; the wait ends
// with CoreError::SignInFailed at the deadline, on a refusal, or on an error status without
// an error word (5xx answers are polled again).
Task<Result<std::string>> wait_for_approval(
    WebClient client, std::string web, std::string client_id,
    std::shared_ptr<const DeviceSignIn> device,
    std::shared_ptr<runtime::Clock> clock = runtime::system_clock());

// Everything before the first line feed (and a carriage return right before it), cut to at
// most 200 characters.
std::string first_line(std::string_view text);

// ---------------------------------------------------------------------------------------
// Account operations. Each call builds its own clients and token source and keeps nothing.

struct AccountSummary {
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> organisation;
  friend bool operator==(const AccountSummary&, const AccountSummary&) = default;
};

struct AccountRecord {
  std::string user_id;
  std::string org_id;
  std::optional<std::string> device_id;
  friend bool operator==(const AccountRecord&, const AccountRecord&) = default;
};

struct WorkspaceRecord {
  std::string id;
  std::string name;
  std::string root_id;
  friend bool operator==(const WorkspaceRecord&, const WorkspaceRecord&) = default;
};

// account_summary's failure when its first request cannot be sent (the transport's text
// alone, no URL) or is answered 408, 429 or 5xx: shown as "offline" without the
// "network: " of a core error.
struct Unreachable {
  std::string text;
};
using SummaryError = std::variant<CoreError, Unreachable>;

// Who the session belongs to: "{web}/api/auth/get-session", then the organisation.
// A session answer of another status without a text at "user"/"email" is
// CoreError::NotSignedIn "this device was signed out"; the organisation is best effort.
Task<std::expected<AccountSummary, SummaryError>> account_summary(std::string web_url,
                                                                  std::string user_agent,
                                                                  std::string session_token);

// The workspaces the session can read, in the service's order.
Task<Result<std::vector<WorkspaceRecord>>> list_workspaces(std::string web_url, std::string api_url,
                                                           std::string user_agent,
                                                           std::string session_token);

// Registers this computer as a device of the account, then reads who and which device the
// session is from a freshly exchanged access token.
Task<Result<AccountRecord>> register_device(std::string web_url, std::string api_url,
                                            std::string user_agent, std::string session_token,
                                            std::string device_name,
                                            std::optional<std::string> os_version);

// Ends the session on the server; true when the web application confirmed it. Best effort:
// the caller drops its copy of the session token whatever the answer.
Task<bool> sign_out(std::string web_url, std::string user_agent, std::string session_token);

}  // namespace vesk::core::auth

// Debug forms: the web base URL and the user-visible sign-in fields only.
template <>
struct fmt::formatter<vesk::core::auth::DeviceSessionTokens> : fmt::formatter<std::string_view> {
  auto format(const vesk::core::auth::DeviceSessionTokens& s, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "DeviceSessionTokens {{ web: \"{}\", .. }}", s.web());
  }
};

template <>
struct fmt::formatter<vesk::core::auth::AgentGrantTokens> : fmt::formatter<std::string_view> {
  auto format(const vesk::core::auth::AgentGrantTokens& s, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "AgentGrantTokens {{ web: \"{}\", .. }}", s.web());
  }
};

template <>
struct fmt::formatter<vesk::core::auth::DeviceSignIn> : fmt::formatter<std::string_view> {
  auto format(const vesk::core::auth::DeviceSignIn& d, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "DeviceSignIn {{ user_code: \"{}\", verification_uri: \"{}\", .. }}",
                          d.user_code, d.verification_uri);
  }
};
