#pragma once

// The extension's side of the byte encoding: the reader and writer over a buffer's bytes,
// the bridge's own error, and the converters that turn values into their transfer forms and
// back. Every record and enumeration converter is driven by the wire tables the core uses
// too (vesk/ffi/wire.hpp), so both sides agree on every byte.
//
// A converter is a stateless set of four operations: `lift` (transfer form to value; may
// fail), `lower` (value to transfer form), `read` (value from a reader; may fail) and
// `write` (value appended to a writer). Scalars pass as themselves (FfiConverterPrimitive);
// texts on their own as their raw UTF-8 bytes (FfiConverterString); every other value as a
// buffer holding its nested form (FfiConverterBuffer). The converters of values that nest
// also read in place, `readInto(reader, out)`: a record's members and a sequence's elements
// are read where they are kept, not built aside and moved in.
//
// The reader is lenient where the core is strict: a boolean byte other than 0 reads as true
// and ill-formed UTF-8 is repaired (each maximal ill-formed part becomes U+FFFD). It never
// reads past the end, and a negative count or one larger than the bytes left fails with
// bufferOverflow before anything is reserved.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vesk/ffi/wire.hpp"
#include "vesk_ffi.h"

namespace vesk::provider {

// The bridge's own errors: values it cannot read from the core, call statuses it does not
// expect, stale handles and failures inside the core (corePanic, whose message travels
// beside it in CallError).
enum class FfiInternalError : std::uint8_t {
  bufferOverflow,
  incompleteData,
  unexpectedOptionalTag,
  unexpectedEnumCase,
  unexpectedCallStatusCode,
  unexpectedCallError,
  unexpectedStaleHandle,
  corePanic,
};
// "Reading the requested value would read past the end of the buffer", ...
std::string_view errorDescription(FfiInternalError e);
// The case's name ("unexpectedStaleHandle"), the error's plain text form.
std::string_view caseName(FfiInternalError e);

template <class T>
using FfiResult = std::expected<T, FfiInternalError>;

// Stops the process with `message` (a failure the bridge cannot report to a caller).
[[noreturn]] void fatalError(std::string_view message);

// ---------------------------------------------------------------------------------------
// Reader and writer

// A view of a buffer's bytes (not a copy) and the offset of the next read.
struct Reader {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;

