#pragma once

// JSON reading and writing of the API records.
//
// A record is a plain struct that describes its wire form once, in a static `json()`
// function returning a table of its fields in wire order:
//
//   struct WorkspaceResponse {
//     Status status;
//     Workspace workspace;
//     static constexpr auto json() {
//       using R = WorkspaceResponse;
//       return json::record<R>("WorkspaceResponse", json::field("status", &R::status),
//                              json::field("workspace", &R::workspace));
//     }
//   };
//
// That one table drives the object form and the array form of the reader, the order in
// which a missing field is reported, the writer and the documented schema. A field's kind
// follows from its member type (text, Uuid, Timestamp, the integer kinds, bool, enumerations,
// nested records, lists, pairs of texts, untyped values); std::optional makes it optional.
//
// Errors are values: the reader returns std::expected<T, ReadError>.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/types/time.hpp"
#include "vesk/types/uuid.hpp"

namespace vesk::types {

// A reading error: the message, the line (from 1) and the column (bytes of that line up to
// and including the byte at which the error was noticed). Line 0 means no position.
struct ReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}", or the message alone without a position.
  std::string to_string() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

namespace json {

// ---------------------------------------------------------------------------------------
// Untyped values

struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;  // ordered by key

struct Value {
  using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                               std::string, Array, Object>;
  Storage v;

