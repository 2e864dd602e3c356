#pragma once

// Pieces the sign-in, the token sources and the account operations share when they talk to
// the web application.

#include <string>
#include <string_view>

#include "base/text.hpp"
#include "vesk/core/error.hpp"
#include "vesk/core/http.hpp"
#include "vesk/types/json.hpp"

namespace vesk::core::auth {

// "Authorization: Bearer {credential}".
http::Header bearer(const std::string& credential);

// The body as JSON; null when it is not JSON.
types::json::Value read_json_or_null(std::string_view body);

// Session credentials and the tokens they yield travel only over https (plain http only to a
// loopback host). A URL that does not parse fails as sending it would, with
// CoreError::Network; another scheme fails with CoreError::Invalid before anything is sent.
Result<void> check_web_url(std::string_view web);

}  // namespace vesk::core::auth
