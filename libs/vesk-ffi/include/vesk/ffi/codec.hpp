#pragma once

// The core's reading and writing of the byte encoding, and the core's side of buffers.
//
// Nested forms (inside a buffer): booleans one byte 0/1, i64 and u64 eight bytes, texts an
// i32 byte count then UTF-8, optionals a tag byte 0/1 then the value, sequences an i32
// element count then the elements, records their fields in declaration order (by the wire
// tables), enumerations an i32 case index from 1 then the case's fields; every integer is
// big-endian. A value on its own fills a whole buffer; a text on its own is its raw bytes.
//
// The core reads strictly: a boolean or tag byte other than 0 or 1, a negative count, a
// count larger than the bytes left, ill-formed UTF-8, a case index outside the enumeration
// and bytes left over all fail with the texts below, and no read passes the buffer's end.
// A text or sequence longer than 2,147,483,647 bytes or elements cannot be written: the
// writer throws std::length_error, which the exported functions' guard reports as a failure
// inside the core.
//
//   auto bytes = ffi::write(changes);                 // nested form of a whole value
//   auto back = ffi::read<ffi::Changes>(bytes);       // std::expected<Changes, std::string>
//   FfiBuffer buf = ffi::lower(changes);              // handed to the extension
//   auto config = ffi::lift<ffi::ClientConfig>(buf);  // reads, then frees buf

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vesk/ffi/records.hpp"
#include "vesk/ffi/wire.hpp"
#include "vesk_ffi.h"

namespace vesk::ffi {

// ---------------------------------------------------------------------------------------
// Buffers

// The bytes in use of a buffer whose rules hold.
inline std::span<const std::uint8_t> bytes_of(const FfiBuffer& buf) {
  if (buf.data == nullptr) return {};
  return {buf.data, static_cast<std::size_t>(buf.len)};
}
// Which rule a buffer handed back to the core breaks, if any: a null data with a non-zero
// capacity or length, or a length larger than the capacity.
std::optional<std::string> broken_buffer_rule(const FfiBuffer& buf);
// A new buffer holding a copy of `bytes` (capacity = len = size); an empty one has capacity
// 0 and a non-null data that points at no allocation. Throws std::bad_alloc.
FfiBuffer buffer_from(std::span<const std::uint8_t> bytes);
// Releases a buffer made by buffer_from, ffi_vesk_ffi_buffer_alloc or _reserve.
void release(FfiBuffer buf) noexcept;

// ---------------------------------------------------------------------------------------
// Reading

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }
  const std::string& error() const { return error_; }
  // The read failed on a value that is well encoded but not acceptable (a text that is not
  // UTF-8), not on a broken encoding.
  bool refused() const { return refused_; }
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool refuse(std::string message) {
    refused_ = true;
    return fail(std::move(message));
  }
  // "not enough bytes remaining in buffer ({} < {})": available, then needed.
  bool need(std::size_t n) { return remaining() >= n || fail_need(n); }

  bool read_u8(std::uint8_t& out) {
    if (!need(1)) return false;
    out = bytes_[pos_++];
    return true;
  }
  bool read_i32(std::int32_t& out) {
    if (!need(4)) return false;
    out = static_cast<std::int32_t>(wire::load_big_endian<std::uint32_t>(at()));
    pos_ += 4;
    return true;
  }
  bool read_u64(std::uint64_t& out) {
    if (!need(8)) return false;
    out = wire::load_big_endian<std::uint64_t>(at());
    pos_ += 8;
    return true;
  }
  // A count (byte or element): not negative and not more than the bytes left, since every
  // byte or element takes at least one byte.
  bool read_count(std::size_t& out) {
    std::int32_t n;
    if (!read_i32(n)) return false;
    if (n < 0) return fail_negative(n);
    if (!need(static_cast<std::size_t>(n))) return false;
    out = static_cast<std::size_t>(n);
    return true;
  }
  // The next n bytes (n <= remaining()), advancing past them.
  std::string_view take(std::size_t n) {
    std::string_view s(reinterpret_cast<const char*>(at()), n);
    pos_ += n;
    return s;
  }

 private:
  const std::uint8_t* at() const { return bytes_.data() + pos_; }
  // The failures, out of line: "not enough bytes remaining in buffer ({} < {})" and
  // "unexpected negative count {}".
  bool fail_need(std::size_t n);
  bool fail_negative(std::int32_t n);

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::string error_;
  bool refused_ = false;
};