  Value() noexcept : v(nullptr) {}
  template <class T>
    requires std::constructible_from<Storage, T&&>
  Value(T&& x) : v(std::forward<T>(x)) {}  // NOLINT(google-explicit-constructor)

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  const std::string* as_string() const { return get_if<std::string>(); }
  const Object* as_object() const { return get_if<Object>(); }
  const Array* as_array() const { return get_if<Array>(); }
  // The member `key` of an object, or null when this is no object or has no such member.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;
};

// How a value shows in an "invalid type" / "invalid value" message: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& v);

// ---------------------------------------------------------------------------------------
// Enumerations: an enum whose enumerators are 0..N-1 in declaration order, paired with
// its wire words through an ADL-found `json_words(E)` returning them in the same order.

template <class E>
concept WordEnum = std::is_enum_v<E> && requires(E e) {
  { json_words(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <WordEnum E>
constexpr std::span<const std::string_view> words_of() {
  return json_words(E{});
}
template <WordEnum E>
constexpr std::string_view to_word(E e) {
  return words_of<E>()[static_cast<std::size_t>(e)];
}
template <WordEnum E>
constexpr std::optional<E> from_word(std::string_view word) {
  auto words = words_of<E>();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}
// "unknown variant `{}`, expected {}" with the words in order.
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words);

// ---------------------------------------------------------------------------------------
// The reader: one pass over one contiguous buffer. Every function returns false once an
// error is recorded; the first error stands.

class Reader {
 public:
  explicit Reader(std::string_view body) : p_(body.data()), begin_(body.data()),
                                           end_(body.data() + body.size()) {}

  const ReadError& error() const { return error_; }
  bool failed() const { return failed_; }

  // Skips whitespace and returns the next byte, or -1 at the end of input.
  int peek() {
    // No byte above the space is whitespace.
    if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') [[likely]] {
      return static_cast<unsigned char>(*p_);
    }
    return peek_after_space();
  }
  // After the top-level value: only whitespace may follow.
  bool finish();

  bool read_text(std::string& out);
  bool read_bool(bool& out);
  bool read_i64(std::int64_t& out);
  bool read_i32(std::int32_t& out);
  bool read_u32(std::uint32_t& out);
  bool read_u64(std::uint64_t& out);
  bool read_uuid(Uuid& out);
  bool read_time(Timestamp& out);
  bool read_value(Value& out);
  // Reads an enumeration word (a string, or an object with one member whose value is
  // null) and gives its index in `words`.
  bool read_enum(std::span<const std::string_view> words, std::size_t& index);
  // Consumes a literal null if one comes next; is_null tells whether it did.
  bool read_null(bool& is_null);
  // Reads and drops one well-formed value.
  bool skip_value();

  // Records: begin with `{` (object form) or `[` (array form).
  enum class Form { Object, Array };
  bool begin_record(std::string_view name, Form& form);
  // Where a loop over members or elements stands: before the first one or after one.
  struct Seq {
    bool first = true;
  };
  // Object form: the next key, or has == false at the closing brace (not consumed). The
  // key stays valid until the next read.
  bool next_key(Seq& seq, std::string_view& key, bool& has) {
    // The common case inline: the first key right after the brace, or a comma and the next
    // key right after a value.
    if (!failed_ && end_ - p_ >= 2 &&
        (seq.first ? p_[0] == '"' : p_[0] == ',' && p_[1] == '"')) [[likely]] {
      p_ += seq.first ? 1 : 2;
      seq.first = false;
      has = true;
      return string_body(key);
    }
    return next_key_spaced(seq, key, has);
  }
  // Object form, the common case: consumes the next key when it is `key` written as is right
  // after the brace or a comma (`key` holds no byte that a string would escape); otherwise
  // consumes nothing and gives false, and next_key reads whatever comes.
  bool next_key_is(Seq& seq, std::string_view key) {
    const std::size_t at = seq.first ? 1 : 2;
    if (failed_ || static_cast<std::size_t>(end_ - p_) < at + key.size() + 1) return false;
    if (seq.first ? p_[0] != '"' : p_[0] != ',' || p_[1] != '"') return false;
    if (p_[at + key.size()] != '"' || !same_bytes(p_ + at, key.data(), key.size())) return false;
    p_ += at + key.size() + 1;
    seq.first = false;
    return true;
  }
  bool colon() {
    if (!failed_ && p_ < end_ && *p_ == ':') [[likely]] {
      ++p_;
      return true;
    }
    return colon_spaced();
  }
  bool end_object();
  // Lists and the array form: whether another element follows (the bracket is not consumed).
  // With show_text == false a text found instead of the list is named without its content
  // (it may hold a secret, such as a header's value).
  bool begin_list(std::string_view expected, bool show_text = true);
  bool next_element(Seq& seq, bool& has);
  bool end_array();

  // Errors raised by the record layer, positioned as the reader would place them.
  bool fail_missing_field(std::string_view key);     // after the closing brace
  bool fail_duplicate_field(std::string_view key);   // right after the key
  bool fail_invalid_length(std::size_t got, std::string_view expected);  // after `]`

 private:
  // Whether the n bytes at a and b are the same: for keys, short and of many lengths, where
  // a call to memcmp would cost more than the comparison.
  static bool same_bytes(const char* a, const char* b, std::size_t n) {
    auto load = [](const char* p, auto word) {
      std::memcpy(&word, p, sizeof word);
      return word;
    };
    if (n >= 8) {
      for (; n > 16; a += 8, b += 8, n -= 8) {
        if (load(a, std::uint64_t{}) != load(b, std::uint64_t{})) return false;
      }
      // The first and the last eight, which may overlap.
      return load(a, std::uint64_t{}) == load(b, std::uint64_t{}) &&
             load(a + n - 8, std::uint64_t{}) == load(b + n - 8, std::uint64_t{});
    }
    if (n >= 4) {
      return load(a, std::uint32_t{}) == load(b, std::uint32_t{}) &&
             load(a + n - 4, std::uint32_t{}) == load(b + n - 4, std::uint32_t{});
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  bool fail(std::string message, const char* at);
  bool fail_here(std::string message) { return fail(std::move(message), p_); }
  bool fail_peek(std::string message) { return fail(std::move(message), p_ < end_ ? p_ + 1 : p_); }
  bool fail_invalid_type(std::string_view expected, bool show_text = true);
  // The general forms of peek, next_key and colon, for what their inline parts leave.
  int peek_after_space();
  bool next_key_spaced(Seq& seq, std::string_view& key, bool& has);
  bool colon_spaced();
  bool enter();
  void leave() { ++depth_left_; }
  bool ident(std::string_view rest);
  // Parses a string body after the opening quote. out receives the decoded bytes; when the
  // string has no escapes, view points into the body and out is left untouched.
  bool string_body(std::string_view& view);
  bool skip_string();
  bool member_start(Seq& seq, bool& has);
  bool element_start(Seq& seq, bool& has);
  bool escape(std::string& out);
  struct Number {
    enum Kind { U64, I64, F64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  // Parses a number; with exact == false only its syntax is checked.
  bool number(Number& n, bool exact = true);
  bool read_integer(Number& n, std::string_view kind_name);
  template <class T>
  bool read_int(T& out, std::string_view kind_name);
  bool read_string_view(std::string_view& view, std::string_view expected);

  const char* p_;
  const char* begin_;
  const char* end_;
  int depth_left_ = 128;
  bool failed_ = false;
  ReadError error_;
  std::string scratch_;
};

// ---------------------------------------------------------------------------------------
// The writer: compact JSON appended to one buffer.

void write_string(std::string& out, std::string_view s);
void write_value(std::string& out, const Value& v);
std::string write_value(const Value& v);

// ---------------------------------------------------------------------------------------
// Record descriptions

enum class Presence : std::uint8_t {
  Required,    // the key must be there with a value of the kind
  Optional,    // missing or null reads as absent
  KeyPresent,  // optional value, but the key itself must be there
  Default,     // missing takes the field's default
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

struct NoDefault {};

template <class R, class T, class D = NoDefault>
struct Field {
  using Type = T;
  std::string_view key;
  T R::*member;
  Presence presence;
  bool omit_when_absent = false;  // writer leaves the key out when the value is absent
  D fallback{};                   // what a Presence::Default field takes when missing
  std::string_view description{};

  static constexpr bool has_default = !std::is_same_v<D, NoDefault>;

  constexpr Field with_doc(std::string_view text) const {
    Field f = *this;
    f.description = text;
    return f;
  }
};

// A required field, or an optional one when the member is a std::optional.
template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  return {key, member, is_optional<T>::value ? Presence::Optional : Presence::Required};
}
// An optional field whose key must be present (its value may be null).
template <class R, class T>
  requires is_optional<T>::value
constexpr Field<R, T> field_key_present(std::string_view key, T R::*member) {
  return {key, member, Presence::KeyPresent};
}
// An optional field that the writer leaves out entirely when absent.
template <class R, class T>
  requires is_optional<T>::value
constexpr Field<R, T> field_omit_absent(std::string_view key, T R::*member) {
  return {key, member, Presence::Optional, true};
}
// A field that takes `fallback` when its key is missing (null is still refused).
template <class R, class T, class D>
constexpr Field<R, T, D> field_default(std::string_view key, T R::*member, D fallback) {
  return {key, member, Presence::Default, false, fallback};
}

template <class R, class... F>
struct RecordDesc {
  std::string_view name;
  std::tuple<F...> fields;
  std::string_view description{};
  static constexpr std::size_t size = sizeof...(F);

  constexpr RecordDesc with_doc(std::string_view text) const {
    RecordDesc d = *this;
    d.description = text;
    return d;
  }
};

template <class R, class... F>
constexpr RecordDesc<R, F...> record(std::string_view name, F... fields) {
  return {name, std::tuple<F...>(fields...)};
}

template <class T>
concept Record = requires { T::json(); };

// ---------------------------------------------------------------------------------------
// Reading and writing by kind

namespace detail {

inline bool read_field(Reader& r, std::string& v) { return r.read_text(v); }
inline bool read_field(Reader& r, bool& v) { return r.read_bool(v); }
inline bool read_field(Reader& r, std::int64_t& v) { return r.read_i64(v); }
inline bool read_field(Reader& r, std::int32_t& v) { return r.read_i32(v); }
inline bool read_field(Reader& r, std::uint32_t& v) { return r.read_u32(v); }
inline bool read_field(Reader& r, std::uint64_t& v) { return r.read_u64(v); }
inline bool read_field(Reader& r, Uuid& v) { return r.read_uuid(v); }
inline bool read_field(Reader& r, Timestamp& v) { return r.read_time(v); }
inline bool read_field(Reader& r, Value& v) { return r.read_value(v); }
bool read_field(Reader& r, std::pair<std::string, std::string>& v);

template <WordEnum E>
bool read_field(Reader& r, E& v) {
  std::size_t i;
  if (!r.read_enum(words_of<E>(), i)) return false;
  v = static_cast<E>(i);
  return true;
}

template <Record R>
bool read_field(Reader& r, R& v);

template <class T>
bool read_field(Reader& r, std::vector<T>& v) {
  if (!r.begin_list("a sequence")) return false;
  v.clear();
  Reader::Seq seq;
  for (;;) {
    bool has;
    if (!r.next_element(seq, has)) return false;
    if (!has) break;
    if (!read_field(r, v.emplace_back())) return false;
  }
  return r.end_array();
}

template <class T>
bool read_field(Reader& r, std::optional<T>& v) {
  bool is_null;
  if (!r.read_null(is_null)) return false;
  if (is_null) {
    v.reset();
    return true;
  }
  return read_field(r, v.emplace());
}

// A record's keys in wire order. The reader matches them against the raw bytes of the
// input, so they must be plain: no quote, backslash, control byte or byte beyond ASCII.
template <class R, class... F, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(F)> keys_of(const RecordDesc<R, F...>& desc,
                                                             std::index_sequence<I...>) {
  return {std::get<I>(desc.fields).key...};
}
constexpr bool plain_key(std::string_view key) {
  for (char c : key) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80 || c == '"' ||
        c == '\\') {
      return false;
    }
  }
  return true;
}

// Reads the value of field `found` (after its key and colon).
template <class R, class... F, std::size_t... I>
bool read_member(Reader& r, R& out, const RecordDesc<R, F...>& desc, std::size_t found,
                 std::index_sequence<I...>) {
  bool ok = true;
  (void)((I == found ? (ok = read_field(r, out.*(std::get<I>(desc.fields).member)), true)
                     : false) ||
         ...);
  return ok;
}

// After the object: defaults, absences and the first missing field in wire order.
template <class R, class... F, std::size_t... I>
bool finish_object(Reader& r, R& out, const RecordDesc<R, F...>& desc,
                   const std::array<bool, sizeof...(F)>& seen, std::index_sequence<I...>) {
  std::string_view missing;
  auto settle = [&](const auto& f, bool was_seen) {
    if (was_seen) return;
    switch (f.presence) {
      case Presence::Optional:
        break;  // the member is already empty
      case Presence::Default:
        if constexpr (std::decay_t<decltype(f)>::has_default) {
          out.*(f.member) = typename std::decay_t<decltype(f)>::Type(f.fallback);
        }
        break;
      case Presence::Required:
      case Presence::KeyPresent:
        if (missing.empty()) missing = f.key;
        break;
    }
  };
  (settle(std::get<I>(desc.fields), seen[I]), ...);
  if (!r.end_object()) return false;
  if (!missing.empty()) return r.fail_missing_field(missing);
  return true;
}

template <class R, class... F, std::size_t... I>
bool read_array_form(Reader& r, R& out, const RecordDesc<R, F...>& desc,
                     std::index_sequence<I...>) {
  std::size_t count = 0;
  bool ok = true, more = true;
  Reader::Seq seq;
  auto element = [&](const auto& f) {
    using FieldT = std::decay_t<decltype(f)>;
    if (!ok) return;
    if (more && !(ok = r.next_element(seq, more))) return;
    if (more) {
      ok = read_field(r, out.*(f.member));
      ++count;
      return;
    }
    if constexpr (FieldT::has_default) {
      out.*(f.member) = typename FieldT::Type(f.fallback);
    } else {
      ok = false;
      if (r.end_array()) {
        r.fail_invalid_length(count, "struct " + std::string(desc.name) + " with " +
                                         std::to_string(sizeof...(F)) + " elements");
      }
    }
  };
  (element(std::get<I>(desc.fields)), ...);
  return ok && r.end_array();
}

template <Record R>
bool read_field(Reader& r, R& v) {
  static constexpr auto desc = R::json();
  constexpr std::size_t n = std::tuple_size_v<decltype(desc.fields)>;
  Reader::Form form;
  if (!r.begin_record(desc.name, form)) return false;
  if (form == Reader::Form::Array) {
    return read_array_form(r, v, desc, std::make_index_sequence<n>{});
  }
  static constexpr auto keys = keys_of(desc, std::make_index_sequence<n>{});
  static_assert(std::ranges::all_of(keys, plain_key), "a key the reader cannot match as is");
  std::array<bool, n> seen{};
  Reader::Seq seq;
  // Members mostly come in wire order: the field after the last one read is tried first,
  // against the input as it stands, before a key is read and looked up.
  std::size_t next = 0;
  for (;;) {
    std::size_t found = next;
    if (next == n || !r.next_key_is(seq, keys[next])) {
      std::string_view key;
      bool has;
      if (!r.next_key(seq, key, has)) return false;
      if (!has) break;
      found = static_cast<std::size_t>(std::ranges::find(keys, key) - keys.begin());
      if (found == n) {  // not ours: dropped
        if (!r.colon() || !r.skip_value()) return false;
        continue;
      }
    }
    if (seen[found]) return r.fail_duplicate_field(keys[found]);
    seen[found] = true;
    if (!r.colon() || !read_member(r, v, desc, found, std::make_index_sequence<n>{})) {
      return false;
    }
    next = found + 1;
  }
  return finish_object(r, v, desc, seen, std::make_index_sequence<n>{});
}

// Writing

void write_i64(std::string& out, std::int64_t v);
void write_u64(std::string& out, std::uint64_t v);
void write_uuid(std::string& out, const Uuid& v);

inline void write_field(std::string& out, const std::string& v) { write_string(out, v); }
inline void write_field(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void write_field(std::string& out, std::int64_t v) { write_i64(out, v); }
inline void write_field(std::string& out, std::int32_t v) { write_i64(out, v); }
inline void write_field(std::string& out, std::uint32_t v) { write_u64(out, v); }
inline void write_field(std::string& out, std::uint64_t v) { write_u64(out, v); }
inline void write_field(std::string& out, const Uuid& v) { write_uuid(out, v); }
inline void write_field(std::string& out, const Timestamp& v) { write_string(out, v.to_string()); }
inline void write_field(std::string& out, const Value& v) { write_value(out, v); }
void write_field(std::string& out, const std::pair<std::string, std::string>& v);

template <WordEnum E>
void write_field(std::string& out, E v) {
  write_string(out, to_word(v));
}
template <Record R>
void write_field(std::string& out, const R& v);

template <class T>
void write_field(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    write_field(out, v[i]);
  }
  out += ']';
}
template <class T>
void write_field(std::string& out, const std::optional<T>& v) {
  if (v) {
    write_field(out, *v);
  } else {
    out += "null";
  }
}

template <Record R>
void write_field(std::string& out, const R& v) {
  static constexpr auto desc = R::json();
  out += '{';
  bool first = true;
  auto member = [&](const auto& f) {
    const auto& value = v.*(f.member);
    if constexpr (is_optional<std::remove_cvref_t<decltype(value)>>::value) {
      if (f.omit_when_absent && !value) return;
    }
    if (!first) out += ',';
    first = false;
    out += '"';
    out += f.key;  // keys are plain snake_case
    out += "\":";
    write_field(out, value);
  };
  std::apply([&](const auto&... f) { (member(f), ...); }, desc.fields);
  out += '}';
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Entry points

// Reads a whole body as a T: one value, then only whitespace.
template <class T>
std::expected<T, ReadError> read(std::string_view body) {
  Reader r(body);
  T out{};
  if (!detail::read_field(r, out) || !r.finish()) return std::unexpected(r.error());
  return out;
}

// Reads one nested value of any kind at the reader's position (for hand-written forms such
// as tagged records that build on the field tables).
template <class T>
bool read_nested(Reader& r, T& out) {
  return detail::read_field(r, out);
}
// Appends one value of any kind to out.
template <class T>
void write_nested(std::string& out, const T& v) {
  detail::write_field(out, v);
}

// Reads a whole body as an untyped value.
std::expected<Value, ReadError> read_value(std::string_view body);

// Writes a record (or any writable kind) as compact JSON.
template <class T>
std::string write(const T& v) {
  std::string out;
  out.reserve(128);
  detail::write_field(out, v);
  return out;
}

}  // namespace json
}  // namespace vesk::types
