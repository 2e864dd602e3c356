/*
 * Describes the JSON bodies with which a device is registered and an agent is granted access to a
 * workspace. RegisterDevice is answered by a DeviceResponse around a Device, and CreateAgentGrant
 * by an AgentGrantResponse around an AgentGrant; the list records wrap the same Device and
 * AgentGrant. The two enumerations travel as words, looked up by position in the array beside each
 * of them. Lengths and ranges stand in the field descriptions, while the members themselves hold
 * whatever value they are given.
 */
#pragma once

// Device records (an installation of the client through which a user signed in) and agent
// grant records (what an automated agent may do in one workspace).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/types/error.hpp"
#include "vesk/types/json.hpp"
#include "vesk/types/secret.hpp"
#include "vesk/types/time.hpp"
#include "vesk/types/uuid.hpp"

namespace vesk::types {

// The kind of installation.
enum class DevicePlatform : std::uint8_t { Macos, Windows, Linux, Ipados, Cli, Other };

// The order must match DevicePlatform, because an enumerator's value is the index of its word:
// Linux is 2 and gives "linux". A new platform needs its word at the same position and a larger
// array size. Raising the size without adding the word still compiles and leaves an empty word at
// the end.
inline constexpr std::array<std::string_view, 6> kDevicePlatformWords = {
    "macos", "windows", "linux", "ipados", "cli", "other"};
// The parameter has no name because only its type counts: it selects this overload among those of
// the other enumerations. The span refers to an array with static storage, so it stays valid after
// the call.
constexpr std::span<const std::string_view> json_words(DevicePlatform) {
  return kDevicePlatformWords;
}
constexpr std::string_view json_name(DevicePlatform) { return "DevicePlatform"; }
// Not every enumeration has this overload: GrantMode below does without one.
constexpr std::string_view json_doc(DevicePlatform) { return "The kind of installation."; }

// The body of POST /v1/devices.
struct RegisterDevice {
  std::string name;
  // The braces give Macos, the enumerator with value 0, not Other. A sender has to set the
  // platform explicitly.
  DevicePlatform platform{};
  std::optional<std::string> os_version;
  std::optional<std::string> client_version;

  static constexpr auto json() {
    using R = RegisterDevice;
    return json::record<R>(
               "RegisterDevice",
               json::field("name", &R::name)
                   .with_doc("The device's name as its users see it in the list of devices; 1 "
                             "to 200 characters."),
               json::field("platform", &R::platform),
               json::field("os_version", &R::os_version)
                   .with_doc("Version of the operating system."),
               json::field("client_version", &R::client_version)
                   .with_doc("Version of the client software."))
        .with_doc(
            "Sent by a desktop application or the command-line tool right after the "
            "device sign-in and again at start-up.");
  }
};

// A device as the service reports it. `last_seen_at` and `revoked_at` may be null but their
// keys must be there; `current` has no default.
struct Device {
  Uuid id;
  Uuid org_id;
  // A plain optional field, so a device without a user still reads; code that shows the owner
  // needs a case for none.
  std::optional<Uuid> user_id;
  std::string name;
  DevicePlatform platform{};
  std::optional<std::string> os_version;
  std::optional<std::string> client_version;
  std::optional<Timestamp> last_seen_at;
  std::optional<Timestamp> revoked_at;
  Timestamp created_at;
  // Depends on who asks: one device is true in its own request and false in that of another, so
  // the value should not be stored as a property of the device.
  bool current = false;

  // Both nullable times use field_key_present, so an answer that leaves out revoked_at fails to
  // read instead of passing for a device that is not revoked.
  static constexpr auto json() {
    using R = Device;
    return json::record<R>(
        "Device", json::field("id", &R::id).with_doc("The device."),
        json::field("org_id", &R::org_id).with_doc("Its organisation."),
        json::field("user_id", &R::user_id)
            .with_doc("The device's user; null once that user has been deleted, while the "
                      "history still names the device."),
        json::field("name", &R::name).with_doc("The device's name."),
        json::field("platform", &R::platform),
        json::field("os_version", &R::os_version).with_doc("Version of the operating system."),
        json::field("client_version", &R::client_version)
            .with_doc("Version of the client software."),
        json::field_key_present("last_seen_at", &R::last_seen_at)
            .with_doc("When the device last registered or exchanged its session for an access "
                      "token."),
        json::field_key_present("revoked_at", &R::revoked_at)
            .with_doc("When the device was revoked; null while it is not."),
        json::field("created_at", &R::created_at).with_doc("Creation time."),
        json::field("current", &R::current)
            .with_doc("True when this is the device that made the request."));
  }
};

// The answer of POST /v1/devices.
struct DeviceResponse {
  // Status{} is Status::Ok, the first enumerator, so a response built in code reads as a success
  // before anything is filled in.
  Status status{};
  Device device;

  static constexpr auto json() {
    using R = DeviceResponse;
    return json::record<R>("DeviceResponse", json::field("status", &R::status),
                           json::field("device", &R::device));
  }
};

// Schema only.
struct DeviceList {
  Status status{};
  std::vector<Device> devices;

