#pragma once

// Documented schemas of the records, in the vocabulary of OpenAPI 3.1 (JSON Schema 2020-12),
// built from the same `json()` description that drives the reader and the writer:
//
//   - a record's schema is an object schema: `properties` from its field table (the property
//     schema follows from the member type), `required` the keys of the fields that the reader
//     requires (neither optional, nor key-present-but-nullable, nor defaulted), in wire order,
//     and the documentation texts given with `.with_doc`;
//   - an enumeration's schema is a string schema listing its words in declaration order.
//
// Beside `json_words(E)`, an enumeration that a record refers to provides, found by
// argument-dependent lookup, `json_name(E)` (its schema name) and optionally `json_doc(E)`
// (its description):
//
//   constexpr std::string_view json_name(Status) { return "Status"; }
//   constexpr std::string_view json_doc(Status) { return "The coarse outcome of a request."; }
//
// Schemas are plain JSON values; objects are ordered by key, so `properties` comes out in
// ascending key order.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vesk/types/json.hpp"
#include "vesk/types/secret.hpp"
#include "vesk/types/time.hpp"
#include "vesk/types/uuid.hpp"

namespace vesk::types::schema {

using Schema = json::Value;
// (schema name, schema) pairs, in the order in which they were appended.
using Collection = std::vector<std::pair<std::string, Schema>>;

template <class E>
concept NamedEnum = json::WordEnum<E> && requires(E e) {
  { json_name(e) } -> std::convertible_to<std::string_view>;
};
// A record or an enumeration: what has a schema of its own and is referred to by name.
template <class T>
concept Named = json::Record<T> || NamedEnum<T>;

template <Named T>
constexpr std::string_view name() {
  if constexpr (json::Record<T>) {
    return T::json().name;
  } else {
    return json_name(T{});
  }
}

// {"$ref": "#/components/schemas/{name}"}
Schema reference(std::string_view name);
// The schema of an enumeration from its words and documentation text.
Schema enumeration(std::span<const std::string_view> words, std::string_view doc);
// Makes a property schema nullable: a type becomes [type, "null"]; a reference becomes a
// choice (`oneOf`) between null and the reference.
void make_nullable(Schema& s);
// Sets the `description` of a property schema unless the text is empty; in a choice between
// null and a reference it goes on the reference.
void describe(Schema& s, std::string_view doc);
// An OpenAPI 3.1 document whose components/schemas hold the collection (the first schema of
// a name stands), with no paths.
json::Value openapi_document(std::string_view title, std::string_view version,
                             const Collection& schemas);

template <Named T>
Schema of();
template <Named T>
void append_collection(Collection& out);

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
struct Strip {
  using type = T;
};
template <class T>
struct Strip<std::optional<T>> : Strip<T> {};
template <class T>
struct Strip<std::vector<T>> : Strip<T> {};

// The property schema of a member type, without its description.
template <class T>
Schema property() {
  auto scalar = [](const char* type, const char* format = nullptr, bool non_negative = false) {
    json::Object s{{"type", std::string(type)}};
    if (format) s.emplace("format", std::string(format));
    if (non_negative) s.emplace("minimum", std::uint64_t{0});
    return Schema(std::move(s));
  };
  if constexpr (json::is_optional<T>::value) {
    Schema s = property<typename T::value_type>();
    make_nullable(s);
    return s;
  } else if constexpr (is_vector<T>::value) {
    return json::Object{{"type", std::string("array")},
                        {"items", property<typename T::value_type>()}};
  } else if constexpr (Named<T>) {
    return reference(name<T>());
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Secret>) {
    return scalar("string");
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return scalar("string", "uuid");
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return scalar("string", "date-time");
  } else if constexpr (std::is_same_v<T, bool>) {
    return scalar("boolean");
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return scalar("integer", "int64");
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return scalar("integer", "int32");
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return scalar("integer", "int32", true);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return scalar("integer", "int64", true);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return json::Object{};  // any JSON value
  } else if constexpr (std::is_same_v<T, std::pair<std::string, std::string>>) {
    return json::Object{{"type", std::string("array")},
                        {"prefixItems", json::Array{scalar("string"), scalar("string")}}};
  } else {
    static_assert(is_vector<T>::value, "no schema for this field type");
  }
}

// One record or enumeration that a record refers to, with how to build what it brings.
struct Referent {
  std::string_view name;
  Schema (*schema)();
  void (*collect)(Collection&);
};

template <class T>
void add_referent(std::vector<Referent>& out) {
  using R = typename Strip<T>::type;
  if constexpr (Named<R>) {
    for (const auto& r : out) {
      if (r.name == name<R>()) return;
    }
    out.push_back({name<R>(), &of<R>, &append_collection<R>});
  }
}

}  // namespace detail

template <Named T>
Schema of() {
  if constexpr (json::Record<T>) {
    constexpr auto desc = T::json();
    json::Object properties;
    json::Array required;
    std::apply(
        [&](const auto&... f) {
          auto add = [&](const auto& field) {
            using Member = typename std::decay_t<decltype(field)>::Type;
            Schema p = detail::property<Member>();
            describe(p, field.description);
            properties.insert_or_assign(std::string(field.key), std::move(p));
            if (field.presence == json::Presence::Required) {
              required.emplace_back(std::string(field.key));
            }
          };
          (add(f), ...);
        },
        desc.fields);
    json::Object s{{"type", std::string("object")},
                   {"properties", std::move(properties)},
                   {"required", std::move(required)}};
    Schema out(std::move(s));
    describe(out, desc.description);
    return out;
  } else {
    std::string_view doc;
    if constexpr (requires(T e) { json_doc(e); }) doc = json_doc(T{});
    return enumeration(json::words_of<T>(), doc);
  }
}

template <Named T>
void append_collection(Collection& out) {
  if constexpr (json::Record<T>) {
    std::vector<detail::Referent> refs;
    std::apply(
        [&](const auto&... f) {
          (detail::add_referent<typename std::decay_t<decltype(f)>::Type>(refs), ...);
        },
        T::json().fields);
    for (const auto& r : refs) out.emplace_back(std::string(r.name), r.schema());
    for (const auto& r : refs) r.collect(out);
  }
}

// Each of the given records and enumerations with its collection, in order.
template <Named... T>
Collection gather() {
  Collection out;
  ((out.emplace_back(std::string(name<T>()), of<T>()), append_collection<T>(out)), ...);
  return out;
}

}  // namespace vesk::types::schema