namespace codec {

template <class T>
concept RecordValue = requires {
  wire::schema_t<T>::fields;
};
template <class T>
concept PlainEnum = std::is_enum_v<T> && requires {
  wire::schema_t<T>::cases;
};
template <class T>
concept CaseEnum = requires(T t) {
  wire::schema_t<T>::cases;
  t.value.index();
};
template <class T>
concept KindEnum = requires(T t) {
  wire::schema_t<T>::cases;
  t.kind;
  t.message;
};

// "Invalid {Name} enum value: {}".
bool fail_enum(ByteReader& r, std::string_view name, std::int32_t index);
// The case index read and checked against `count` cases, as a position from 0.
bool read_case(ByteReader& r, std::string_view name, std::size_t count, std::size_t& out);

// "unexpected byte for Boolean" and "unexpected tag byte for Option".
bool fail_bool(ByteReader& r);
bool fail_tag(ByteReader& r);

bool read_value(ByteReader& r, std::string& out);   // well-formed UTF-8 only
inline bool read_value(ByteReader& r, bool& out) {  // 0 or 1 only
  std::uint8_t b;
  if (!r.read_u8(b)) return false;
  if (b > 1) return fail_bool(r);
  out = b == 1;
  return true;
}
inline bool read_value(ByteReader& r, std::int64_t& out) {
  std::uint64_t v;
  if (!r.read_u64(v)) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}
inline bool read_value(ByteReader& r, std::uint64_t& out) { return r.read_u64(out); }

template <class T>
bool read_value(ByteReader& r, std::optional<T>& out);
template <class T>
bool read_value(ByteReader& r, std::vector<T>& out);
template <RecordValue T>
bool read_value(ByteReader& r, T& out);
template <PlainEnum T>
bool read_value(ByteReader& r, T& out);
template <CaseEnum T>
bool read_value(ByteReader& r, T& out);
template <KindEnum T>
bool read_value(ByteReader& r, T& out);

template <class T>
bool read_value(ByteReader& r, std::optional<T>& out) {
  std::uint8_t tag;
  if (!r.read_u8(tag)) return false;
  if (tag == 0) {
    out.reset();
    return true;
  }
  if (tag != 1) return fail_tag(r);
  return read_value(r, out.emplace());
}

template <class T>
bool read_value(ByteReader& r, std::vector<T>& out) {
  std::size_t n;
  if (!r.read_count(n)) return false;
  out.clear();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!read_value(r, out.emplace_back())) return false;
  }
  return true;
}

template <RecordValue T>
bool read_value(ByteReader& r, T& out) {
  return wire::each_record_field(out, [&](const auto&, auto& m) { return read_value(r, m); });
}

template <PlainEnum T>
bool read_value(ByteReader& r, T& out) {
  using S = wire::schema_t<T>;
  std::size_t i;
  if (!read_case(r, S::name, wire::case_count<S>, i)) return false;
  out = static_cast<T>(i);
  return true;
}

template <CaseEnum T>
bool read_value(ByteReader& r, T& out) {
  using S = wire::schema_t<T>;
  static_assert(wire::variant_matches_cases<T>);
  std::size_t i;
  if (!read_case(r, S::name, wire::case_count<S>, i)) return false;
  return wire::with_index<wire::case_count<S>>(i, [&](auto c) {
    auto& alt = out.value.template emplace<c()>();
    return wire::each_field(std::get<c()>(S::cases).fields, alt,
                            [&](const auto&, auto& m) { return read_value(r, m); });
  });
}

template <KindEnum T>
bool read_value(ByteReader& r, T& out) {
  using S = wire::schema_t<T>;
  std::size_t i;
  if (!read_case(r, S::name, wire::case_count<S>, i)) return false;
  out.kind = static_cast<decltype(out.kind)>(i);
  return read_value(r, out.message);
}

// ---------------------------------------------------------------------------------------
// Writing: one pass with a SizeSink counts the bytes, a second with a FillSink writes them
// into storage of exactly that size.

struct SizeSink {
  std::size_t size = 0;
  void put(const void*, std::size_t n) { size += n; }
  void byte(std::uint8_t) { ++size; }
};
struct FillSink {
  std::uint8_t* at;
  void put(const void* src, std::size_t n) {
    if (n != 0) std::memcpy(at, src, n);
    at += n;
  }
  void byte(std::uint8_t b) { *at++ = b; }
};

template <class Sink>
void put_u64(Sink& w, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<std::uint8_t>(v);
  w.put(b, 8);
}
template <class Sink>
void put_i32(Sink& w, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  std::uint8_t b[4] = {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
                       static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
  w.put(b, 4);
}
// "{what} of {n} is too long to write: at most 2147483647", thrown as std::length_error.
[[noreturn]] void too_long(std::string_view what, std::size_t n);
// An i32 count; throws std::length_error past 2,147,483,647.
template <class Sink>
void put_count(Sink& w, std::size_t n, std::string_view what) {
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) too_long(what, n);
  put_i32(w, static_cast<std::int32_t>(n));
}

template <class Sink>
void write_value(Sink& w, std::string_view v) {
  put_count(w, v.size(), "text");
  w.put(v.data(), v.size());
}
template <class Sink>
void write_value(Sink& w, const std::string& v) {
  write_value(w, std::string_view(v));
}
template <class Sink>
void write_value(Sink& w, bool v) {
  w.byte(v ? 1 : 0);
}
template <class Sink>
void write_value(Sink& w, std::int64_t v) {
  put_u64(w, static_cast<std::uint64_t>(v));
}
template <class Sink>
void write_value(Sink& w, std::uint64_t v) {
  put_u64(w, v);
}

