#pragma once

// The client of the service's API: the bearer tokens every call carries (`AccessToken`, and
// the `TokenSource` interface that hands them out), `ApiClient` with one operation per
// endpoint, the decoding of refused calls, and the sender of presigned object-storage
// requests.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/core/error.hpp"
#include "vesk/core/http.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/types/changes.hpp"
#include "vesk/types/fs.hpp"
#include "vesk/types/json.hpp"
#include "vesk/types/sessions.hpp"
#include "vesk/types/storage_request.hpp"
#include "vesk/types/uploads.hpp"
#include "vesk/types/uuid.hpp"
#include "vesk/types/versions.hpp"

namespace vesk::core::api {

// A bearer token. Its text is reached only through reveal(); every printed form shows
// "AccessToken(<redacted>)".
class AccessToken {
 public:
  AccessToken() = default;
  explicit AccessToken(std::string text) : text_(std::move(text)) {}
  const std::string& reveal() const { return text_; }
  friend bool operator==(const AccessToken&, const AccessToken&) = default;

 private:
  std::string text_;
};

// Where calls get their tokens. Implementations are shared between tasks and accept
// concurrent calls. With force_refresh the source must not hand out the token it handed
// out before: it obtains a new one or fails.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual runtime::Task<Result<AccessToken>> access_token(bool force_refresh) = 0;
};

// The error for a refused call (any status outside 200 to 299), read leniently from the
// answer's body: the body's own `status` wins over the HTTP status; "unauthenticated" is
// NotSignedIn, "entitlement" and "quota_exceeded" are Plan refusals, the rest Api errors.
CoreError api_error(std::uint16_t http_status, std::string_view body);

// A query value percent-encoded for use after "=": ASCII letters, digits and - . _ ~ stay,
// every other byte becomes "%XX" (upper-case hexadecimal).
std::string encode_query(std::string_view value);

// `url` without any trailing "/".
std::string strip_trailing_slashes(std::string url);

// What a URL is, as far as sending credentials to it goes.
enum class UrlKind { Unparsable, Https, LoopbackHttp, Other };
UrlKind classify_url(std::string_view url);

// Checks a base URL that calls will carry credentials to: it must be https, or http to a
// loopback host (127.0.0.0/8, ::1, localhost). Fails with CoreError::Invalid; `what` names
// the URL in the text ("API base URL"), which never quotes the URL itself.
Result<void> check_base_url(std::string_view url, std::string_view what);

// The client of the service's API under one base URL. Cheap to copy; copies share the
// connection pool and the token source. Nothing in it changes after construction, and any
// number of calls may run at once.
class ApiClient {
 public:
  static constexpr std::chrono::seconds kCallTimeout{30};
  static constexpr std::uint32_t kChildrenPageLimit = 1000;
  // The slowest a storage transfer may move for longer than the stall limit, in bytes a
  // second: a transfer has no time limit of its own, so a store that trickles its bytes is
  // cut as one that has stopped is.
  static constexpr std::uint32_t kStorageLeastRate = 1024;

  // Every "/" at the end of `base` is removed. Fails with CoreError::Invalid when the base
  // URL is not https (loopback hosts excepted), and with CoreError::Network when the HTTP
  // client cannot be built (a user agent that is not a valid header value). A call that
  // moves no byte for `stall_limit` fails as a network error, and so does a storage transfer
  // that moves under kStorageLeastRate bytes a second for that long.
  static Result<ApiClient> create(std::string base, std::string user_agent,
                                  std::shared_ptr<TokenSource> tokens,
                                  std::chrono::seconds stall_limit = http::kStallLimit);

  const std::string& base() const { return shared_->base; }

  // The generic authenticated call: `path` starts with "/" and carries any query string; a
  // body is sent as JSON; the key goes in the "idempotency-key" header. A first 401 is met
  // by one forced token refresh and one resend. A 2xx answer is decoded as T (a record or
  // json::Value) without looking at its status. Nothing is logged.
  template <class T>
  runtime::Task<Result<T>> call(std::string method, std::string path,
                                std::optional<std::string> idempotency_key = {}) const {
    return decode<T>(exchange(shared_, method, path, std::nullopt, std::move(idempotency_key)),
                     method, path);
  }
  template <class T, class B>
  runtime::Task<Result<T>> call(std::string method, std::string path, const B& body,
                                std::optional<std::string> idempotency_key = {}) const {
    return decode<T>(
        exchange(shared_, method, path, types::json::write(body), std::move(idempotency_key)),
        method, path);
  }

