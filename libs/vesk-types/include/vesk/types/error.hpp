#pragma once

// The coarse outcome (`Status`) and the specific reason (`ErrorCode`) of the service's
// answers, in declaration order; each enumerator's value is the index of its wire word.
// Beside the words: their display forms, the conversions from untyped JSON values (used for
// the bodies of refused calls and for words kept as text), the status that an HTTP status
// stands for, and the two documented bodies built from them.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vesk/types/json.hpp"

namespace vesk::types {

// The coarse outcome every answer carries in `status`.
enum class Status : std::uint8_t {
  Ok,
  Branched,
  NotFound,
  Forbidden,
  NameConflict,
  InvalidName,
  InvalidMove,
  StaleCursor,
  Resync,
  Entitlement,
  QuotaExceeded,
  RateLimited,
  Unauthenticated,
  InvalidRequest,
  Unavailable,
  Internal,
};

inline constexpr std::array<std::string_view, 16> kStatusWords = {
    "ok",
    "branched",
    "not_found",
    "forbidden",
    "name_conflict",
    "invalid_name",
    "invalid_move",
    "stale_cursor",
    "resync",
    "entitlement",
    "quota_exceeded",
    "rate_limited",
    "unauthenticated",
    "invalid_request",
    "unavailable",
    "internal",
};
constexpr std::span<const std::string_view> json_words(Status) { return kStatusWords; }
constexpr std::string_view json_name(Status) { return "Status"; }
constexpr std::string_view json_doc(Status) { return "The coarse outcome of a request."; }

// The specific, stable reason of a refusal, carried in `code`.
enum class ErrorCode : std::uint8_t {
  TokenMissing,
  TokenMalformed,
  TokenUnsupportedAlgorithm,
  TokenUnknownKey,
  TokenInvalidSignature,
  TokenExpired,
  TokenNotYetValid,
  TokenLifetimeTooLong,
  TokenInvalidIssuer,
  TokenInvalidAudience,
  TokenInvalidClaims,
  SessionRevoked,
  AuthUnavailable,
  DatabaseUnavailable,
  RouteNotFound,
  MethodNotAllowed,
  PayloadTooLarge,
  RequestTimeout,
  BadRequest,
  InternalError,
  RateLimited,
  NoActiveOrg,
  InsufficientRole,
  WorkspaceNotFound,
  WorkspaceNameTaken,
  NoStorageBackend,
  EntryNotFound,
  EntryDeleted,
  ParentNotFound,
  ParentDeleted,
  ParentNotCreated,
  ParentNotAFolder,
  NameTaken,
  InvalidName,
  IntoOwnSubtree,
  Root,
  UnknownExpectedVersion,
  VersionNotFound,
  VersionHasNoContent,
  IdempotencyKeyReused,
  ContentNotFound,
  KindContentMismatch,
  NotAFile,
  UploadNotFound,
  UploadExpired,
  InvalidCursor,
  StaleBase,
  Policy,
  UploadTarget,
  InvalidSize,
  InvalidChecksum,
  UploadNotOpen,
  PartsIncomplete,
  ObjectMissing,
  SizeMismatch,
  StorageUnavailable,
  NotMultipart,
  EntitlementInactive,
  StorageQuota,
  PlanRequired,
  AuditEventNotFound,
  InvalidAuditSettings,
  InvalidRetentionPolicy,
  CertificateNotFound,
  CursorAhead,
  InvalidRange,
  InvalidSearch,
  DeviceSessionRequired,
  DeviceNotFound,
  AgentGrantNotFound,
  InvalidGrantScope,
  SessionNotFound,
  SessionNotRunning,
  ChangeNotFound,
  UploadsInFlight,
  SessionUpload,
  AgentNotAllowed,
  AgentGrantInactive,
  GrantReadOnly,
  GrantBranchOnly,
  Unchanged,
  ConflictNotFound,
  AlreadyResolved,
  CurrentChanged,
  BranchIsDelete,
  InvalidDecision,
  NotAReviewer,
  ReviewRuleNotFound,
  InvalidReviewRule,
  ApiKeyInactive,
  ApiKeyReadOnly,
  ApiKeyNotAllowed,
};

inline constexpr std::array<std::string_view, 92> kErrorCodeWords = {
    "token_missing",
    "token_malformed",
    "token_unsupported_algorithm",
    "token_unknown_key",
    "token_invalid_signature",
    "token_expired",
    "token_not_yet_valid",
    "token_lifetime_too_long",
    "token_invalid_issuer",
    "token_invalid_audience",
    "token_invalid_claims",
    "session_revoked",
    "auth_unavailable",
    "database_unavailable",
    "route_not_found",
    "method_not_allowed",
    "payload_too_large",
    "request_timeout",
    "bad_request",
    "internal_error",
    "rate_limited",
    "no_active_org",
    "insufficient_role",
    "workspace_not_found",
    "workspace_name_taken",
    "no_storage_backend",
    "entry_not_found",
    "entry_deleted",
    "parent_not_found",
    "parent_deleted",
    "parent_not_created",
    "parent_not_a_folder",
    "name_taken",
    "invalid_name",
    "into_own_subtree",
    "root",
    "unknown_expected_version",
    "version_not_found",
    "version_has_no_content",
    "idempotency_key_reused",
    "content_not_found",
    "kind_content_mismatch",
    "not_a_file",
    "upload_not_found",
    "upload_expired",
    "invalid_cursor",
    "stale_base",
    "policy",
    "upload_target",
    "invalid_size",
    "invalid_checksum",
    "upload_not_open",
    "parts_incomplete",
    "object_missing",
    "size_mismatch",
    "storage_unavailable",
    "not_multipart",
    "entitlement_inactive",
    "storage_quota",
    "plan_required",
    "audit_event_not_found",
    "invalid_audit_settings",
    "invalid_retention_policy",
    "certificate_not_found",
    "cursor_ahead",
    "invalid_range",
    "invalid_search",
    "device_session_required",
    "device_not_found",
    "agent_grant_not_found",
    "invalid_grant_scope",
    "session_not_found",
    "session_not_running",
    "change_not_found",
    "uploads_in_flight",
    "session_upload",
    "agent_not_allowed",
    "agent_grant_inactive",
    "grant_read_only",
    "grant_branch_only",
    "unchanged",
    "conflict_not_found",
    "already_resolved",
    "current_changed",
    "branch_is_delete",
    "invalid_decision",
    "not_a_reviewer",
    "review_rule_not_found",
    "invalid_review_rule",
    "api_key_inactive",
    "api_key_read_only",
    "api_key_not_allowed",
};
constexpr std::span<const std::string_view> json_words(ErrorCode) { return kErrorCodeWords; }
constexpr std::string_view json_name(ErrorCode) { return "ErrorCode"; }
constexpr std::string_view json_doc(ErrorCode) {
  return "The specific, stable reason for a non-`ok` status.";
}

// What the organisation may do right now. The entitlement records live in entitlement.hpp;
// the enumeration is here because error bodies carry it too.
enum class EntitlementState : std::uint8_t {
  Full,
  ReadOnly,
  Locked,
  ScheduledDeletion,
  None,
};

inline constexpr std::array<std::string_view, 5> kEntitlementStateWords = {
    "full", "read_only", "locked", "scheduled_deletion", "none",
};
constexpr std::span<const std::string_view> json_words(EntitlementState) {
  return kEntitlementStateWords;
}
constexpr std::string_view json_name(EntitlementState) { return "EntitlementState"; }
constexpr std::string_view json_doc(EntitlementState) {
  return "What the organisation may do right now.";
}

// ---------------------------------------------------------------------------------------
// Display forms: the CamelCase name of the word ("name_conflict" shows as "NameConflict").

std::string display(Status status);
std::string display(ErrorCode code);
// An optional code: "None" when absent, else "Some(NameTaken)".
std::string display(std::optional<ErrorCode> code);

// ---------------------------------------------------------------------------------------
// Untyped values. A word converts from a JSON string holding it, or from an object whose
// only member has it as key and null as value. A failure is a message without a position;
// the conversion never falls back, its callers decide what a failure means.

json::Value to_value(Status status);
json::Value to_value(ErrorCode code);
std::expected<Status, ReadError> status_from_value(const json::Value& value);
std::expected<ErrorCode, ReadError> error_code_from_value(const json::Value& value);

// The status a refused call stands for when its body names none that converts: 401
// unauthenticated, 403 forbidden, 404 not_found, 429 rate_limited, 500 to 599 unavailable,
// anything else invalid_request.
Status status_for_http(int http_status);

// ---------------------------------------------------------------------------------------
// Documented bodies (the client reads refused calls' bodies as untyped values, not as these).

// The error body of every failing endpoint.
struct ApiErrorBody {
  Status status{};
  ErrorCode code{};
  std::string message;
  std::optional<EntitlementState> entitlement;

  static constexpr auto json() {
    using R = ApiErrorBody;
    return json::record<R>(
               "ApiErrorBody", json::field("status", &R::status), json::field("code", &R::code),
               json::field("message", &R::message),
               json::field("entitlement", &R::entitlement)
                   .with_doc("Set with `entitlement_inactive`: the organisation's plan state, so "
                             "that a client can say what to do (resubscribe, export, choose a "
                             "plan) without a second call. Absent otherwise."))
        .with_doc("The error body returned by every failing endpoint.");
  }
};

// The body of calls that only report success: `{"status":"ok"}`.
struct OkResponse {
  Status status{};

  static constexpr auto json() {
    using R = OkResponse;
    return json::record<R>("OkResponse", json::field("status", &R::status));
  }
};

}  // namespace vesk::types