template <class Sink, class T>
void write_value(Sink& w, const std::optional<T>& v);
template <class Sink, class T>
void write_value(Sink& w, const std::vector<T>& v);
template <class Sink, RecordValue T>
void write_value(Sink& w, const T& v);
template <class Sink, PlainEnum T>
void write_value(Sink& w, T v);
template <class Sink, CaseEnum T>
void write_value(Sink& w, const T& v);
template <class Sink, KindEnum T>
void write_value(Sink& w, const T& v);

template <class Sink, class T>
void write_value(Sink& w, const std::optional<T>& v) {
  w.byte(v ? 1 : 0);
  if (v) write_value(w, *v);
}

template <class Sink, class T>
void write_value(Sink& w, const std::vector<T>& v) {
  put_count(w, v.size(), "sequence");
  for (const auto& e : v) write_value(w, e);
}

template <class Sink, RecordValue T>
void write_value(Sink& w, const T& v) {
  wire::each_record_field(v, [&](const auto&, const auto& m) {
    write_value(w, m);
    return true;
  });
}

template <class Sink, PlainEnum T>
void write_value(Sink& w, T v) {
  put_i32(w, static_cast<std::int32_t>(v) + 1);
}

template <class Sink, CaseEnum T>
void write_value(Sink& w, const T& v) {
  using S = wire::schema_t<T>;
  static_assert(wire::variant_matches_cases<T>);
  put_i32(w, static_cast<std::int32_t>(v.value.index()) + 1);
  wire::with_index<wire::case_count<S>>(v.value.index(), [&](auto c) {
    return wire::each_field(std::get<c()>(S::cases).fields, std::get<c()>(v.value),
                            [&](const auto&, const auto& m) {
                              write_value(w, m);
                              return true;
                            });
  });
}

template <class Sink, KindEnum T>
void write_value(Sink& w, const T& v) {
  put_i32(w, static_cast<std::int32_t>(v.kind) + 1);
  write_value(w, v.message);
}

// The size of v's nested form.
template <class T>
std::size_t encoded_size(const T& v) {
  SizeSink s;
  write_value(s, v);
  return s.size;
}

}  // namespace codec

// ---------------------------------------------------------------------------------------
// Whole values

// "junk data left in buffer after lifting (count: {})".
std::string junk_left(std::size_t count);

// The nested form of v.
template <class T>
std::vector<std::uint8_t> write(const T& v) {
  std::vector<std::uint8_t> out(codec::encoded_size(v));
  codec::FillSink sink{out.data()};
  codec::write_value(sink, v);
  return out;
}

// Why a value from the extension could not be taken: its bytes break the encoding (the
// two sides disagree), or they are well encoded but the value is refused (`refused`: a text
// that is not well-formed UTF-8).
struct LiftFailure {
  std::string message;
  bool refused = false;
};

// Exactly one value of type T filling `bytes`, or why not.
template <class T>
std::expected<T, LiftFailure> read_checked(std::span<const std::uint8_t> bytes) {
  ByteReader r(bytes);
  T out{};
  if (!codec::read_value(r, out)) return std::unexpected(LiftFailure{r.error(), r.refused()});
  if (r.remaining() != 0) return std::unexpected(LiftFailure{junk_left(r.remaining())});
  return out;
}

// Exactly one value of type T filling `bytes`.
template <class T>
std::expected<T, std::string> read(std::span<const std::uint8_t> bytes) {
  auto out = read_checked<T>(bytes);
  if (!out) return std::unexpected(std::move(out.error().message));
  return std::move(*out);
}

// A new buffer of `size` bytes, not yet filled (capacity = len = size). Throws
// std::bad_alloc.
FfiBuffer allocate_buffer(std::size_t size);

// A new buffer holding v's nested form, for the extension.
template <class T>
FfiBuffer lower(const T& v) {
  FfiBuffer buf = allocate_buffer(codec::encoded_size(v));
  codec::FillSink sink{buf.data};
  codec::write_value(sink, v);
  return buf;
}

// Reads a buffer from the extension as one T and frees it, whether the read succeeds or
// fails; a buffer breaking the rules is refused (and left alone).
template <class T>
std::expected<T, LiftFailure> lift_checked(FfiBuffer buf) {
  if (auto broken = broken_buffer_rule(buf)) return std::unexpected(LiftFailure{*broken});
  auto out = read_checked<T>(bytes_of(buf));
  release(buf);
  return out;
}
template <class T>
std::expected<T, std::string> lift(FfiBuffer buf) {
  auto out = lift_checked<T>(buf);
  if (!out) return std::unexpected(std::move(out.error().message));
  return std::move(*out);
}

// A text on its own: the raw UTF-8 bytes, no count.
FfiBuffer lower_text(std::string_view text);
// Checked as UTF-8 like a nested text (ill-formed text is refused); frees the buffer.
std::expected<std::string, LiftFailure> lift_text_checked(FfiBuffer buf);
std::expected<std::string, std::string> lift_text(FfiBuffer buf);

}  // namespace vesk::ffi