  std::size_t remaining() const { return bytes.size() - offset; }
};

// A fixed-width big-endian integer (i8, u8, i32, u64 or i64, the last taken bit for bit)
// in host order; the offset stays where it was when the bytes are not there.
template <class T>
requires(std::is_integral_v<T> && (sizeof(T) == 1 || sizeof(T) == 4 ||
                                   sizeof(T) == 8)) FfiResult<T> readInt(Reader& reader) {
  if (reader.remaining() < sizeof(T)) return std::unexpected(FfiInternalError::bufferOverflow);
  const auto v =
      wire::load_big_endian<std::make_unsigned_t<T>>(reader.bytes.data() + reader.offset);
  reader.offset += sizeof(T);
  return static_cast<T>(v);
}

// `count` bytes copied out; a negative count or one past the end is bufferOverflow.
FfiResult<std::vector<std::uint8_t>> readBytes(Reader& reader, std::int32_t count);

// A growable byte array; each write appends.
using Writer = std::vector<std::uint8_t>;

template <class T>
requires std::is_integral_v<T>
void writeInt(Writer& writer, T value) {
  auto v = static_cast<std::make_unsigned_t<T>>(value);
  for (std::size_t i = sizeof(T); i-- > 0;) {
    writer.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}
void writeBytes(Writer& writer, std::span<const std::uint8_t> bytes);

// An i32 count; a count past 2,147,483,647 stops the process (no value comes near it).
void writeCount(Writer& writer, std::size_t count);

// Text from UTF-8 bytes, each maximal ill-formed part replaced by U+FFFD.
std::string decodeUtf8(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------------------
// Buffers, through the core

// A new buffer of the core's holding a copy of `bytes`; a failure stops the process.
FfiBuffer ffiBufferFrom(std::span<const std::uint8_t> bytes);
// Hands a buffer back to the core; a failure stops the process.
void ffiBufferDeallocate(FfiBuffer buffer);

inline std::span<const std::uint8_t> bufferBytes(const FfiBuffer& buffer) {
  if (buffer.data == nullptr) return {};
  return {buffer.data, static_cast<std::size_t>(buffer.len)};
}

// ---------------------------------------------------------------------------------------
// Converters

template <class C>
concept FfiConverter = requires(typename C::FfiType t, const typename C::NativeType& v, Reader& r,
                                Writer& w) {
  { C::lift(t) } -> std::same_as<FfiResult<typename C::NativeType>>;
  { C::lower(v) } -> std::same_as<typename C::FfiType>;
  { C::read(r) } -> std::same_as<FfiResult<typename C::NativeType>>;
  C::write(v, w);
};

// A value of converter C read in place into a fresh (value-initialised) value.
template <class C>
FfiResult<typename C::NativeType> readFresh(Reader& reader) {
  FfiResult<typename C::NativeType> out(std::in_place);
  if (auto read = C::readInto(reader, *out); !read) return std::unexpected(read.error());
  return out;
}

// A scalar passed as itself; nested, in its fixed-width form `Wire`.
template <class T, class Ffi, class Wire>
struct FfiConverterPrimitive {
  using NativeType = T;
  using FfiType = Ffi;
  static FfiResult<T> lift(Ffi value) { return static_cast<T>(value); }
  static Ffi lower(T value) { return static_cast<Ffi>(value); }
  static FfiResult<T> read(Reader& reader) { return readFresh<FfiConverterPrimitive>(reader); }
  static FfiResult<void> readInto(Reader& reader, T& out) {
    auto v = readInt<Wire>(reader);
    if (!v) return std::unexpected(v.error());
    out = static_cast<T>(*v);
    return {};
  }
  static void write(T value, Writer& writer) { writeInt(writer, static_cast<Wire>(value)); }
};

// Any non-zero byte reads as true.
using FfiConverterBool = FfiConverterPrimitive<bool, std::int8_t, std::uint8_t>;
using FfiConverterInt64 = FfiConverterPrimitive<std::int64_t, std::int64_t, std::uint64_t>;
using FfiConverterUInt64 = FfiConverterPrimitive<std::uint64_t, std::uint64_t, std::uint64_t>;

// The lift and lower shared by every converter whose transfer form is a buffer; `Derived`
// supplies read and write.
template <class Derived, class T>
struct FfiConverterBuffer {
  using NativeType = T;
  using FfiType = FfiBuffer;

  static FfiResult<T> read(Reader& reader) { return readFresh<Derived>(reader); }

  // Reads the buffer in place, refuses bytes left over, and hands the buffer back to the
  // core whether or not the value could be read.
  static FfiResult<T> lift(FfiBuffer buffer) {
    Reader reader{bufferBytes(buffer)};
    auto value = Derived::read(reader);
    if (value && reader.remaining() != 0) value = std::unexpected(FfiInternalError::incompleteData);
    ffiBufferDeallocate(buffer);
    return value;
  }
  static FfiBuffer lower(const T& value) {
    Writer writer;
    Derived::write(value, writer);
    return ffiBufferFrom(writer);
  }
};

// Texts: on their own the raw UTF-8 bytes; nested, an i32 byte count then the bytes.
struct FfiConverterString {
  using NativeType = std::string;
  using FfiType = FfiBuffer;
  static FfiResult<std::string> lift(FfiBuffer buffer);
  static FfiBuffer lower(const std::string& value);
  static FfiResult<std::string> read(Reader& reader) {
    return readFresh<FfiConverterString>(reader);
  }
  static FfiResult<void> readInto(Reader& reader, std::string& out);
  static void write(const std::string& value, Writer& writer);
};

// A count read as i32: negative, or more than the bytes left (every element takes a byte at
// least), is bufferOverflow.
inline FfiResult<std::size_t> readCount(Reader& reader) {
  auto count = readInt<std::int32_t>(reader);
  if (!count) return std::unexpected(count.error());
  if (*count < 0 || static_cast<std::size_t>(*count) > reader.remaining()) {
    reader.offset -= 4;  // a read that fails leaves the offset where it was
    return std::unexpected(FfiInternalError::bufferOverflow);
  }
  return static_cast<std::size_t>(*count);
}

template <class C>
struct FfiConverterOption
    : FfiConverterBuffer<FfiConverterOption<C>, std::optional<typename C::NativeType>> {
  using T = std::optional<typename C::NativeType>;
  static FfiResult<void> readInto(Reader& reader, T& out) {
    auto tag = readInt<std::int8_t>(reader);
    if (!tag) return std::unexpected(tag.error());
    if (*tag == 0) {
      out.reset();
      return {};
    }
    if (*tag != 1) return std::unexpected(FfiInternalError::unexpectedOptionalTag);
    return C::readInto(reader, out.emplace());
  }
  static void write(const T& value, Writer& writer) {
    writeInt<std::int8_t>(writer, value ? 1 : 0);
    if (value) C::write(*value, writer);
  }
};

template <class C>
struct FfiConverterSequence
    : FfiConverterBuffer<FfiConverterSequence<C>, std::vector<typename C::NativeType>> {
  using T = std::vector<typename C::NativeType>;
  // Reserved from the count, which the bytes left bound; each element read where it stays.
  static FfiResult<void> readInto(Reader& reader, T& out) {
    auto count = readCount(reader);
    if (!count) return std::unexpected(count.error());
    out.clear();
    out.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
      if (auto read = C::readInto(reader, out.emplace_back()); !read) return read;
    }
    return {};
  }
  static void write(const T& value, Writer& writer) {
    writeCount(writer, value.size());
    for (const auto& e : value) C::write(e, writer);
  }
};

// Which converter carries a member of type T (the records' and enumerations' are below).
template <class T>
struct ConverterFor;
template <class T>
using ConverterFor_t = typename ConverterFor<T>::type;

// A record's or a case's member read in place by its converter; false with `error` set when
// it cannot be.
template <class M>
bool readMember(Reader& reader, M& member, FfiInternalError& error) {
  auto read = ConverterFor_t<M>::readInto(reader, member);
  if (!read) error = read.error();
  return read.has_value();
}

template <class R>
struct FfiConverterRecord : FfiConverterBuffer<FfiConverterRecord<R>, R> {
  // The fields in table order; the first that fails ends the read.
  static FfiResult<void> readInto(Reader& reader, R& out) {
    FfiInternalError error{};
    const bool ok = wire::each_record_field(
        out, [&](const auto&, auto& member) { return readMember(reader, member, error); });
    if (!ok) return std::unexpected(error);
    return {};
  }
  static void write(const R& value, Writer& writer) {
    wire::each_record_field(value, [&](const auto&, const auto& member) {
      ConverterFor_t<std::remove_cvref_t<decltype(member)>>::write(member, writer);
      return true;
    });
  }
};

// The i32 case index, checked against `count` cases, as a position from 0.
FfiResult<std::size_t> readCase(Reader& reader, std::size_t count);

// An enumeration without fields, its enumerators in table order.
template <class E>
struct FfiConverterEnum : FfiConverterBuffer<FfiConverterEnum<E>, E> {
  static FfiResult<void> readInto(Reader& reader, E& out) {
    auto i = readCase(reader, wire::case_count<wire::schema_t<E>>);
    if (!i) return std::unexpected(i.error());
    out = static_cast<E>(*i);
    return {};
  }
  static void write(E value, Writer& writer) {
    writeInt<std::int32_t>(writer, static_cast<std::int32_t>(value) + 1);
  }
};

// An enumeration with fields: a struct holding `std::variant<Case...> value`.
template <class E>
struct FfiConverterCases : FfiConverterBuffer<FfiConverterCases<E>, E> {
  using S = wire::schema_t<E>;
  static_assert(wire::variant_matches_cases<E>);

  static FfiResult<void> readInto(Reader& reader, E& out) {
    auto index = readCase(reader, wire::case_count<S>);
    if (!index) return std::unexpected(index.error());
    FfiInternalError error{};
    const bool ok = wire::with_index<wire::case_count<S>>(*index, [&](auto c) {
      auto& alt = out.value.template emplace<c()>();
      return wire::each_field(std::get<c()>(S::cases).fields, alt,
                              [&](const auto&, auto& m) { return readMember(reader, m, error); });
    });
    if (!ok) return std::unexpected(error);
    return {};
  }
  static void write(const E& value, Writer& writer) {
    writeInt<std::int32_t>(writer, static_cast<std::int32_t>(value.value.index()) + 1);
    wire::with_index<wire::case_count<S>>(value.value.index(), [&](auto c) {
      return wire::each_field(std::get<c()>(S::cases).fields, std::get<c()>(value.value),
                              [&](const auto&, const auto& m) {
                                ConverterFor_t<std::remove_cvref_t<decltype(m)>>::write(m, writer);
                                return true;
                              });
    });
  }
};

// An enumeration whose every case carries one message: a struct of `kind` and `message`.
template <class E>
struct FfiConverterKinds : FfiConverterBuffer<FfiConverterKinds<E>, E> {
  static FfiResult<void> readInto(Reader& reader, E& out) {
    auto index = readCase(reader, wire::case_count<wire::schema_t<E>>);
    if (!index) return std::unexpected(index.error());
    out.kind = static_cast<decltype(E::kind)>(*index);
    return FfiConverterString::readInto(reader, out.message);
  }
  static void write(const E& value, Writer& writer) {
    writeInt<std::int32_t>(writer, static_cast<std::int32_t>(value.kind) + 1);
    FfiConverterString::write(value.message, writer);
  }
};

template <>
struct ConverterFor<std::string> {
  using type = FfiConverterString;
};
template <>
struct ConverterFor<bool> {
  using type = FfiConverterBool;
};
template <>
struct ConverterFor<std::int64_t> {
  using type = FfiConverterInt64;
};
template <>
struct ConverterFor<std::uint64_t> {
  using type = FfiConverterUInt64;
};
template <class T>
struct ConverterFor<std::optional<T>> {
  using type = FfiConverterOption<ConverterFor_t<T>>;
};
template <class T>
struct ConverterFor<std::vector<T>> {
  using type = FfiConverterSequence<ConverterFor_t<T>>;
};
template <class T>
requires requires { wire::schema_t<T>::fields; }
struct ConverterFor<T> {
  using type = FfiConverterRecord<T>;
};
template <class T>
requires std::is_enum_v<T> && requires { wire::schema_t<T>::cases; }
struct ConverterFor<T> {
  using type = FfiConverterEnum<T>;
};
template <class T>
requires requires(T t) {
  wire::schema_t<T>::cases;
  t.value.index();
}
struct ConverterFor<T> {
  using type = FfiConverterCases<T>;
};
template <class T>
requires requires(T t) {
  wire::schema_t<T>::cases;
  t.kind;
  t.message;
}
struct ConverterFor<T> {
  using type = FfiConverterKinds<T>;
};

}  // namespace vesk::provider
