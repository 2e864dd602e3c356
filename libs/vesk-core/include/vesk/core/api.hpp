#pragma once

// The client of the service's API. This header starts with the bearer tokens every call
// carries: `AccessToken` and the `TokenSource` interface that hands them out.

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vesk/core/error.hpp"
#include "vesk/core/runtime.hpp"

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

}  // namespace vesk::core::api

template <>
struct fmt::formatter<vesk::core::api::AccessToken> : fmt::formatter<std::string_view> {
  auto format(const vesk::core::api::AccessToken&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("AccessToken(<redacted>)", ctx);
  }
};
