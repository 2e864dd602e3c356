/*
 * Moves text and bytes between C++ values and the plain buffers that cross the C interface, and
 * words the failures of reading them. Outgoing data gets its memory from allocate_buffer, and
 * release gives it back; a capacity of 0 is what tells release there is nothing to free. Incoming
 * text is checked for its buffer's shape, copied out, released and only then checked as UTF-8.
 */
#include "vesk/ffi/codec.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include "vesk/types/utf8.hpp"

namespace vesk::ffi {
namespace {

// What an empty buffer made by the core points at: never read, never freed.
std::uint8_t empty_target;

// 2147483647, the largest count a signed 32-bit integer holds.
constexpr std::size_t kMaxCount = std::numeric_limits<std::int32_t>::max();

// Why `s`, which is not well-formed UTF-8, is refused: the position of its first ill-formed
// byte. Kept out of the readers' line, which it would only crowd.
[[gnu::noinline]] std::string ill_formed(std::string_view s) {
  return fmt::format("text is not well-formed UTF-8 (at byte {})", types::utf8::valid_prefix(s));
}

}  // namespace

// Looks at the three fields only and never reads the data. Null with 0 and 0 passes; a length of 5
// with a capacity of 3 does not.
std::optional<std::string> broken_buffer_rule(const FfiBuffer& buf) {
  if (buf.data == nullptr && (buf.capacity != 0 || buf.len != 0)) {
    return fmt::format("buffer has a null data pointer but capacity {} and length {}", buf.capacity,
                       buf.len);
  }
  if (buf.len > buf.capacity) {
    return fmt::format("buffer length {} is larger than its capacity {}", buf.len, buf.capacity);
  }
  return std::nullopt;
}

// Memory comes from malloc because release hands it to free.
FfiBuffer allocate_buffer(std::size_t size) {
  if (size == 0) return FfiBuffer{0, 0, &empty_target};
  auto* data = static_cast<std::uint8_t*>(std::malloc(size));
  if (data == nullptr) throw std::bad_alloc();
  return FfiBuffer{size, size, data};
}

FfiBuffer buffer_from(std::span<const std::uint8_t> bytes) {
  FfiBuffer buf = allocate_buffer(bytes.size());
  if (!bytes.empty()) std::memcpy(buf.data, bytes.data(), bytes.size());
  return buf;
}

void release(FfiBuffer buf) noexcept {
  // A capacity of 0 holds no allocation (null data or the empty target).
  if (buf.capacity != 0) std::free(buf.data);
}

bool ByteReader::fail_need(std::size_t n) {
  return fail(fmt::format("not enough bytes remaining in buffer ({} < {})", remaining(), n));
}

bool ByteReader::fail_negative(std::int32_t n) {
  return fail(fmt::format("unexpected negative count {}", n));
}

namespace codec {

bool fail_enum(ByteReader& r, std::string_view name, std::int32_t index) {
  return r.fail(fmt::format("Invalid {} enum value: {}", name, index));
}

// Cases are numbered from 1 on the wire and from 0 in `out`. With a count of 3, index 3 gives 2,
// while 0 and 4 fail. Testing for less than 1 first keeps a negative index out of the unsigned
// cast.
bool read_case(ByteReader& r, std::string_view name, std::size_t count, std::size_t& out) {
  std::int32_t index;
  if (!r.read_i32(index)) return false;
  if (index < 1 || static_cast<std::size_t>(index) > count) return fail_enum(r, name, index);
  out = static_cast<std::size_t>(index) - 1;
  return true;
}

bool read_value(ByteReader& r, std::string& out) {
  std::size_t n;
  if (!r.read_count(n)) return false;
  const auto s = r.take(n);
  if (!types::utf8::valid(s)) return r.refuse(ill_formed(s));
  out.assign(s);
  return true;
}

bool fail_bool(ByteReader& r) { return r.fail("unexpected byte for Boolean"); }
bool fail_tag(ByteReader& r) { return r.fail("unexpected tag byte for Option"); }

void too_long(std::string_view what, std::size_t n) {
  throw std::length_error(
      fmt::format("{} of {} is too long to write: at most {}", what, n, kMaxCount));
}

}  // namespace codec

std::string junk_left(std::size_t count) {
  return fmt::format("junk data left in buffer after lifting (count: {})", count);
}

// Writes the bare bytes without a count in front; the buffer's own length says where the text
// ends.
FfiBuffer lower_text(std::string_view text) {
  if (text.size() > kMaxCount) {
    throw std::length_error(
        fmt::format("text of {} is too long to write: at most {}", text.size(), kMaxCount));
  }
  return buffer_from({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Takes over the buffer. One with a broken shape is not released, since its pointer and capacity
// do not fit together. Otherwise it is released before the UTF-8 check, so refused text does not
// leak.
std::expected<std::string, LiftFailure> lift_text_checked(FfiBuffer buf) {
  if (auto broken = broken_buffer_rule(buf)) return std::unexpected(LiftFailure{*broken});
  auto bytes = bytes_of(buf);
  std::string text(bytes.begin(), bytes.end());
  release(buf);
  if (!types::utf8::valid(text)) return std::unexpected(LiftFailure{ill_formed(text), true});
  return text;
}

std::expected<std::string, std::string> lift_text(FfiBuffer buf) {
  auto text = lift_text_checked(buf);
  if (!text) return std::unexpected(std::move(text.error().message));
  return std::move(*text);
}

}  // namespace vesk::ffi
