/*
 * Obtains access tokens for API calls and carries out the device sign-in. A long-lived credential
 * is traded for an access token by run_exchange, and ExchangedTokens caches the result under a
 * mutex until shortly before it expires. Signing in takes two steps in order: start_device_sign_in
 * fetches the codes, then wait_for_approval polls with them until the server grants a token or
 * ends the attempt. Requests pass through WebClient, and the web base URL is checked before a
 * credential or code is sent to it.
 */
#include "vesk/core/auth.hpp"

#include <algorithm>
#include <array>

#include "vesk/core/log.hpp"
#include "vesk/domain/text.hpp"
#include "web.hpp"

namespace vesk::core::auth {

namespace json = types::json;

namespace {

// Intervals and lifetimes are in seconds. The two defaults apply when the server's device answer
// names no interval or no expires_in.
constexpr std::uint64_t kDefaultInterval = 5;
constexpr std::uint64_t kSlowDownStep = 5;
constexpr std::uint64_t kDefaultLifetime = 900;
// Caps the lifetime the server names: an expires_in of 3600 is cut to 1800.
constexpr std::uint64_t kLongestLifetime = 1800;
// An interval beyond any wait's lifetime ends the wait at its first turn all the same; the
// bound only keeps the arithmetic in range.
constexpr std::uint64_t kLongestInterval = 24 * 3600;
// Counts characters, not bytes, so a line of multi-byte text may be longer than this in bytes.
constexpr std::size_t kFirstLineChars = 200;

// The body of a successful token exchange.
struct ExchangeAnswer {
  std::string token;
  static constexpr auto json() {
    using R = ExchangeAnswer;
    return json::record<R>("ExchangeAnswer", json::field("token", &R::token));
  }
};

struct DeviceCodeRequest {
  std::string client_id;
  static constexpr auto json() {
    using R = DeviceCodeRequest;
    return json::record<R>("DeviceCodeRequest", json::field("client_id", &R::client_id));
  }
};

struct DeviceTokenRequest {
  std::string client_id;
  std::string device_code;
  std::string grant_type;
  static constexpr auto json() {
    using R = DeviceTokenRequest;
    return json::record<R>("DeviceTokenRequest", json::field("client_id", &R::client_id),
                           json::field("device_code", &R::device_code),
                           json::field("grant_type", &R::grant_type));
  }
};

// One answer of the device-token endpoint.
struct PollAnswer {
  // Both members are optional because one type has to fit every poll: a grant brings a token, a
  // pending or refused attempt an error word. Were either required, an ordinary pending answer
  // would fail to decode and end the wait.
  std::optional<std::string> access_token;
  std::optional<std::string> error;
  static constexpr auto json() {
    using R = PollAnswer;
    return json::record<R>("PollAnswer", json::field("access_token", &R::access_token),
                           json::field("error", &R::error));
  }
};

// How one kind of credential is exchanged, and what its refusals mean.
struct ExchangeKind {
  std::string_view method;
  std::string_view path;
  // When set, the request carries the body {} with a JSON content type; otherwise it has no body.
  bool empty_json_body;
  std::string_view what;  // names the exchange in error texts
  // Joined to the refusal text after a semicolon, as in "this device was signed out; sign in
  // again".
  std::string_view next_step;
  // Must cope with null, which it gets when the body of a 401 has no code or one that is not a
  // string.
  std::string (*refusal)(const std::string* code);
};

// Everything but SESSION_POLICY, including a missing code, reads as a sign-out.
std::string device_refusal(const std::string* code) {
  return code && *code == "SESSION_POLICY"
             ? "your organisation's security policy ended this sign-in"
             : "this device was signed out";
}

// An unknown or missing code falls through to the last text, which blames the secret itself.
std::string agent_refusal(const std::string* code) {
  if (code && *code == "SESSION_POLICY") {
    return "the session that made the agent grant must sign in again (organisation policy)";
  }
  if (code && *code == "AGENT_GRANT_INACTIVE") {
    return "the agent grant was revoked or has expired, or the session that made it ended";
  }
  return "the agent grant secret wasn't accepted";
}

// Both kinds are constants with static lifetime, so the pointer that run_exchange keeps across its
// suspensions stays valid.
constexpr ExchangeKind kDeviceExchange{"GET",           "/api/auth/token", false, "token exchange",
                                       "sign in again", device_refusal};
constexpr ExchangeKind kAgentExchange{
    "POST",       "/api/auth/agent/token", true, "agent token exchange", "ask for a new grant",
    agent_refusal};

// Sends the credential as a bearer header and sorts the answer: a 401 means the credential was
// refused and gives NotSignedIn, a success must hold a token, and anything else becomes an Api
// error. The URL check comes first so that the credential does not go out over plain http to a
// remote host.
Task<Result<AccessToken>> run_exchange(WebClient client, std::string web, types::Secret credential,
                                       const ExchangeKind* kind) {
  if (auto ok = check_web_url(web); !ok) co_return std::unexpected(ok.error());
  http::Request request;
  request.method = std::string(kind->method);
  request.url = web + std::string(kind->path);
  request.headers.push_back(bearer(credential.reveal()));
  if (kind->empty_json_body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = http::Body::memory("{}");
  }
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::unexpected(CoreError::Network{std::move(answer.error())});
  const int status = answer->status;
  const std::string& body = answer->body;
  if (status == 401) {
    // A body that is not JSON becomes a null value, and the refusal text then falls back to its
    // general wording.
    const json::Value value = read_json_or_null(body);
    const json::Value* code = value.find("code");
    std::string reason = kind->refusal(code ? code->as_string() : nullptr);
    co_return std::unexpected(
        CoreError::NotSignedIn{fmt::format("{}; {}", reason, kind->next_step)});
  }
  if (text::success_status(status)) {
    // The message names the exchange without quoting the body, since a successful answer may
    // contain the token.
    auto parsed = json::read<ExchangeAnswer>(body);
    if (!parsed) {
      co_return std::unexpected(
          CoreError::Unexpected{fmt::format("{}: unexpected JSON", kind->what)});
    }
    co_return AccessToken(std::move(parsed->token));
  }
  // Separates failures worth another try from lasting ones: 429 and 503 are reported as
  // Unavailable, 403 or 404 as InvalidRequest.
  const bool transient = status == 429 || (status >= 500 && status <= 599);
  co_return std::unexpected(CoreError::Api{
      static_cast<std::uint16_t>(status),
      transient ? types::Status::Unavailable : types::Status::InvalidRequest, std::nullopt,
      fmt::format("{} answered HTTP {}", kind->what, http::status_text(status)), std::nullopt});
}

// The value of one base64url symbol, or -1.
int base64url_value(char c) {
  // The offsets lay the three runs end to end: A to Z give 0 to 25, a to z give 26 to 51, 0 to 9
  // give 52 to 61, which leaves 62 and 63 for the two marks.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict base64url without padding: every symbol from the alphabet, no impossible length,
// no stray bits in the last symbol.
std::optional<std::string> decode_base64url(std::string_view text) {
  // Four symbols carry three bytes. A remainder of two symbols gives one byte and of three gives
  // two, but a single one holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int pending = 0;
  for (char c : text) {
    int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    // Old bits are left in place and fall off the top of the unsigned word, which is harmless:
    // pending does not exceed 12, and only that many low bits are read.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      // For "QUI" the symbols are 16, 20 and 8. After two of them bits is 1044 with 12 pending,
      // and 1044 >> 4 is 65, an A. The third makes it 66824 with 10 pending, and the low byte of
      // 66824 >> 2 is 66, a B.
      out += static_cast<char>((bits >> pending) & 0xFF);
    }
  }
  // The leftover bits must be zero, so that each byte string has one accepted spelling: "QQ"
  // decodes to A, while "QR" would give the same byte with a stray 1 and is refused.
  if ((bits & ((1u << pending) - 1)) != 0) return std::nullopt;
  return out;
}

CoreError claims_error(std::string_view reason) {
  return CoreError::Unexpected{fmt::format("access token: {}", reason)};
}

CoreError code_expired() {
  return CoreError::SignInFailed{"the code expired before it was approved; start signing in again"};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared with the account operations (web.hpp)

http::Header bearer(const std::string& credential) {
  return {"Authorization", "Bearer " + credential};
}

json::Value read_json_or_null(std::string_view body) {
  auto value = json::read_value(body);
  return value ? std::move(*value) : json::Value();
}

Result<void> check_web_url(std::string_view web) {
  // A URL the transport could not even parse fails the way sending it would.
  if (api::classify_url(web) == api::UrlKind::Unparsable) {
    return std::unexpected(CoreError::Network{"the web base URL is not an absolute URL"});
  }
  // The Unparsable case was dealt with above as a Network error, so what can still fail here is
  // the scheme or the host.
  return api::check_base_url(web, "web base URL");
}

// ---------------------------------------------------------------------------------------
// The web client

Task<std::expected<WebClient::Answer, std::string>> WebClient::send(http::Request request) const {
  request.timeout = kRequestTimeout;
  // Copied because the request is moved into the send, while the error text still has to be
  // cleared of this URL afterwards.
  const std::string url = request.url;
  auto answer = co_await http_.send(std::move(request));
  if (answer) co_return Answer{answer->status, std::move(answer->body)};
  // An error that carries an HTTP status is passed on as an answer with an empty body, so callers
  // can still act on the status: a 401 stays a refused credential and does not turn into a network
  // failure.
  if (answer.error().status != 0) co_return Answer{answer.error().status, {}};
  co_return std::unexpected(text::without_urls(answer.error().text, url));
}

Result<WebClient> http_client(std::string user_agent) {
  auto client = http::Client::create({std::move(user_agent)});
  if (!client) return std::unexpected(error::redact_network(client.error().text));
  return WebClient(std::move(*client));
}

// ---------------------------------------------------------------------------------------
// Access tokens

Result<TokenClaims> token_claims(std::string_view token) {
  // Decodes the claims without checking the signature; access_token uses them just to learn the
  // expiry. Of "h.p.s" the part between the dots is taken, and "h.p" works as well, because substr
  // with npos keeps the rest.
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::unexpected(claims_error("not a JWT"));
  std::string_view payload = token.substr(dot + 1);
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  // Trailing padding has to be gone by now, as the strict decoder refuses the = sign.
  auto bytes = decode_base64url(payload);
  if (!bytes) return std::unexpected(claims_error("payload is not base64url"));
  auto claims = json::read<TokenClaims>(*bytes);
  if (!claims) return std::unexpected(claims_error("payload is not the expected JSON"));
  return std::move(*claims);
}

// The trailing slashes go because run_exchange appends a path that begins with one.
ExchangedTokens::ExchangedTokens(WebClient client, std::string web, types::Secret credential,
                                 std::shared_ptr<runtime::Clock> clock)
    : client_(std::move(client)),
      web_(strip_trailing_slashes(std::move(web))),
      credential_(std::move(credential)),
      clock_(std::move(clock)) {}

// Serves the cached token while it has more than kMargin seconds left, otherwise runs an exchange
// and caches its result. A forced refresh skips the lookup but still stores the new token. A
// failed exchange leaves the cache as it was. Callers that miss at the same moment each run their
// own exchange, and the last to finish sets the cache.
Task<Result<AccessToken>> ExchangedTokens::access_token(bool force_refresh) {
  const std::int64_t ms = clock_->now_ms();
  // Converts to whole seconds, the unit the expiry is compared in. A clock before the epoch counts
  // as 0, because a negative value would wrap to a huge one in the cast and make every cached
  // token look expired.
  const std::uint64_t now = ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
  if (!force_refresh) {
    std::optional<AccessToken> fresh;
    {
      // The token is copied out so that the lock ends with this block. It must not be held across
      // the co_await below, since the coroutine may resume on another thread and a mutex has to be
      // released by the one that locked it.
      std::lock_guard lock(mu_);
      if (cache_ && cache_->expiry > now + kMargin) fresh = cache_->token;
    }
    if (fresh) co_return std::move(*fresh);
  }
  auto token = co_await exchange();
  if (!token) co_return token;
  auto claims = token_claims(token->reveal());
  // A token whose claims can't be read is still returned, but is given an expiry that the strict
  // comparison above already fails in the same second. The next call therefore runs a new
  // exchange.
  const std::uint64_t expiry = claims ? claims->exp : now + kMargin;
  {
    std::lock_guard lock(mu_);
    cache_ = Cached{*token, expiry};
  }
  co_return token;
}

Task<Result<AccessToken>> DeviceSessionTokens::exchange() const {
  return run_exchange(client_, web_, credential_, &kDeviceExchange);
}

Task<Result<AccessToken>> AgentGrantTokens::exchange() const {
  return run_exchange(client_, web_, credential_, &kAgentExchange);
}

// There is nothing to refresh a fixed token with. A forced refresh, which authorized asks for
// after a 401, therefore fails as not signed in, and that ends the call without a resend.
Task<Result<AccessToken>> StaticToken::access_token(bool force_refresh) {
  if (force_refresh) {
    co_return std::unexpected(CoreError::NotSignedIn{"the access token was refused (expired?)"});
  }
  co_return token_;
}

// ---------------------------------------------------------------------------------------
// Device sign-in

std::string DeviceSignIn::display_code() const {
  // Normalises before grouping, so "abcd-efgh" and "ABCDEFGH" both show as "ABCD-EFGH". A code of
  // another length is shown without a dash.
  std::string code;
  for (char c : user_code) {
    if (text::ascii_alnum(c)) code += text::ascii_upper(c);
  }
  if (code.size() == 8) code.insert(4, "-");
  return code;
}

std::string first_line(std::string_view text) {
  std::string_view line = text;
  if (auto end = text.find('\n'); end != std::string_view::npos) {
    line = text.substr(0, end);
    // A carriage return is dropped only as part of a line ending; in a text without a newline it
    // stays.
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  std::size_t pos = 0;
  // next moves pos past one character at a time, so the cut does not fall inside a multi-byte
  // character.
  for (std::size_t chars = 0; pos < line.size() && chars < kFirstLineChars; ++chars) {
    bool valid = true;
    domain::text::next(line, pos, valid);
  }
  return std::string(line.substr(0, pos));
}

// Starts a sign-in and returns the codes that wait_for_approval needs. The web URL is joined as it
// stands, with no slash stripped, so it should come without a trailing one.
Task<Result<DeviceSignIn>> start_device_sign_in(WebClient client, std::string web,
                                                std::string client_id) {
  if (auto ok = check_web_url(web); !ok) co_return std::unexpected(ok.error());
  http::Request request;
  request.method = "POST";
  request.url = web + "/api/auth/device/code";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = http::Body::memory(json::write(DeviceCodeRequest{std::move(client_id)}));
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::unexpected(CoreError::Network{std::move(answer.error())});
  const int status = answer->status;
  const std::string& body = answer->body;
  if (text::success_status(status)) {
    auto device = json::read<DeviceSignIn>(body);
    if (!device)
      co_return std::unexpected(CoreError::Unexpected{"unexpected answer from /device/code"});
    co_return std::move(*device);
  }
  // The server's body is first made valid UTF-8 and then cut to one short line, so a whole HTML
  // error page does not end up in the message.
  co_return std::unexpected(CoreError::SignInFailed{
      fmt::format("{} refused to start sign-in (HTTP {}): {}", web, http::status_text(status),
                  first_line(text::lossy_utf8(body)))});
}

// Polls until a token arrives, the server gives a final refusal, the deadline passes or the
// clock's sleep is cut short. Network failures and some server answers only lead to another turn;
// the deadline is what bounds them.
Task<Result<std::string>> wait_for_approval(WebClient client, std::string web,
                                            std::string client_id,
                                            std::shared_ptr<const DeviceSignIn> device,
                                            std::shared_ptr<runtime::Clock> clock) {
  if (auto ok = check_web_url(web); !ok) co_return std::unexpected(ok.error());
  using std::chrono::seconds;
  // An interval of 0 is raised to 1, since it would otherwise poll without a pause.
  std::uint64_t interval =
      device->interval ? std::max<std::uint64_t>(*device->interval, 1) : kDefaultInterval;
  const auto lifetime =
      device->expires_in ? std::min(*device->expires_in, kLongestLifetime) : kDefaultLifetime;
  const auto deadline = clock->now() + seconds(lifetime);
  // Written once and copied into each poll, as the body is the same every time and client_id is
  // moved away here.
  const std::string body = json::write(
      DeviceTokenRequest{std::move(client_id), device->device_code, std::string(kDeviceCodeGrant)});

  for (;;) {
    interval = std::min(interval, kLongestInterval);
    // The sleep comes before the first poll too, so the server is not asked before a full interval
    // has passed.
    if (!co_await clock->sleep_for(seconds(interval))) {
      co_return std::unexpected(CoreError::SignInFailed{"the wait for approval was given up"});
    }
    // Checked after the sleep, so that no poll is sent once the code's time is over; one that
    // falls exactly on the deadline still goes out.
    if (clock->now() > deadline) co_return std::unexpected(code_expired());

    http::Request request;
    request.method = "POST";
    request.url = web + "/api/auth/device/token";
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = http::Body::memory(body);
    auto answer = co_await client.send(std::move(request));
    if (!answer) {
      log::emit(log::Level::Debug, "vesk_core::auth", "polling for approval",
                {{"error", std::move(answer.error())}});
      // A failed connection may pass, so it costs one turn and does not end the sign-in.
      continue;
    }
    const int status = answer->status;
    auto parsed = json::read<PollAnswer>(answer->body);
    if (!parsed) {
      co_return std::unexpected(CoreError::Unexpected{fmt::format(
          "unexpected answer from /device/token (HTTP {})", http::status_text(status))});
    }
    if (parsed->access_token) co_return std::move(*parsed->access_token);
    if (!parsed->error) {
      // JSON with neither a token nor an error word decides nothing by itself: a 5xx is taken as
      // passing trouble and polled again, another status ends the sign-in.
      if (status >= 500 && status <= 599) continue;
      co_return std::unexpected(CoreError::SignInFailed{
          fmt::format("sign-in failed (HTTP {})", http::status_text(status))});
    }
    const std::string& word = *parsed->error;
    if (word == "authorization_pending") continue;
    if (word == "slow_down") {
      // The longer interval lasts for the rest of the wait: after two such answers a start of 5
      // seconds has grown to 15.
      interval += kSlowDownStep;
      continue;
    }
    if (word == "access_denied") {
      co_return std::unexpected(CoreError::SignInFailed{"sign-in was denied in the browser"});
    }
    if (word == "expired_token") co_return std::unexpected(code_expired());
    if (word == "invalid_grant") {
      co_return std::unexpected(
          CoreError::SignInFailed{"the code was already used; start signing in again"});
    }
    // An unknown word is final. It comes from the server, so it goes through printable before it
    // enters the message.
    co_return std::unexpected(
        CoreError::SignInFailed{fmt::format("sign-in failed: {}", text::printable(word))});
  }
}

}  // namespace vesk::core::auth
