/*
 * Links each plain value type to a wire description, so that conversion and hashing are driven by
 * that description instead of being written out per type. A struct names its description by a
 * nested alias, an enumeration by a function's return type. Hashing starts in hashValue with one
 * seed, which the hashInto overloads pass along as they call each other for nested records, lists
 * and optionals; the std::hash specialisations at the end only forward there. The free lift and
 * lower functions likewise forward to the converter aliases, which must be declared before the
 * macro that uses them.
 */
#pragma once

// The core's exported records and enumerations as the extension holds them: one value type
// each, properties in lowerCamelCase in the core's declaration order (which is the wire
// order, checked against the shared wire tables), value equality and a hash over every
// field; and one converter per type with its `_lift` and `_lower` functions.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk/ffi/wire.hpp"
#include "vesk/provider/ffi_bridge.hpp"

namespace vesk::provider {

struct ClientConfig {
  std::string stateDir;
  std::string webUrl;
  std::string apiUrl;
  std::string userAgent;
  std::uint64_t cacheMaxBytes;
  std::string logFile;  // empty: no log file

  using wire_schema = wire::ClientConfig;
  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

// The order counts: hashInto mixes in the position, 0 for noActivePlan and 1 for storageFull.
enum class PlanHold : std::uint8_t { noActivePlan, storageFull };
// An enumeration cannot hold a nested alias as the structs do, so the return type of this function
// names its wire type.
constexpr wire::PlanHold wire_schema(PlanHold) { return {}; }

// The flags have no initialisers: `Item i;` leaves isDir, isRoot, deleted and syncing
// indeterminate, while `Item i{};` makes them false.
struct Item {
  std::string id;
  std::optional<std::string> parentId;
  std::string workspaceId;
  std::string name;
  bool isDir;
  bool isRoot;
  // Absent and 0 are different values, both for equality and for the hash.
  std::optional<std::int64_t> size;
  std::string contentVersion;
  std::string metadataVersion;
  bool deleted;
  bool syncing;
  std::optional<PlanHold> held;

  using wire_schema = wire::Item;
  friend bool operator==(const Item&, const Item&) = default;
};

// The anchor has the same signed 64-bit type that VeskClient::anchor returns and
// VeskClient::changes takes as `since`.
struct Changes {
  std::vector<Item> items;
  std::vector<std::string> removed;
  std::int64_t anchor;

  using wire_schema = wire::Changes;
  friend bool operator==(const Changes&, const Changes&) = default;
};

struct ConflictRecord {
  std::string journalId;
  std::string workspaceId;
  std::string entryId;
  std::optional<std::string> name;
  std::optional<std::int64_t> baseVersion;
  std::optional<std::string> conflictId;

  using wire_schema = wire::ConflictRecord;
  friend bool operator==(const ConflictRecord&, const ConflictRecord&) = default;
};

struct PlanRecord {
  std::string state;
  std::string headline;
  std::optional<std::string> message;
  // A number here, unlike Item::held, which is an optional reason.
  std::uint64_t held;
  std::optional<std::string> plan;
  std::optional<std::string> deletionAt;
  std::string billingUrl;

  using wire_schema = wire::PlanRecord;
  friend bool operator==(const PlanRecord&, const PlanRecord&) = default;
};

struct StatusRecord {
  std::uint64_t queued;
  std::uint64_t failed;
  std::vector<ConflictRecord> conflicts;
  std::uint64_t cacheBytes;
  std::uint64_t cacheMaxBytes;
  bool paused;
  // Held by value, so equality and hash of a status also cover every field of its plan.
  PlanRecord plan;

  using wire_schema = wire::StatusRecord;
  friend bool operator==(const StatusRecord&, const StatusRecord&) = default;
};

struct WorkspaceRecord {
  std::string id;
  std::string name;
  std::string rootId;

  using wire_schema = wire::WorkspaceRecord;
  friend bool operator==(const WorkspaceRecord&, const WorkspaceRecord&) = default;
};

struct AccountRecord {
  std::string userId;
  std::string orgId;
  std::optional<std::string> deviceId;

  using wire_schema = wire::AccountRecord;
  friend bool operator==(const AccountRecord&, const AccountRecord&) = default;
};

struct AccountSummary {
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> organisation;

