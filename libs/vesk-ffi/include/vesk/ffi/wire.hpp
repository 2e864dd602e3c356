#pragma once

// The byte encoding's one description of every record and enumeration that crosses the
// exported interface: a table per type with its fields in declaration order, each with its
// wire kind, the core's name and the extension's property name.
//
// Both sides walk these tables: the core's codec (vesk/ffi/codec.hpp) and the extension's
// converters (VeskProvider/vesk_ffi). A value type on either side names its table,
//
//   struct WorkspaceRecord {        // the core          struct WorkspaceRecord {   // extension
//     std::string id;                                       std::string id;
//     std::string name;                                     std::string name;
//     std::string root_id;                                  std::string rootId;
//     using wire_schema = wire::WorkspaceRecord;            using wire_schema = ...;
//   };                                                    };
//
// and its members are visited by position, so a member missing, added, moved to another
// kind or out of order on either side fails to compile instead of drifting on the wire.
// Enumerations without fields name their table through an ADL function `wire_schema(E)`.
//
// Header-only, standard library only: the extension includes it without linking the core.

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::wire {

// ---------------------------------------------------------------------------------------
// Integers: every one of the encoding is big-endian.

// The unsigned integer in the sizeof(U) bytes at `p`.
template <std::unsigned_integral U>
inline U load_big_endian(const std::uint8_t* p) {
  U v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

// ---------------------------------------------------------------------------------------
// Kinds

struct Text {};
struct Bool {};
struct I64 {};
struct U64 {};
template <class K>
struct Opt {};
template <class K>
struct Seq {};
template <class Schema>
struct Rec {};  // a record nested by value
template <class Schema>
struct Enum {};  // an enumeration (i32 case index from 1, then the case's fields)

template <class K>
struct Field {
  using Kind = K;
  std::string_view name;      // the core's snake_case name
  std::string_view property;  // the extension's lowerCamelCase name
};
template <class K>
constexpr Field<K> field(std::string_view name, std::string_view property) {
  return {name, property};
}

// One case of an enumeration: the core's variant name, the extension's case name and the
// fields that follow the index.
template <class... F>
struct Case {
  std::string_view name;
  std::string_view native;
  std::tuple<F...> fields;
};
template <class... F>
constexpr Case<F...> enum_case(std::string_view name, std::string_view native, F... fields) {
  return {name, native, std::tuple<F...>(fields...)};
}

// ---------------------------------------------------------------------------------------
// The exported types

struct ClientConfig {
  static constexpr std::string_view name = "ClientConfig";
  static constexpr auto fields = std::tuple(
      field<Text>("state_dir", "stateDir"), field<Text>("web_url", "webUrl"),
      field<Text>("api_url", "apiUrl"), field<Text>("user_agent", "userAgent"),
      field<U64>("cache_max_bytes", "cacheMaxBytes"), field<Text>("log_file", "logFile"));
};

struct PlanHold {
  static constexpr std::string_view name = "PlanHold";
  static constexpr auto cases = std::tuple(enum_case("NoActivePlan", "noActivePlan"),
                                           enum_case("StorageFull", "storageFull"));
};

struct Item {
  static constexpr std::string_view name = "Item";
  static constexpr auto fields = std::tuple(
      field<Text>("id", "id"), field<Opt<Text>>("parent_id", "parentId"),
      field<Text>("workspace_id", "workspaceId"), field<Text>("name", "name"),
      field<Bool>("is_dir", "isDir"), field<Bool>("is_root", "isRoot"),
      field<Opt<I64>>("size", "size"), field<Text>("content_version", "contentVersion"),
      field<Text>("metadata_version", "metadataVersion"), field<Bool>("deleted", "deleted"),
      field<Bool>("syncing", "syncing"), field<Opt<Enum<PlanHold>>>("held", "held"));
};

struct Changes {
  static constexpr std::string_view name = "Changes";
  static constexpr auto fields =
      std::tuple(field<Seq<Rec<Item>>>("items", "items"), field<Seq<Text>>("removed", "removed"),
                 field<I64>("anchor", "anchor"));
};

struct ConflictRecord {
  static constexpr std::string_view name = "ConflictRecord";
  static constexpr auto fields =
      std::tuple(field<Text>("journal_id", "journalId"), field<Text>("workspace_id", "workspaceId"),
                 field<Text>("entry_id", "entryId"), field<Opt<Text>>("name", "name"),
                 field<Opt<I64>>("base_version", "baseVersion"),
                 field<Opt<Text>>("conflict_id", "conflictId"));
};

struct PlanRecord {
  static constexpr std::string_view name = "PlanRecord";
  static constexpr auto fields =
      std::tuple(field<Text>("state", "state"), field<Text>("headline", "headline"),
                 field<Opt<Text>>("message", "message"), field<U64>("held", "held"),
                 field<Opt<Text>>("plan", "plan"), field<Opt<Text>>("deletion_at", "deletionAt"),
                 field<Text>("billing_url", "billingUrl"));
};

struct StatusRecord {
  static constexpr std::string_view name = "StatusRecord";
  static constexpr auto fields = std::tuple(
      field<U64>("queued", "queued"), field<U64>("failed", "failed"),
      field<Seq<Rec<ConflictRecord>>>("conflicts", "conflicts"),
      field<U64>("cache_bytes", "cacheBytes"), field<U64>("cache_max_bytes", "cacheMaxBytes"),
      field<Bool>("paused", "paused"), field<Rec<PlanRecord>>("plan", "plan"));
};

struct WorkspaceRecord {
  static constexpr std::string_view name = "WorkspaceRecord";
  static constexpr auto fields = std::tuple(field<Text>("id", "id"), field<Text>("name", "name"),
                                            field<Text>("root_id", "rootId"));
};

struct AccountRecord {
  static constexpr std::string_view name = "AccountRecord";
  static constexpr auto fields =
      std::tuple(field<Text>("user_id", "userId"), field<Text>("org_id", "orgId"),
                 field<Opt<Text>>("device_id", "deviceId"));
};

struct AccountSummary {
  static constexpr std::string_view name = "AccountSummary";
  static constexpr auto fields =
      std::tuple(field<Text>("email", "email"), field<Opt<Text>>("name", "name"),
                 field<Opt<Text>>("organisation", "organisation"));
};

struct SyncNotice {
  static constexpr std::string_view name = "SyncNotice";
  static constexpr auto cases =
      std::tuple(enum_case("Changed", "changed", field<Text>("workspace_id", "workspaceId")),
                 enum_case("Finished", "finished", field<Text>("workspace_id", "workspaceId"),
                           field<Bool>("branched", "branched"), field<Bool>("failed", "failed"),
                           field<Opt<Text>>("name", "name")),
                 enum_case("Online", "online"),
                 enum_case("Offline", "offline", field<Text>("reason", "reason")),
                 enum_case("SignInRequired", "signInRequired", field<Text>("reason", "reason")),
                 enum_case("PlanChanged", "planChanged", field<Rec<PlanRecord>>("plan", "plan")));
};

// Every case carries the one field `message`; both sides hold it as a kind (the enumerators
// in this order) and the message.
struct FfiError {
  static constexpr std::string_view name = "FfiError";
  static constexpr auto message = field<Text>("message", "message");
  static constexpr auto cases = std::tuple(
      enum_case("NotSignedIn", "NotSignedIn", message), enum_case("NotFound", "NotFound", message),
      enum_case("Offline", "Offline", message), enum_case("NameTaken", "NameTaken", message),
      enum_case("Forbidden", "Forbidden", message),
      enum_case("NoActivePlan", "NoActivePlan", message),
      enum_case("StorageFull", "StorageFull", message), enum_case("Invalid", "Invalid", message),
      enum_case("Other", "Other", message));
};

// ---------------------------------------------------------------------------------------
// Binding value types to their tables

template <class T>
concept HasMemberSchema = requires {
  typename T::wire_schema;
};
template <class T>
concept HasAdlSchema = std::is_enum_v<T> && requires(T v) {
  wire_schema(v);
};

template <class T>
struct schema_of {};
template <HasMemberSchema T>
struct schema_of<T> {
  using type = typename T::wire_schema;
};
template <HasAdlSchema T>
struct schema_of<T> {
  using type = decltype(wire_schema(T{}));
};
template <class T>
using schema_t = typename schema_of<T>::type;

template <class S>
constexpr std::size_t case_count = std::tuple_size_v<std::remove_cvref_t<decltype(S::cases)>>;

// Whether a member of type T may stand for a field of kind K.
template <class K, class T>
struct matches : std::false_type {};
template <>
struct matches<Text, std::string> : std::true_type {};
template <>
struct matches<Bool, bool> : std::true_type {};
template <>
struct matches<I64, std::int64_t> : std::true_type {};
template <>
struct matches<U64, std::uint64_t> : std::true_type {};
template <class K, class T>
struct matches<Opt<K>, std::optional<T>> : matches<K, T> {};
template <class K, class T>
struct matches<Seq<K>, std::vector<T>> : matches<K, T> {};
template <class S, class T>
requires std::is_same_v<typename schema_of<T>::type, S>
struct matches<Rec<S>, T> : std::true_type {
};
template <class S, class T>
requires std::is_same_v<typename schema_of<T>::type, S>
struct matches<Enum<S>, T> : std::true_type {
};

// ---------------------------------------------------------------------------------------
// Visiting members by position

// Calls f with every non-static data member of the aggregate r, in declaration order; r
// must have exactly N of them.
template <std::size_t N, class R, class F>
constexpr decltype(auto) with_members(R& r, F&& f) {
  // clang-format off
  if constexpr (N == 0) { return f(); }
  else if constexpr (N == 1) { auto& [a] = r; return f(a); }
  else if constexpr (N == 2) { auto& [a, b] = r; return f(a, b); }
  else if constexpr (N == 3) { auto& [a, b, c] = r; return f(a, b, c); }
  else if constexpr (N == 4) { auto& [a, b, c, d] = r; return f(a, b, c, d); }
  else if constexpr (N == 5) { auto& [a, b, c, d, e] = r; return f(a, b, c, d, e); }
  else if constexpr (N == 6) { auto& [a, b, c, d, e, g] = r; return f(a, b, c, d, e, g); }
  else if constexpr (N == 7) { auto& [a, b, c, d, e, g, h] = r; return f(a, b, c, d, e, g, h); }
  else if constexpr (N == 8) {
    auto& [a, b, c, d, e, g, h, i] = r; return f(a, b, c, d, e, g, h, i);
  } else if constexpr (N == 9) {
    auto& [a, b, c, d, e, g, h, i, j] = r; return f(a, b, c, d, e, g, h, i, j);
  } else if constexpr (N == 10) {
    auto& [a, b, c, d, e, g, h, i, j, k] = r; return f(a, b, c, d, e, g, h, i, j, k);
  } else if constexpr (N == 11) {
    auto& [a, b, c, d, e, g, h, i, j, k, l] = r; return f(a, b, c, d, e, g, h, i, j, k, l);
  } else if constexpr (N == 12) {
    auto& [a, b, c, d, e, g, h, i, j, k, l, m] = r;
    return f(a, b, c, d, e, g, h, i, j, k, l, m);
  } else {
    static_assert(N <= 12, "records have at most twelve fields");
  }
  // clang-format on
}

// Calls step(field, member) for every field of the table `fields` and the matching member
// of r, in order, until a step returns false; returns whether every step succeeded.
template <class Fields, class R, class Step>
constexpr bool each_field(const Fields& fields, R& r, Step&& step) {
  constexpr std::size_t n = std::tuple_size_v<Fields>;
  return with_members<n>(r, [&](auto&... m) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      static_assert((matches<typename std::tuple_element_t<I, Fields>::Kind,
                             std::remove_cvref_t<decltype(m)>>::value &&
                     ...),
                    "a member's type does not match its field's kind in the wire table");
      return (step(std::get<I>(fields), m) && ...);
    }
    (std::make_index_sequence<n>{});
  });
}

// The fields of a record by its table.
template <class R, class Step>
constexpr bool each_record_field(R& r, Step&& step) {
  return each_field(schema_t<std::remove_const_t<R>>::fields, r, std::forward<Step>(step));
}

// Calls f(std::integral_constant<std::size_t, I>) for the I equal to `index` (below N).
template <std::size_t N, class F>
constexpr bool with_index(std::size_t index, F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == I ? (ok = f(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
    return ok;
  }
  (std::make_index_sequence<N>{});
}

// An enumeration with fields is a struct holding `std::variant<Case...> value`, one
// alternative per case of its table, in order; this checks the count.
template <class E>
constexpr bool variant_matches_cases =
    std::variant_size_v<decltype(E::value)> == case_count<schema_t<E>>;

}  // namespace vesk::wire