  // Endpoints.
  runtime::Task<Result<types::WorkspaceResponse>> workspace(types::Uuid workspace_id) const;
  runtime::Task<Result<types::EntryPage>> children_page(types::Uuid folder_id, std::uint32_t limit,
                                                        std::optional<std::string> cursor) const;
  // Receives the entries of each page of a listing as the page arrives; an error ends the
  // listing with it.
  using PageConsumer = std::function<Result<void>(std::vector<types::Entry>)>;
  // Lists a folder page after page (kChildrenPageLimit a page), handing each page to
  // `each_page` before the next is asked for, so that no more than one page is held here. A
  // page whose cursor was already followed fails the listing with CoreError::Unexpected and
  // is not handed on.
  runtime::Task<Result<void>> children(types::Uuid folder_id, PageConsumer each_page) const;
  // Every entry of a folder gathered from its pages, in page order.
  runtime::Task<Result<std::vector<types::Entry>>> children(types::Uuid folder_id) const;
  runtime::Task<Result<types::EntryList>> stat(std::vector<types::Uuid> ids) const;
  runtime::Task<Result<types::ChangesPage>> changes(types::Uuid workspace_id, std::int64_t since,
                                                    std::uint32_t limit) const;
  runtime::Task<Result<types::DownloadResponse>> download(types::Uuid entry_id,
                                                          types::DownloadRequest request) const;
  runtime::Task<Result<types::CommitResponse>> create_folder(types::CreateFolder request,
                                                             std::string idempotency_key) const;
  runtime::Task<Result<types::CommitResponse>> move_entry(types::Uuid entry_id,
                                                          types::MoveEntry request,
                                                          std::string idempotency_key) const;
  runtime::Task<Result<types::CommitResponse>> delete_entry(types::Uuid entry_id,
                                                            types::DeleteEntry request,
                                                            std::string idempotency_key) const;
  // Fails with CoreError::Unexpected when the answer holds another number of results than
  // the operations sent.
  runtime::Task<Result<types::BatchResponse>> batch(types::BatchCommit request) const;
  runtime::Task<Result<types::UploadResponse>> begin_upload(types::BeginUpload request,
                                                            std::string idempotency_key) const;
  runtime::Task<Result<types::UploadResponse>> upload(types::Uuid upload_id) const;
  runtime::Task<Result<types::PartsResponse>> presign_parts(types::Uuid upload_id,
                                                            types::PresignParts request) const;
  runtime::Task<Result<types::ChunksResponse>> presign_chunks(types::Uuid upload_id,
                                                              types::PresignChunks request) const;
  // POST without a body and without a Content-Type.
  runtime::Task<Result<types::CommitResponse>> commit_upload(types::Uuid upload_id) const;
  // Succeeds on any 2xx answer whose body is JSON.
  runtime::Task<Result<void>> abort_upload(types::Uuid upload_id) const;
  runtime::Task<Result<types::ChangeResponse>> record_session_change(
      types::Uuid session_id, types::RecordChange change) const;

  // The workspace's event stream: the same token rule as `call`, no time limit and no
  // stall limit, on a connection whose TCP keepalive notices a peer that went away. While
  // the service keeps a 2xx answer open, each piece of its body goes to `on_data` as it
  // arrives, on the transport's thread and in order; `on_data` returning false ends the call
  // as a network error. The call ends cleanly with the body. Any other answer is read whole
  // and returned as api_error.
  runtime::Task<Result<void>> events(types::Uuid workspace_id,
                                     std::function<bool(std::span<const std::byte>)> on_data) const;

  // Sends one presigned object-storage request: its method token exactly as written, its URL,
  // its headers in order, no credential of the API and no time limit of its own (only the
  // least rate above). With a
  // body, Content-Length carries the body's size unless the request names that header
  // itself. A 2xx answer is returned (its body went to `sink`); any other status is
  // CoreError::Storage. A method that is no token, or a URL that is neither https nor http
  // to a loopback host, is CoreError::Unexpected and nothing is sent.
  runtime::Task<Result<http::Response>> storage(types::StorageRequest request,
                                                std::optional<http::Body> body,
                                                http::Sink sink = http::Sink::memory()) const;

 private:
  struct Shared {
    std::string base;
    http::Client http;
    std::shared_ptr<TokenSource> tokens;
  };
  explicit ApiClient(std::shared_ptr<const Shared> s) : shared_(std::move(s)) {}

  // One authenticated exchange: the answer of a 2xx, or the call's error.
  static runtime::Task<Result<http::Response>> exchange(std::shared_ptr<const Shared> shared,
                                                        std::string method, std::string path,
                                                        std::optional<std::string> body,
                                                        std::optional<std::string> key);
  static CoreError undecodable(std::string_view method, std::string_view path,
                               const types::ReadError& error);

  template <class T>
  static runtime::Task<Result<T>> decode(runtime::Task<Result<http::Response>> answer,
                                         std::string method, std::string path) {
    auto response = co_await std::move(answer);
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto value = types::json::read<T>(response->body);
    if (!value) co_return std::unexpected(undecodable(method, path, value.error()));
    co_return std::move(*value);
  }

  std::shared_ptr<const Shared> shared_;
};

}  // namespace vesk::core::api

template <>
struct fmt::formatter<vesk::core::api::AccessToken> : fmt::formatter<std::string_view> {
  auto format(const vesk::core::api::AccessToken&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("AccessToken(<redacted>)", ctx);
  }
};

// "ApiClient { base: "https://…", .. }": never the token source or the transport.
template <>
struct fmt::formatter<vesk::core::api::ApiClient> : fmt::formatter<std::string_view> {
  auto format(const vesk::core::api::ApiClient& c, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "ApiClient {{ base: \"{}\", .. }}", c.base());
  }
};