  static constexpr auto json() {
    using R = DeviceList;
    return json::record<R>("DeviceList", json::field("status", &R::status),
                           json::field("devices", &R::devices));
  }
};

// ---------------------------------------------------------------------------------------
// Agent grants (schema only: the client neither sends nor reads them).

// What the agent may do under the grant.
enum class GrantMode : std::uint8_t { Read, BranchOnly, Direct };

// The position is the wire word's index here as well. Reordering the enumeration would also change
// what GrantMode{} means, which is now Read.
inline constexpr std::array<std::string_view, 3> kGrantModeWords = {"read", "branch_only",
                                                                    "direct"};
constexpr std::span<const std::string_view> json_words(GrantMode) { return kGrantModeWords; }
constexpr std::string_view json_name(GrantMode) { return "GrantMode"; }

struct CreateAgentGrant {
  Uuid workspace_id;
  std::string agent_name;
  // Unset and empty differ: unset covers the whole workspace, while an empty list is outside the 1
  // to 100 globs described. A caller who wants a narrow grant has to set this member.
  std::optional<std::vector<std::string>> path_globs;
  GrantMode mode{};
  // Counted in seconds: a two-hour grant is 7200, and the described range runs from five minutes
  // to 24 hours.
  std::optional<std::int64_t> ttl_seconds;

  static constexpr auto json() {
    using R = CreateAgentGrant;
    return json::record<R>(
        "CreateAgentGrant",
        json::field("workspace_id", &R::workspace_id).with_doc("The workspace the grant covers."),
        json::field("agent_name", &R::agent_name)
            .with_doc("Who the grant is for, such as \"nightly-render-check\"; 1 to 200 "
                      "characters."),
        json::field("path_globs", &R::path_globs)
            .with_doc("1 to 100 workspace-relative globs; when absent the grant covers the "
                      "whole workspace, as if the list were [\"**\"]."),
        json::field("mode", &R::mode).with_doc("What the agent may do."),
        json::field("ttl_seconds", &R::ttl_seconds)
            .with_doc("Lifetime of the grant in seconds, 300 to 86400; 3600 when absent."));
  }
};

struct AgentGrant {
  Uuid id;
  Uuid org_id;
  Uuid workspace_id;
  Uuid granted_by;
  std::string agent_name;
  // A plain list, unlike the optional one in the request, so coverage of the whole workspace is
  // spelled out as "**" and not left to be inferred from absence.
  std::vector<std::string> path_globs;
  GrantMode mode{};
  // A point in time, where the request gives a duration: a grant made at 10:00 with ttl_seconds
  // 3600 expires at 11:00.
  Timestamp expires_at;
  std::optional<Timestamp> revoked_at;
  std::optional<Timestamp> last_used_at;
  Timestamp created_at;
  // True only for the moment of the answer. A stored copy can go stale without any further call,
  // because the grant expires by itself; compare expires_at with the clock when using an old
  // record.
  bool active = false;

  static constexpr auto json() {
    using R = AgentGrant;
    return json::record<R>(
        "AgentGrant", json::field("id", &R::id).with_doc("The grant."),
        json::field("org_id", &R::org_id).with_doc("Its organisation."),
        json::field("workspace_id", &R::workspace_id).with_doc("The workspace it covers."),
        json::field("granted_by", &R::granted_by).with_doc("Who granted it."),
        json::field("agent_name", &R::agent_name).with_doc("Who the grant is for."),
        json::field("path_globs", &R::path_globs)
            .with_doc("Workspace-relative globs that the grant covers, such as \"renders/**\" "
                      "or \"**/*.md\"; \"**\" is the whole workspace."),
        json::field("mode", &R::mode).with_doc("What the agent may do."),
        json::field("expires_at", &R::expires_at).with_doc("When the grant expires."),
        json::field("revoked_at", &R::revoked_at)
            .with_doc("When the grant was revoked; absent while it is not."),
        json::field("last_used_at", &R::last_used_at).with_doc("When the grant was last used."),
        json::field("created_at", &R::created_at).with_doc("When the grant was created."),
        json::field("active", &R::active)
            .with_doc("True when the grant is neither revoked nor expired."));
  }
};

// The agent's credential is a Secret: it shows as a placeholder in every text rendering.
struct AgentGrantResponse {
  Status status{};
  AgentGrant grant;
  // Later answers about the same grant leave this empty, so the receiver has to keep the
  // credential from the creating answer.
  std::optional<Secret> secret;

  static constexpr auto json() {
    using R = AgentGrantResponse;
    return json::record<R>(
        "AgentGrantResponse", json::field("status", &R::status), json::field("grant", &R::grant),
        json::field("secret", &R::secret)
            .with_doc("The agent's credential, present only in the answer that creates the "
                      "grant. The agent exchanges it for access tokens valid for 15 minutes at "
                      "\"POST /api/auth/agent/token\". Guard it like a password: never log or "
                      "print it."));
  }
};

// Carries bare AgentGrant values, which have no secret member, so listing grants cannot return a
// credential.
struct AgentGrantList {
  Status status{};
  std::vector<AgentGrant> grants;

  static constexpr auto json() {
    using R = AgentGrantList;
    return json::record<R>("AgentGrantList", json::field("status", &R::status),
                           json::field("grants", &R::grants));
  }
};

}  // namespace vesk::types
