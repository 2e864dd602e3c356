#pragma once

// The one description of the exported interface that both sides build from: the contract
// version and, for each exported operation, its signature. Each operation's checksum is
// derived from its signature text at compile time, so the core (which exports it) and the
// extension (which compares it before its first call) agree by construction, and a change
// to a signature on one side only shows up as a mismatch at the first call.
//
// Header-only and free of the core's types: the extension's bridge includes it too.
//
//   static_assert(checksum_of("method_veskclient_anchor") == interface::checksums[7].value);

#include <array>
#include <cstdint>
#include <string_view>

namespace vesk::ffi::interface {

inline constexpr std::uint32_t kContractVersion = 30;

struct Operation {
  std::string_view name;       // the checksum function is vesk_ffi_checksum_<name>
  std::string_view signature;  // arguments in declaration order, result, declared error
};

// The operations in the order the extension checks them: the free functions, the client's
// methods alphabetically, the sign-in object's, the listener's, then the constructor.
inline constexpr std::array<Operation, 34> kOperations{{
    {"func_account_summary",
     "(web_url: text, user_agent: text, session_token: text) async -> AccountSummary "
     "throws FfiError"},
    {"func_list_workspaces",
     "(web_url: text, api_url: text, user_agent: text, session_token: text) async -> "
     "sequence<WorkspaceRecord> throws FfiError"},
    {"func_register_device",
     "(web_url: text, api_url: text, user_agent: text, session_token: text, device_name: "
     "text, os_version: optional<text>) async -> AccountRecord throws FfiError"},
    {"func_sign_out", "(web_url: text, user_agent: text, session_token: text) async -> bool"},
    {"func_start_sign_in", "(web_url: text, user_agent: text) async -> SignIn throws FfiError"},
    {"method_veskclient_acknowledge_conflict",
     "(self: VeskClient, journal_id: text) -> () throws FfiError"},
    {"method_veskclient_all_items",
     "(self: VeskClient, workspace_id: text) -> sequence<Item> throws FfiError"},
    {"method_veskclient_anchor", "(self: VeskClient) -> i64 throws FfiError"},
    {"method_veskclient_attach",
     "(self: VeskClient, workspace_id: text) async -> WorkspaceRecord throws FfiError"},
    {"method_veskclient_changes",
     "(self: VeskClient, workspace_id: text, since: i64) -> Changes throws FfiError"},
    {"method_veskclient_children",
     "(self: VeskClient, parent_id: text) async -> sequence<Item> throws FfiError"},
    {"method_veskclient_conflicts",
     "(self: VeskClient) -> sequence<ConflictRecord> throws FfiError"},
    {"method_veskclient_create",
     "(self: VeskClient, workspace_id: text, parent_id: text, name: text, is_dir: bool, "
     "contents: optional<text>) async -> Item throws FfiError"},
    {"method_veskclient_delete", "(self: VeskClient, id: text) async -> () throws FfiError"},
    {"method_veskclient_delete_with_base",
     "(self: VeskClient, id: text, base_version: text) async -> () throws FfiError"},
    {"method_veskclient_fetch",
     "(self: VeskClient, id: text, version: optional<i64>) async -> text throws FfiError"},
    {"method_veskclient_is_paused", "(self: VeskClient) -> bool"},
    {"method_veskclient_item_for", "(self: VeskClient, id: text) async -> Item throws FfiError"},
    {"method_veskclient_modify",
     "(self: VeskClient, id: text, base_version: text, new_parent_id: optional<text>, "
     "new_name: optional<text>, contents: optional<text>) async -> Item throws FfiError"},
    {"method_veskclient_pause", "(self: VeskClient) async -> ()"},
    {"method_veskclient_plan", "(self: VeskClient) -> PlanRecord throws FfiError"},
    {"method_veskclient_pull",
     "(self: VeskClient, workspace_id: text) async -> () throws FfiError"},
    {"method_veskclient_queue_counts", "(self: VeskClient) -> sequence<u64> throws FfiError"},
    {"method_veskclient_refresh_plan", "(self: VeskClient) async -> PlanRecord throws FfiError"},
    {"method_veskclient_resume", "(self: VeskClient) -> () throws FfiError"},
    {"method_veskclient_retry_held_changes", "(self: VeskClient) -> () throws FfiError"},
    {"method_veskclient_start_sync",
     "(self: VeskClient, listener: SyncListener) -> () throws FfiError"},
    {"method_veskclient_status", "(self: VeskClient) -> StatusRecord throws FfiError"},
    {"method_veskclient_sync_now", "(self: VeskClient) -> ()"},
    {"method_signin_code", "(self: SignIn) -> text"},
    {"method_signin_url", "(self: SignIn) -> text"},
    {"method_signin_wait", "(self: SignIn) async -> text throws FfiError"},
    {"method_synclistener_notice", "(self: SyncListener, notice: SyncNotice) -> ()"},
    {"constructor_veskclient_open",
     "(config: ClientConfig, session_token: text) -> VeskClient throws FfiError"},
}};

// FNV-1a over the operation's name and signature, folded to 16 bits.
constexpr std::uint16_t checksum(const Operation& op) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](std::string_view s) {
    for (char c : s) {
      h ^= static_cast<std::uint8_t>(c);
      h *= 0x100000001b3ULL;
    }
  };
  mix(op.name);
  mix(":");
  mix(op.signature);
  return static_cast<std::uint16_t>(h ^ (h >> 16) ^ (h >> 32) ^ (h >> 48));
}

// The checksum of the operation named `name`; naming no operation does not compile when
// used in a constant expression.
consteval std::uint16_t checksum_of(std::string_view name) {
  for (const auto& op : kOperations) {
    if (op.name == name) return checksum(op);
  }
  throw "no such exported operation";
}

}  // namespace vesk::ffi::interface
