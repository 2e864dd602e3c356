/*
 * Sends the client's calls to the JSON API and its presigned requests to storage, and turns their
 * failures into CoreError values. An API method builds a path and perhaps a JSON body; exchange
 * makes the HTTP request and authorized sends it with a bearer token, while a refusal is decoded
 * by api_error. Storage requests go past that route: they carry their own URL and headers and get
 * no token. The base URL, transport and token source sit in one const Shared object, held by
 * shared_ptr so that a running coroutine can outlive the ApiClient that started it.
 */
#include "vesk/core/api.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "vesk/types/error.hpp"

namespace vesk::core::api {
namespace {

using runtime::Task;
namespace json = types::json;

using text::iequals;
using text::success_status;

// Decides by the text of the host alone, without a name lookup, so another name that resolves to a
// loopback address still yields false. The IPv6 form is compared with its brackets because
// libcurl's URL parser hands it out that way.
bool loopback_host(std::string_view host) {
  if (iequals(host, "localhost")) return true;
  if (host == "[::1]") return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(host);
  in_addr v4{};
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

UrlKind classify_url(std::string_view text) {
  std::string url(text);
  CURLU* u = curl_url();
  if (!u) return UrlKind::Unparsable;
  UrlKind kind = UrlKind::Unparsable;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    std::string_view s(scheme);
    // A missing host is no parse failure here: host stays null and the && chains below skip
    // loopback_host, which must not be given a null pointer.
    bool has_host = curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
    if (iequals(s, "https") && has_host) {
      kind = UrlKind::Https;
    } else if (iequals(s, "http") && has_host && loopback_host(host)) {
      kind = UrlKind::LoopbackHttp;
    } else {
      kind = UrlKind::Other;
    }
  }
  // Strings from curl_url_get belong to the caller. The view s points into scheme, so the release
  // has to wait until the comparisons are done; curl_free accepts the null left by a part that was
  // not read.
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return kind;
}

namespace {

CoreError network(const http::Error& e, std::string_view url) {
  return error::redact_network(e.text, url);
}

// Sends `request` with a bearer token from `tokens`; a first 401 is met by one forced
// refresh and one resend of the same request. Yields the answer of any status but a first
// 401; fails with the token source's error or a network error.
Task<Result<http::Response>> authorized(http::Client client, std::shared_ptr<TokenSource> tokens,
                                        http::Request request) {
  // Doubles as the force flag for the token source. The first turn asks with false; after a 401
  // the second asks with true, and whatever that turn yields is returned, so the loop runs twice
  // at most.
  bool refreshed = false;
  for (;;) {
    auto token = co_await tokens->access_token(refreshed);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // Each turn works on a copy, because send consumes its argument. The untouched original serves
    // the resend, keeps a second Authorization header from piling up on the first, and still has
    // the URL for the error text.
    http::Request attempt = request;
    attempt.headers.insert(attempt.headers.begin(),
                           http::Header{"Authorization", "Bearer " + token->reveal()});
    // The body of a first 401 is of no use: the request goes again with a fresh token.
    if (!refreshed) attempt.head_only_status = 401;
    auto answer = co_await client.send(std::move(attempt));
    if (!answer) co_return std::unexpected(network(answer.error(), request.url));
    // A second 401 does not enter here. It goes back as an ordinary answer, and the caller's
    // status check turns it into an error.
    if (answer->status == 401 && !refreshed) {
      refreshed = true;
      continue;
    }
    co_return std::move(*answer);
  }
}

CoreError refused(const http::Response& answer) {
  return api_error(static_cast<std::uint16_t>(answer.status), answer.body);
}

// Sends a presigned request straight through the client, without authorized, so no access token
// reaches the storage host and a 401 is not retried. Method and URL are checked before anything is
// sent, since both come in with the request instead of being built here.
Task<Result<http::Response>> send_storage(http::Client client, types::StorageRequest presigned,
                                          std::optional<http::Body> body, http::Sink sink) {
  if (!http::valid_method(presigned.method)) {
    co_return std::unexpected(CoreError::Unexpected{
        fmt::format("bad storage method {}", text::printable(presigned.method))});
  }
  // A reference into presigned, which lives in the coroutine frame. Method and headers are moved
  // out below but the URL is only copied, so it is still intact when a network error needs it
  // after the send.
  const std::string& url = presigned.url.reveal();
  switch (classify_url(url)) {
    case UrlKind::Https:
    case UrlKind::LoopbackHttp:
      break;
    case UrlKind::Unparsable:
      co_return std::unexpected(CoreError::Network{"the storage URL does not parse"});
    case UrlKind::Other:
      co_return std::unexpected(
          CoreError::Unexpected{"storage URL is neither https nor http to a loopback host"});
  }
  http::Request request;
  request.method = std::move(presigned.method);
  request.url = url;
  request.headers.reserve(presigned.headers.size());
  // The transport sends Content-Length for a body itself, unless the headers name one: then
  // the presigned header stands alone.
  for (auto& [name, value] : presigned.headers) {
    request.headers.push_back({std::move(name), std::move(value)});
  }
  if (body) request.body = std::move(*body);
  request.sink = std::move(sink);
  // Storage transfers are given a least rate and no timeout, where exchange sets kCallTimeout: a
  // fixed time would not suit bodies of very different sizes.
  request.least_rate = ApiClient::kStorageLeastRate;
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::unexpected(network(answer.error(), url));
  // The error keeps the status alone; the body of a refused storage request is dropped and not
  // read as an API error.
  if (!success_status(answer->status)) {
    co_return std::unexpected(CoreError::Storage{static_cast<std::uint16_t>(answer->status)});
  }
  co_return std::move(*answer);
}

std::string id_path(std::string_view prefix, const types::Uuid& id, std::string_view suffix = {}) {
  return fmt::format("{}{}{}", prefix, id, suffix);
}

}  // namespace

// Builds the error from whatever the body offers. A body that is not readable JSON leaves value at
// its default, and the result then rests on http_status alone. The order of the cases matters:
// sign-in first, then plan limits, then the general Api error with its optional details.
CoreError api_error(std::uint16_t http_status, std::string_view body) {
  json::Value value;
  if (auto read = json::read_value(body)) value = std::move(*read);

  // The HTTP code supplies the fallback. A status member in the body overrides it only if it is a
  // known name, so an unknown one does not spoil the classification.
  types::Status status = types::status_for_http(http_status);
  if (const json::Value* s = value.find("status")) {
    if (auto named = types::status_from_value(*s)) status = *named;
  }
  const json::Value* message_member = value.find("message");
  const std::string* message = message_member ? message_member->as_string() : nullptr;
  // Taken before the code is read: NotSignedIn carries just a message, with a fixed text when the
  // body has none.
  if (status == types::Status::Unauthenticated) {
    return CoreError::NotSignedIn{message ? *message : "the API refused the access token"};
  }
  std::optional<types::ErrorCode> code;
  if (const json::Value* c = value.find("code")) {
    if (auto named = types::error_code_from_value(*c)) code = *named;
  }
  std::string text = message ? *message : std::string();
  // Both plan limits share one error type: Entitlement becomes PlanBlock::Inactive and
  // QuotaExceeded becomes PlanBlock::StorageFull. An existing_entry_id is not looked for in these
  // cases.
  if (status == types::Status::Entitlement || status == types::Status::QuotaExceeded) {
    return CoreError::Plan{
        status == types::Status::Entitlement ? PlanBlock::Inactive : PlanBlock::StorageFull,
        std::move(text), http_status, code};
  }
  // An id that is missing, not a string or not a UUID leaves this empty; the error is still
  // reported without it.
  std::optional<types::Uuid> existing;
  if (const json::Value* e = value.find("existing_entry_id")) {
    if (const std::string* id = e->as_string()) {
      if (auto parsed = types::Uuid::parse(*id)) existing = *parsed;
    }
  }
  return CoreError::Api{http_status, status, code, std::move(text), existing};
}

// Percent-encodes byte by byte, leaving letters, digits and the four marks - . _ ~ as they are. "a
// b/c" becomes "a%20b%2Fc", and a multi-byte UTF-8 character becomes one escape for each of its
// bytes.
std::string encode_query(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // char may be signed, and a negative value would index outside kHex after the shift. As
    // unsigned, 0xC3 splits into 12 and 3 and gives %C3.
    auto c = static_cast<unsigned char>(ch);
    if (text::ascii_alnum(ch) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Accepts https to any host and plain http to a loopback host. The text in what names the setting
// in the message, so the API base and the web base share one rule with different wording.
Result<void> check_base_url(std::string_view url, std::string_view what) {
  switch (classify_url(std::string(url))) {
    case UrlKind::Https:
    case UrlKind::LoopbackHttp:
      return {};
    case UrlKind::Unparsable:
      return std::unexpected(CoreError::Invalid{fmt::format("the {} is not a URL", what)});
    case UrlKind::Other:
      break;
  }
  return std::unexpected(CoreError::Invalid{
      fmt::format("the {} must use https (plain http only to a loopback host)", what)});
}

Result<ApiClient> ApiClient::create(std::string base, std::string user_agent,
                                    std::shared_ptr<TokenSource> tokens,
                                    std::chrono::seconds stall_limit) {
  http::ClientOptions options{std::move(user_agent)};
  options.stall_limit = stall_limit;
  auto client = http::Client::create(std::move(options));
  if (!client) return std::unexpected(error::redact_network(client.error().text));
  // Stripping comes before the check, so the text that is checked is exactly the one that paths
  // are later joined to.
  base = strip_trailing_slashes(std::move(base));
  if (auto ok = check_base_url(base, "API base URL"); !ok) return std::unexpected(ok.error());
  return ApiClient(std::make_shared<const Shared>(
      Shared{std::move(base), std::move(*client), std::move(tokens)}));
}

// Takes its arguments by value and the Shared by shared_ptr, because the coroutine may be
// suspended long after the caller's own objects are gone. A transport or token error passes
// through unchanged; an answer outside the success range becomes a CoreError through refused.
Task<Result<http::Response>> ApiClient::exchange(std::shared_ptr<const Shared> shared,
                                                 std::string method, std::string path,
                                                 std::optional<std::string> body,
                                                 std::optional<std::string> key) {
  http::Request request;
  request.method = std::move(method);
  request.url = shared->base + path;
  // The limit is part of the request that authorized copies, so a resend after a 401 goes out with
  // the same setting again.
  request.timeout = kCallTimeout;
  // Set before authorized takes the request, so that both sends carry the same key and the server
  // can recognise the second as a repeat.
  if (key) request.headers.push_back({"idempotency-key", std::move(*key)});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = http::Body::memory(std::move(*body));
  }
  auto answer = co_await authorized(shared->http, shared->tokens, std::move(request));
  if (!answer) co_return answer;
  if (!success_status(answer->status)) co_return std::unexpected(refused(*answer));
  co_return std::move(*answer);
}

CoreError ApiClient::undecodable(std::string_view method, std::string_view path,
                                 const types::ReadError& error) {
  return CoreError::Unexpected{fmt::format("{} {}: {}", method, path, error.to_string())};
}

Task<Result<types::WorkspaceResponse>> ApiClient::workspace(types::Uuid workspace_id) const {
  return call<types::WorkspaceResponse>("GET", id_path("/v1/workspaces/", workspace_id));
}

Task<Result<types::EntryPage>> ApiClient::children_page(types::Uuid folder_id, std::uint32_t limit,
                                                        std::optional<std::string> cursor) const {
  std::string path = fmt::format("/v1/entries/{}/children?limit={}", folder_id, limit);
  // A cursor is text from the server and may hold characters with a meaning in a query: "a+b=" is
  // sent as "a%2Bb%3D".
  if (cursor) path += "&cursor=" + encode_query(*cursor);
  return call<types::EntryPage>("GET", std::move(path));
}

// Fetches page after page and hands each to the consumer in order, so a listing need not be held
// in memory at once. The coroutine lambda takes parameters and captures nothing: captures would
// live in the closure object, which is gone once this function returns.
Task<Result<void>> ApiClient::children(types::Uuid folder_id, PageConsumer each_page) const {
  // A copy keeps the client alive for the whole listing.
  return [](ApiClient self, types::Uuid folder, PageConsumer each) -> Task<Result<void>> {
    std::optional<std::string> cursor;
    // A cursor handed out a second time would start the listing over and over.
    std::set<std::string, std::less<>> followed;
    do {
      // The cursor is empty on the first turn, which asks for the start of the listing. Later it
      // is moved out here and must be set again from the answer before the loop condition looks at
      // it.
      auto page = co_await self.children_page(folder, kChildrenPageLimit, std::move(cursor));
      if (!page) co_return std::unexpected(std::move(page.error()));
      cursor = std::move(page->next_cursor);
      // Checked before the page is handed on. With next cursors A, B, A the third page ends the
      // listing in an error and does not reach the consumer, though the first two already have.
      if (cursor && !followed.insert(*cursor).second) {
        co_return std::unexpected(CoreError::Unexpected{
            fmt::format("the listing of folder {} repeated a page cursor", folder)});
      }
      // The consumer can stop the listing by returning an error, which becomes the result of the
      // whole task.
      if (auto taken = each(std::move(page->entries)); !taken) co_return taken;
    } while (cursor);
    co_return Result<void>{};
  }(*this, folder_id, std::move(each_page));
}

// Collects the pages of the other overload into one vector. The vector is shared between the
// consumer and the waiting coroutine because this function returns before the listing is done. If
// a page fails, the entries gathered so far are dropped and only the error is returned.
Task<Result<std::vector<types::Entry>>> ApiClient::children(types::Uuid folder_id) const {
  auto entries = std::make_shared<std::vector<types::Entry>>();
  auto gather = [entries](std::vector<types::Entry> page) -> Result<void> {
    std::move(page.begin(), page.end(), std::back_inserter(*entries));
    return {};
  };
  return [](Task<Result<void>> listing, std::shared_ptr<std::vector<types::Entry>> entries)
             -> Task<Result<std::vector<types::Entry>>> {
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    // The listing has ended by now, so gather no longer appends and the vector can be moved out.
    co_return std::move(*entries);
  }(children(folder_id, std::move(gather)), entries);
}

Task<Result<types::EntryList>> ApiClient::stat(std::vector<types::Uuid> ids) const {
  return call<types::EntryList>("POST", "/v1/entries/stat", types::StatMany{std::move(ids)});
}

Task<Result<types::ChangesPage>> ApiClient::changes(types::Uuid workspace_id, std::int64_t since,
                                                    std::uint32_t limit) const {
  // Both query values are integers, so unlike a cursor they need no encode_query.
  return call<types::ChangesPage>("GET", fmt::format("/v1/workspaces/{}/changes?since={}&limit={}",
                                                     workspace_id, since, limit));
}

Task<Result<types::DownloadResponse>> ApiClient::download(types::Uuid entry_id,
                                                          types::DownloadRequest request) const {
  return call<types::DownloadResponse>("POST", id_path("/v1/entries/", entry_id, "/download"),
                                       request);
}

// The caller chooses the idempotency key, here as in move_entry, delete_entry and begin_upload. To
// repeat the same operation it has to pass the same key again.
Task<Result<types::CommitResponse>> ApiClient::create_folder(types::CreateFolder request,
                                                             std::string idempotency_key) const {
  return call<types::CommitResponse>("POST", "/v1/entries", request, std::move(idempotency_key));
}

Task<Result<types::CommitResponse>> ApiClient::move_entry(types::Uuid entry_id,
                                                          types::MoveEntry request,
                                                          std::string idempotency_key) const {
  return call<types::CommitResponse>("POST", id_path("/v1/entries/", entry_id, "/move"), request,
                                     std::move(idempotency_key));
}

Task<Result<types::CommitResponse>> ApiClient::delete_entry(types::Uuid entry_id,
                                                            types::DeleteEntry request,
                                                            std::string idempotency_key) const {
  return call<types::CommitResponse>("POST", id_path("/v1/entries/", entry_id, "/delete"), request,
                                     std::move(idempotency_key));
}

// Adds one check to the plain call: the answer must hold as many results as operations were sent.
// The coroutine is given just the count, so it does not depend on request, which ends with this
// function.
Task<Result<types::BatchResponse>> ApiClient::batch(types::BatchCommit request) const {
  auto answer = call<types::BatchResponse>("POST", "/v1/entries/batch", request);
  return [](Task<Result<types::BatchResponse>> answer,
            std::size_t sent) -> Task<Result<types::BatchResponse>> {
    auto response = co_await std::move(answer);
    // Three operations answered by two results give an error here. The server has already answered
    // at this point, so the error does not mean that none of the operations took effect.
    if (response && response->results.size() != sent) {
      co_return std::unexpected(CoreError::Unexpected{fmt::format(
          "batch answered {} results for {} operations", response->results.size(), sent)});
    }
    co_return response;
  }(std::move(answer), request.ops.size());
}

Task<Result<types::UploadResponse>> ApiClient::begin_upload(types::BeginUpload request,
                                                            std::string idempotency_key) const {
  return call<types::UploadResponse>("POST", "/v1/uploads", request, std::move(idempotency_key));
}

Task<Result<types::UploadResponse>> ApiClient::upload(types::Uuid upload_id) const {
  return call<types::UploadResponse>("GET", id_path("/v1/uploads/", upload_id));
}

Task<Result<types::PartsResponse>> ApiClient::presign_parts(types::Uuid upload_id,
                                                            types::PresignParts request) const {
  return call<types::PartsResponse>("POST", id_path("/v1/uploads/", upload_id, "/parts"), request);
}

Task<Result<types::ChunksResponse>> ApiClient::presign_chunks(types::Uuid upload_id,
                                                              types::PresignChunks request) const {
  return call<types::ChunksResponse>("POST", id_path("/v1/uploads/", upload_id, "/chunks"),
                                     request);
}

Task<Result<types::CommitResponse>> ApiClient::commit_upload(types::Uuid upload_id) const {
  return call<types::CommitResponse>("POST", id_path("/v1/uploads/", upload_id, "/commit"));
}

// Reads the answer as a bare json::Value, so no particular shape is demanded of it, then drops the
// value and keeps only success or failure.
Task<Result<void>> ApiClient::abort_upload(types::Uuid upload_id) const {
  return [](Task<Result<json::Value>> answer) -> Task<Result<void>> {
    auto value = co_await std::move(answer);
    if (!value) co_return std::unexpected(std::move(value.error()));
    co_return Result<void>{};
  }(call<json::Value>("DELETE", id_path("/v1/uploads/", upload_id)));
}

Task<Result<types::ChangeResponse>> ApiClient::record_session_change(
    types::Uuid session_id, types::RecordChange change) const {
  return call<types::ChangeResponse>("POST", id_path("/v1/agent-sessions/", session_id, "/changes"),
                                     change);
}

// Goes to authorized directly instead of through exchange: the data flows to on_data while the
// request runs, there is no JSON answer to decode, and kCallTimeout is not set on the stream.
// Success means that the stream has ended, not that it was opened.
Task<Result<void>> ApiClient::events(
    types::Uuid workspace_id, std::function<bool(std::span<const std::byte>)> on_data) const {
  http::Request request;
  request.url = base() + id_path("/v1/workspaces/", workspace_id, "/events");
  request.headers.push_back({"Accept", "text/event-stream"});
  request.sink = http::Sink::stream(std::move(on_data));
  request.quiet_stream = true;
  // Holds the Shared itself, so the stream can go on after the ApiClient is destroyed.
  return [](std::shared_ptr<const Shared> shared, http::Request request) -> Task<Result<void>> {
    auto answer = co_await authorized(shared->http, shared->tokens, std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!success_status(answer->status)) co_return std::unexpected(refused(*answer));
    co_return Result<void>{};
  }(shared_, std::move(request));
}

Task<Result<http::Response>> ApiClient::storage(types::StorageRequest request,
                                                std::optional<http::Body> body,
                                                http::Sink sink) const {
  return send_storage(shared_->http, std::move(request), std::move(body), std::move(sink));
}

}  // namespace vesk::core::api
