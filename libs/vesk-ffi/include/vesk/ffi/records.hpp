#pragma once

// The value types of the exported client interface: the records and enumerations that
// cross to the extension by value, and FfiError, the one error of every exported call.
//
// Each type is plain data and names its wire table (vesk/ffi/wire.hpp); members are in
// declaration order, which is the order they are written to and read from a buffer.
// Identifiers are lower-case hyphenated UUID text, except AccountRecord's, which pass the
// session's values on as they stand.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk/core/error.hpp"
#include "vesk/ffi/wire.hpp"
#include "vesk/types/uuid.hpp"

namespace vesk::ffi {

// The client's whole configuration, received once when the client opens.
struct ClientConfig {
  std::string state_dir;
  std::string web_url;
  std::string api_url;
  std::string user_agent;
  std::uint64_t cache_max_bytes = 0;
  std::string log_file;  // empty: no log file

  using wire_schema = wire::ClientConfig;
  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

// Why a local change is held.
enum class PlanHold : std::uint8_t { NoActivePlan, StorageFull };
constexpr wire::PlanHold wire_schema(PlanHold) { return {}; }

// One file or folder as the file-provider framework needs it.
struct Item {
  std::string id;
  std::optional<std::string> parent_id;
  std::string workspace_id;
  std::string name;
  bool is_dir = false;
  bool is_root = false;
  std::optional<std::int64_t> size;
  std::string content_version;
  std::string metadata_version;
  bool deleted = false;
  bool syncing = false;
  std::optional<PlanHold> held;

  using wire_schema = wire::Item;
  friend bool operator==(const Item&, const Item&) = default;
};

// What changed in a workspace's cache after an anchor.
struct Changes {
  std::vector<Item> items;
  std::vector<std::string> removed;
  std::int64_t anchor = 0;

  using wire_schema = wire::Changes;
  friend bool operator==(const Changes&, const Changes&) = default;
};

// A local change that ended as a branch kept for review, not yet acknowledged.
struct ConflictRecord {
  std::string journal_id;
  std::string workspace_id;
  std::string entry_id;
  std::optional<std::string> name;
  std::optional<std::int64_t> base_version;
  std::optional<std::string> conflict_id;

  using wire_schema = wire::ConflictRecord;
  friend bool operator==(const ConflictRecord&, const ConflictRecord&) = default;
};

// What the organisation's plan allows, as this device knows it.
struct PlanRecord {
  std::string state;  // "active", "read_only", "inactive" or "storage_full"
  std::string headline;
  std::optional<std::string> message;
  std::uint64_t held = 0;
  std::optional<std::string> plan;
  std::optional<std::string> deletion_at;
  std::string billing_url;

  using wire_schema = wire::PlanRecord;
  friend bool operator==(const PlanRecord&, const PlanRecord&) = default;
};

// Everything the host application shows, read without network.
struct StatusRecord {
  std::uint64_t queued = 0;
  std::uint64_t failed = 0;
  std::vector<ConflictRecord> conflicts;
  std::uint64_t cache_bytes = 0;
  std::uint64_t cache_max_bytes = 0;
  bool paused = false;
  PlanRecord plan;

  using wire_schema = wire::StatusRecord;
  friend bool operator==(const StatusRecord&, const StatusRecord&) = default;
};

struct WorkspaceRecord {
  std::string id;
  std::string name;
  std::string root_id;

  using wire_schema = wire::WorkspaceRecord;
  friend bool operator==(const WorkspaceRecord&, const WorkspaceRecord&) = default;
};

// Who a device session belongs to.
struct AccountRecord {
  std::string user_id;
  std::string org_id;
  std::optional<std::string> device_id;

  using wire_schema = wire::AccountRecord;
  friend bool operator==(const AccountRecord&, const AccountRecord&) = default;
};

// The session's user and active organisation, for display.
struct AccountSummary {
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> organisation;

  using wire_schema = wire::AccountSummary;
  friend bool operator==(const AccountSummary&, const AccountSummary&) = default;
};

// A notice of the sync loop for the listener.
struct SyncNotice {
  struct Changed {
    std::string workspace_id;
    friend bool operator==(const Changed&, const Changed&) = default;
  };
  struct Finished {
    std::string workspace_id;
    bool branched = false;
    bool failed = false;
    std::optional<std::string> name;
    friend bool operator==(const Finished&, const Finished&) = default;
  };
  struct Online {
    friend bool operator==(const Online&, const Online&) = default;
  };
  struct Offline {
    std::string reason;
    friend bool operator==(const Offline&, const Offline&) = default;
  };
  struct SignInRequired {
    std::string reason;
    friend bool operator==(const SignInRequired&, const SignInRequired&) = default;
  };
  struct PlanChanged {
    PlanRecord plan;
    friend bool operator==(const PlanChanged&, const PlanChanged&) = default;
  };

  std::variant<Changed, Finished, Online, Offline, SignInRequired, PlanChanged> value;

  using wire_schema = wire::SyncNotice;
  friend bool operator==(const SyncNotice&, const SyncNotice&) = default;
};

// The error of every exported call that can fail. Its text form is the message alone.
struct FfiError {
  enum class Kind : std::uint8_t {
    NotSignedIn,
    NotFound,
    Offline,
    NameTaken,
    Forbidden,
    NoActivePlan,
    StorageFull,
    Invalid,
    Other,
  };
  Kind kind = Kind::Other;
  std::string message;

  // The kind chosen by the core error's kind (for an API refusal, a transient HTTP status
  // first, then the service's status); the message is the core error's text.
  static FfiError from(const core::CoreError& e);

  const std::string& to_string() const { return message; }

  using wire_schema = wire::FfiError;
  friend bool operator==(const FfiError&, const FfiError&) = default;
};

// FfiError::Other carrying `text`: a runtime task that did not complete, or a plain text.
FfiError other(std::string_view text);

// An identifier received from the extension; text that is no UUID gives FfiError::Invalid
// "not an id: {}" with the text as received.
std::expected<types::Uuid, FfiError> parse_id(std::string_view text);

}  // namespace vesk::ffi

template <>
struct fmt::formatter<vesk::ffi::FfiError> : fmt::formatter<std::string_view> {
  auto format(const vesk::ffi::FfiError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
