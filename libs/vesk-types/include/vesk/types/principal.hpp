/*
 * Pairs one record with one enumeration and gives each its own JSON description. The record's
 * json() ties wire keys to members, and the schema templates walk that table field by field. The
 * enumeration's words, name and text come from free functions chosen by argument type, so they
 * must stay in the enumeration's namespace.
 */
#pragma once

// Who the API thinks the caller is: the documented answer of GET /v1/me (schema only).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vesk/types/error.hpp"
#include "vesk/types/json.hpp"

namespace vesk::types {

// What kind of client is calling.
enum class PrincipalKind : std::uint8_t { User, Device, Agent, ApiKey };

// The words follow the enumerators' order: ApiKey has value 3 and \"api_key\" is at index 3. A new
// enumerator needs its word at the same position and a larger array size.
inline constexpr std::array<std::string_view, 4> kPrincipalKindWords = {"user", "device", "agent",
                                                                        "api_key"};
constexpr std::span<const std::string_view> json_words(PrincipalKind) {
  return kPrincipalKindWords;
}
constexpr std::string_view json_name(PrincipalKind) { return "PrincipalKind"; }
constexpr std::string_view json_doc(PrincipalKind) { return "What kind of client is calling."; }

// The ids are text, not UUIDs.
struct MeResponse {
  Status status{};
  // Value-initialised to User (value 0), so a default-built record already names a kind before one
  // is set.
  PrincipalKind kind{};
  std::string user_id;
  std::optional<std::string> org_id;
  std::string session_id;
  std::string auth_method;
  // Being optional, this gets the schema type [\"string\", \"null\"].
  std::optional<std::string> device_id;
  std::optional<std::string> agent_grant_id;
  std::optional<std::string> api_key_id;

  static constexpr auto json() {
    using R = MeResponse;
    return json::record<R>(
               "MeResponse", json::field("status", &R::status), json::field("kind", &R::kind),
               json::field("user_id", &R::user_id)
                   .with_doc("The user's id, the subject claim of the access token."),
               json::field("org_id", &R::org_id)
                   .with_doc("The active organisation, if one is selected."),
               json::field("session_id", &R::session_id),
               json::field("auth_method", &R::auth_method)
                   .with_doc("How the session was created, for example `password`, `magic_link` "
                             "or `device`."),
               json::field("device_id", &R::device_id),
               json::field("agent_grant_id", &R::agent_grant_id),
               json::field("api_key_id", &R::api_key_id)
                   .with_doc("The organisation API key that the caller uses, when `kind` is "
                             "`api_key`."))
        .with_doc("Who the API thinks the caller is.");
  }
};

}  // namespace vesk::types
