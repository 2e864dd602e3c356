// The account operations of the host application: who is signed in, the readable
// workspaces, device registration and sign-out.

#include "vesk/core/auth.hpp"
#include "vesk/types/devices.hpp"
#include "vesk/types/fs.hpp"
#include "web.hpp"

namespace vesk::core::auth {

namespace json = types::json;

namespace {

// 408, 429 and 500 and above: the service can't answer now.
bool transient_status(int status) { return status == 408 || status == 429 || status >= 500; }

// The text at `outer` → `inner`, when it is one.
std::optional<std::string> text_at(const json::Value& value, std::string_view outer,
                                   std::string_view inner = {}) {
  // With no `inner` the text is read at the top level, as for the organisation's "name"; with one
  // it is read a level down, as for "user" then "email". A missing key and a value that is not a
  // string both give none, while an empty string still counts as text.
  const json::Value* v = value.find(outer);
  if (v && !inner.empty()) v = v->find(inner);
  const std::string* text = v ? v->as_string() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Sets no method, so the request keeps its default; sign_out needs POST and builds its own
// request.
http::Request web_get(const std::string& url, const std::string& session_token) {
  http::Request request;
  request.url = url;
  request.headers.push_back(bearer(session_token));
  return request;
}

// The API client that the workspace listing and device registration go through, with its
// token source.
struct ApiSession {
  // The same object that `api` was created with, kept here because register_device also asks it
  // for a token directly.
  std::shared_ptr<DeviceSessionTokens> tokens;
  api::ApiClient api;
};

Result<ApiSession> api_session(std::string web_url, std::string api_url, std::string user_agent,
                               std::string session_token) {
  // Passes a copy of the user agent, since the API client below takes the string itself.
  auto client = http_client(user_agent);
  if (!client) return std::unexpected(client.error());
  auto tokens = std::make_shared<DeviceSessionTokens>(std::move(*client), std::move(web_url),
                                                      std::move(session_token));
  auto api = api::ApiClient::create(std::move(api_url), std::move(user_agent), tokens);
  if (!api) return std::unexpected(api.error());
  return ApiSession{std::move(tokens), std::move(*api)};
}

}  // namespace

// Fails with Unreachable when the session request gets no answer or a transient status, and with
// NotSignedIn when an answer names no user. Callers need the two kept apart, because only the
// second says anything about the session.
Task<std::expected<AccountSummary, SummaryError>> account_summary(std::string web_url,
                                                                  std::string user_agent,
                                                                  std::string session_token) {
  auto client = http_client(std::move(user_agent));
  if (!client) co_return std::unexpected(client.error());
  // Stripped first, so that appending a path that starts with a slash does not double it.
  const std::string web = strip_trailing_slashes(std::move(web_url));
  if (auto ok = check_web_url(web); !ok) co_return std::unexpected(ok.error());

  auto session = co_await client->send(web_get(web + "/api/auth/get-session", session_token));
  if (!session) co_return std::unexpected(Unreachable{std::move(session.error())});
  // A web application that is down or overloaded says nothing about the session: that is
  // not a sign-out, and the caller must not drop the session for it.
  if (transient_status(session->status)) {
    co_return std::unexpected(Unreachable{
        fmt::format("the web application answered HTTP {}", http::status_text(session->status))});
  }
  // Any other status: only an answer that names the user counts.
  const json::Value answer = read_json_or_null(session->body);
  // The email decides, not the status: a 401 and a 200 whose body has no user both end as
  // NotSignedIn.
  auto email = text_at(answer, "user", "email");
  if (!email) co_return std::unexpected(CoreError::NotSignedIn{"this device was signed out"});

  // The organisation is optional detail. If this request fails, or its answer has no "name", the
  // summary is still returned, just without an organisation name.
  auto organisation = co_await client->send(
      web_get(web + "/api/auth/organization/get-full-organization", session_token));
  const json::Value org = read_json_or_null(organisation ? organisation->body : "");
  co_return AccountSummary{std::move(*email), text_at(answer, "user", "name"),
                           text_at(org, "name")};
}

Task<Result<std::vector<WorkspaceRecord>>> list_workspaces(std::string web_url, std::string api_url,
                                                           std::string user_agent,
                                                           std::string session_token) {
  auto session = api_session(std::move(web_url), std::move(api_url), std::move(user_agent),
                             std::move(session_token));
  if (!session) co_return std::unexpected(session.error());
  auto list = co_await session->api.call<types::WorkspaceList>("GET", "/v1/workspaces");
  if (!list) co_return std::unexpected(list.error());
  std::vector<WorkspaceRecord> records;
  records.reserve(list->workspaces.size());
  for (auto& w : list->workspaces) {
    records.push_back({w.id.to_string(), std::move(w.name), w.root_entry_id.to_string()});
  }
  co_return records;
}

// Registers first and fetches the token second, because the returned device id is read from that
// token's claims.
Task<Result<AccountRecord>> register_device(std::string web_url, std::string api_url,
                                            std::string user_agent, std::string session_token,
                                            std::string device_name,
                                            std::optional<std::string> os_version) {
  auto session = api_session(std::move(web_url), std::move(api_url), std::move(user_agent),
                             std::move(session_token));
  if (!session) co_return std::unexpected(session.error());
  // The platform is fixed to macOS; only the device name and the optional OS version come from the
  // caller.
  types::RegisterDevice body{std::move(device_name), types::DevicePlatform::Macos,
                             std::move(os_version), std::string(kClientVersion)};
  auto registered = co_await session->api.call<types::DeviceResponse>("POST", "/v1/devices", body);
  if (!registered) co_return std::unexpected(registered.error());

  // A token issued after the registration names the device.
  auto token = co_await session->tokens->access_token(true);
  // From here on an error is returned even though the service has already accepted the
  // registration.
  if (!token) co_return std::unexpected(token.error());
  // The account record is built from these claims alone; the registration's response is checked
  // for failure and not otherwise used.
  auto claims = token_claims(token->reveal());
  if (!claims) co_return std::unexpected(claims.error());
  co_return AccountRecord{std::move(claims->sub), std::move(claims->org_id),
                          std::move(claims->device_id)};
}

// Every failure gives false: no client, a refused address, no answer or a status that is not a
// success. The caller can't tell them apart.
Task<bool> sign_out(std::string web_url, std::string user_agent, std::string session_token) {
  auto client = http_client(std::move(user_agent));
  if (!client) co_return false;
  const std::string web = strip_trailing_slashes(std::move(web_url));
  // Checked before the session token is put into a request for this address.
  if (!check_web_url(web)) co_return false;
  http::Request request;
  request.method = "POST";
  request.url = web + "/api/auth/sign-out";
  request.headers.push_back(bearer(session_token));
  request.headers.push_back({"Origin", web});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = http::Body::memory("{}");
  auto answer = co_await client->send(std::move(request));
  // The status is read only when an answer arrived.
  co_return answer&& text::success_status(answer->status);
}

}  // namespace vesk::core::auth