  using wire_schema = wire::AccountSummary;
  friend bool operator==(const AccountSummary&, const AccountSummary&) = default;
};

// A notice of the core's sync loop; its cases are named as the extension names them.
struct SyncNotice {
  struct changed {
    std::string workspaceId;
    friend bool operator==(const changed&, const changed&) = default;
  };
  struct finished {
    std::string workspaceId;
    bool branched;
    bool failed;
    std::optional<std::string> name;
    friend bool operator==(const finished&, const finished&) = default;
  };
  struct online {
    friend bool operator==(const online&, const online&) = default;
  };
  struct offline {
    std::string reason;
    friend bool operator==(const offline&, const offline&) = default;
  };
  struct signInRequired {
    std::string reason;
    friend bool operator==(const signInRequired&, const signInRequired&) = default;
  };
  struct planChanged {
    PlanRecord plan;
    friend bool operator==(const planChanged&, const planChanged&) = default;
  };

  // The alternatives must stand in the order of the cases in wire::SyncNotice, because hashInto
  // uses one index for both: index 3 picks offline here and the fourth case there. A new notice
  // has to take the same position on both sides.
  std::variant<changed, finished, online, offline, signInRequired, planChanged> value;

  using wire_schema = wire::SyncNotice;
  friend bool operator==(const SyncNotice&, const SyncNotice&) = default;
};

// The core's error, thrown unchanged by the proxies; its cases are spelled as the core's.
struct FfiError {
  // The numeric value is used as the index of the case in wire::FfiError when errorDescription
  // looks up the name, so NotFound has to stay 1 for as long as it is the second case there.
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
  Kind kind;
  std::string message;

  // The full debug rendering, not the message alone:
  // `VeskProvider.FfiError.NotFound(message: "no such item")`.
  std::string errorDescription() const;

  using wire_schema = wire::FfiError;
  // The message takes part, so two NotFound errors with different messages are not equal. Compare
  // `kind` to test for the case alone.
  friend bool operator==(const FfiError&, const FfiError&) = default;
};

// ---------------------------------------------------------------------------------------
// Hashing: every field in declaration order; an optional adds a presence marker before its
// value, an enumeration its case position before its fields.

inline void hashCombine(std::size_t& seed, std::size_t value) {
  // The shifted copies of the old seed make the result depend on the order of the calls. The added
  // constant makes a zero count as well: with seed 0 and value 0 the seed becomes the constant
  // instead of staying 0.
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

inline void hashInto(std::size_t& seed, const std::string& v) {
  hashCombine(seed, std::hash<std::string>{}(v));
}
inline void hashInto(std::size_t& seed, bool v) { hashCombine(seed, v ? 1 : 0); }
inline void hashInto(std::size_t& seed, std::int64_t v) {
  hashCombine(seed, std::hash<std::int64_t>{}(v));
}
inline void hashInto(std::size_t& seed, std::uint64_t v) {
  hashCombine(seed, std::hash<std::uint64_t>{}(v));
}
inline void hashInto(std::size_t& seed, PlanHold v) {
  hashCombine(seed, static_cast<std::size_t>(v));
}
// Declared ahead of the bodies, since an optional, a list and a record may hold one another.
// Argument-dependent lookup would not find a later overload for a list of strings, because all the
// types in it belong to std.
template <class T>
void hashInto(std::size_t& seed, const std::optional<T>& v);
template <class T>
void hashInto(std::size_t& seed, const std::vector<T>& v);
// The constraint admits only types whose wire schema has a `fields` member; a notice and an error
// have their own overloads below.
template <class R>
requires requires { wire::schema_t<R>::fields; }
void hashInto(std::size_t& seed, const R& v);
void hashInto(std::size_t& seed, const SyncNotice& v);
void hashInto(std::size_t& seed, const FfiError& v);

template <class T>
void hashInto(std::size_t& seed, const std::optional<T>& v) {
  // The marker keeps an absent value apart from a zero one: an absent size mixes in 0 and stops, a
  // size of 0 mixes in 1 and then the hash of 0.
  hashCombine(seed, v ? 1 : 0);
  if (v) hashInto(seed, *v);
}
template <class T>
void hashInto(std::size_t& seed, const std::vector<T>& v) {
  // The length goes in first, so an empty list still leaves a trace and the border between two
  // neighbouring lists counts.
  hashCombine(seed, v.size());
  for (const auto& e : v) hashInto(seed, e);
}
template <class R>
requires requires { wire::schema_t<R>::fields; }
void hashInto(std::size_t& seed, const R& v) {
  // Each member goes to the overload for its own type with the same seed; the plan inside a
  // StatusRecord is thus walked field by field, with no mark where it begins.
  wire::each_record_field(v, [&](const auto&, const auto& m) {
    hashInto(seed, m);
    return true;
  });
}

// Equal values give equal hashes as long as the schema lists no field that operator== ignores.
// std::hash promises the same result only within one run of the program, so a hash must not be
// stored or sent.
template <class T>
std::size_t hashValue(const T& v) {
  std::size_t seed = 0;
  hashInto(seed, v);
  return seed;
}

// ---------------------------------------------------------------------------------------
// Converters

using FfiConverterTypeClientConfig = FfiConverterRecord<ClientConfig>;
using FfiConverterTypeItem = FfiConverterRecord<Item>;
using FfiConverterTypeChanges = FfiConverterRecord<Changes>;
using FfiConverterTypeConflictRecord = FfiConverterRecord<ConflictRecord>;
using FfiConverterTypePlanRecord = FfiConverterRecord<PlanRecord>;
using FfiConverterTypeStatusRecord = FfiConverterRecord<StatusRecord>;
using FfiConverterTypeWorkspaceRecord = FfiConverterRecord<WorkspaceRecord>;
using FfiConverterTypeAccountRecord = FfiConverterRecord<AccountRecord>;
using FfiConverterTypeAccountSummary = FfiConverterRecord<AccountSummary>;
using FfiConverterTypePlanHold = FfiConverterEnum<PlanHold>;
using FfiConverterTypeSyncNotice = FfiConverterCases<SyncNotice>;
using FfiConverterTypeFfiError = FfiConverterKinds<FfiError>;

using FfiConverterSequenceTypeItem = FfiConverterSequence<FfiConverterTypeItem>;
using FfiConverterSequenceString = FfiConverterSequence<FfiConverterString>;
using FfiConverterSequenceTypeConflictRecord = FfiConverterSequence<FfiConverterTypeConflictRecord>;
using FfiConverterSequenceTypeWorkspaceRecord =
    FfiConverterSequence<FfiConverterTypeWorkspaceRecord>;
using FfiConverterSequenceUInt64 = FfiConverterSequence<FfiConverterUInt64>;
using FfiConverterOptionString = FfiConverterOption<FfiConverterString>;
using FfiConverterOptionInt64 = FfiConverterOption<FfiConverterInt64>;
using FfiConverterOptionTypePlanHold = FfiConverterOption<FfiConverterTypePlanHold>;

// Pastes the type name into both function names: Item gives FfiConverterTypeItem_lift and
// FfiConverterTypeItem_lower. Lifting can fail and returns an FfiResult, lowering returns the bare
// buffer.
#define VESK_PROVIDER_LIFT_LOWER(Name)                                     \
  inline FfiResult<Name> FfiConverterType##Name##_lift(FfiBuffer buffer) { \
    return FfiConverterType##Name::lift(buffer);                           \
  }                                                                        \
  inline FfiBuffer FfiConverterType##Name##_lower(const Name& value) {     \
    return FfiConverterType##Name::lower(value);                           \
  }
VESK_PROVIDER_LIFT_LOWER(ClientConfig)
VESK_PROVIDER_LIFT_LOWER(Item)
VESK_PROVIDER_LIFT_LOWER(Changes)
VESK_PROVIDER_LIFT_LOWER(ConflictRecord)
VESK_PROVIDER_LIFT_LOWER(PlanRecord)
VESK_PROVIDER_LIFT_LOWER(StatusRecord)
VESK_PROVIDER_LIFT_LOWER(WorkspaceRecord)
VESK_PROVIDER_LIFT_LOWER(AccountRecord)
VESK_PROVIDER_LIFT_LOWER(AccountSummary)
VESK_PROVIDER_LIFT_LOWER(PlanHold)
VESK_PROVIDER_LIFT_LOWER(SyncNotice)
VESK_PROVIDER_LIFT_LOWER(FfiError)
#undef VESK_PROVIDER_LIFT_LOWER

}  // namespace vesk::provider

// Used after the namespace is closed, because a specialisation of std::hash cannot be declared
// inside vesk::provider. The operator is noexcept, so an exception from a hashInto overload would
// end the process.
#define VESK_PROVIDER_HASH(Name)                                           \
  template <>                                                              \
  struct std::hash<vesk::provider::Name> {                                 \
    std::size_t operator()(const vesk::provider::Name& v) const noexcept { \
      return vesk::provider::hashValue(v);                                 \
    }                                                                      \
  };
// PlanHold needs no entry, since the standard library already hashes enumerations.
VESK_PROVIDER_HASH(ClientConfig)
VESK_PROVIDER_HASH(Item)
VESK_PROVIDER_HASH(Changes)
VESK_PROVIDER_HASH(ConflictRecord)
VESK_PROVIDER_HASH(PlanRecord)
VESK_PROVIDER_HASH(StatusRecord)
VESK_PROVIDER_HASH(WorkspaceRecord)
VESK_PROVIDER_HASH(AccountRecord)
VESK_PROVIDER_HASH(AccountSummary)
VESK_PROVIDER_HASH(SyncNotice)
VESK_PROVIDER_HASH(FfiError)
#undef VESK_PROVIDER_HASH
