/*
 * Moves texts, counts and raw bytes between native values and the core's buffers. Reading advances
 * the offset of a Reader and reports malformed input as an FfiInternalError, while writing appends
 * to a Writer and stops the process when a length does not fit the wire's signed 32-bit count.
 * ffiBufferFrom and ffiBufferDeallocate obtain and give back the core's memory, both after the
 * first-use check, and text is copied out before its buffer is freed. The hashes of notices and
 * errors and the debug text of an error are built here too.
 */
#include "vesk/provider/ffi_bridge.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "vesk/provider/ffi_call.hpp"
#include "vesk/provider/ffi_records.hpp"
#include "vesk/types/utf8.hpp"

namespace vesk::provider {
namespace {

// 2147483647, the largest length that the signed 32-bit counts and ForeignBytes can carry.
constexpr std::size_t kMaxCount = std::numeric_limits<std::int32_t>::max();

// Starts as success with an empty buffer, so a call that leaves the status alone counts as
// successful.
FfiCallStatus freshStatus() { return FfiCallStatus{0, FfiBuffer{0, 0, nullptr}}; }

// `bytes` as text in `out`: well-formed text, nearly all of it, copied in as it stands.
void decodeUtf8Into(std::string& out, std::span<const std::uint8_t> bytes) {
  // Only a view, without a copy: it is valid no longer than `bytes`.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (types::utf8::valid(text)) {
    out = std::string(text);
  } else {
    // Ill-formed text is no error for the caller; it is converted with loss, which is why decoding
    // has no failure result.
    out = types::utf8::lossy(text);
  }
}

// The message a failed call status carries, as text.
std::string statusMessage(const FfiCallStatus& status) {
  // Leaves the buffer allocated; the callers stop the process right afterwards.
  return decodeUtf8(bufferBytes(status.error_buffer));
}

}  // namespace

std::string_view errorDescription(FfiInternalError e) {
  switch (e) {
    case FfiInternalError::bufferOverflow:
      return "Reading the requested value would read past the end of the buffer";
    case FfiInternalError::incompleteData:
      return "The buffer still has data after lifting its containing value";
    case FfiInternalError::unexpectedOptionalTag:
      return "Unexpected optional tag; should be 0 or 1";
    case FfiInternalError::unexpectedEnumCase:
      return "Raw enum value doesn't match any cases";
    case FfiInternalError::unexpectedCallStatusCode:
      return "The core returned an unexpected call status code";
    case FfiInternalError::unexpectedCallError:
      return "CALL_ERROR but no errorClass specified";
    case FfiInternalError::unexpectedStaleHandle:
      return "The object in the handle map has been dropped already";
    case FfiInternalError::corePanic:
      return "A failure inside the core";
  }
  // Reached only by a value outside the enumeration. Without a default label the compiler can warn
  // when a new case is missing above.
  return "";
}

std::string_view caseName(FfiInternalError e) {
  switch (e) {
    case FfiInternalError::bufferOverflow:
      return "bufferOverflow";
    case FfiInternalError::incompleteData:
      return "incompleteData";
    case FfiInternalError::unexpectedOptionalTag:
      return "unexpectedOptionalTag";
    case FfiInternalError::unexpectedEnumCase:
      return "unexpectedEnumCase";
    case FfiInternalError::unexpectedCallStatusCode:
      return "unexpectedCallStatusCode";
    case FfiInternalError::unexpectedCallError:
      return "unexpectedCallError";
    case FfiInternalError::unexpectedStaleHandle:
      return "unexpectedStaleHandle";
    case FfiInternalError::corePanic:
      return "corePanic";
  }
  return "";
}

void fatalError(std::string_view message) {
  // A string_view need not end in a zero byte, so the length is passed as the precision.
  std::fprintf(stderr, "fatal error: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

FfiResult<std::vector<std::uint8_t>> readBytes(Reader& reader, std::int32_t count) {
  // Checked before anything moves: a count of 5 with 4 bytes remaining gives bufferOverflow and
  // leaves the offset where it was. A count of 0 passes and gives an empty vector.
  if (count < 0 || static_cast<std::size_t>(count) > reader.remaining()) {
    return std::unexpected(FfiInternalError::bufferOverflow);
  }
  auto from = reader.bytes.begin() + static_cast<std::ptrdiff_t>(reader.offset);
  std::vector<std::uint8_t> out(from, from + count);
  reader.offset += static_cast<std::size_t>(count);
  return out;
}

void writeBytes(Writer& writer, std::span<const std::uint8_t> bytes) {
  writer.insert(writer.end(), bytes.begin(), bytes.end());
}

void writeCount(Writer& writer, std::size_t count) {
  // 2147483647 still passes; one more would turn negative in the cast below and the reader would
  // refuse it.
  if (count > kMaxCount) fatalError("a text or sequence is too long to hand to the core");
  writeInt(writer, static_cast<std::int32_t>(count));
}

FfiResult<std::size_t> readCase(Reader& reader, std::size_t count) {
  auto index = readInt<std::int32_t>(reader);
  if (!index) return std::unexpected(index.error());
  // Cases are numbered from 1 on the wire and from 0 here. With a count of 2, the values 1 and 2
  // give 0 and 1, while 0 and 3 are unexpectedEnumCase.
  if (*index < 1 || static_cast<std::size_t>(*index) > count) {
    return std::unexpected(FfiInternalError::unexpectedEnumCase);
  }
  return static_cast<std::size_t>(*index) - 1;
}

std::string decodeUtf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  decodeUtf8Into(out, bytes);
  return out;
}

FfiBuffer ffiBufferFrom(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxCount) fatalError("more bytes than one buffer can hand to the core");
  ensureVeskFfiInitialized();
  auto status = freshStatus();
  FfiBuffer buffer = ffi_vesk_ffi_buffer_from_bytes(
      ForeignBytes{static_cast<std::int32_t>(bytes.size()), bytes.data()}, &status);
  // A failure never reaches the caller, so a returned buffer can be used without a check.
  if (status.code != 0) fatalError("copying bytes into a buffer failed: " + statusMessage(status));
  return buffer;
}

// The buffer must not be read or freed again after this call.
void ffiBufferDeallocate(FfiBuffer buffer) {
  ensureVeskFfiInitialized();
  auto status = freshStatus();
  ffi_vesk_ffi_buffer_free(buffer, &status);
  if (status.code != 0) fatalError("freeing a buffer failed: " + statusMessage(status));
}

FfiResult<std::string> FfiConverterString::lift(FfiBuffer buffer) {
  // The text must be copied out first, since bufferBytes refers to the core's memory. A text on
  // its own fills the whole buffer and has no count before it, unlike one inside a record.
  std::string text = decodeUtf8(bufferBytes(buffer));
  ffiBufferDeallocate(buffer);
  return text;
}

FfiBuffer FfiConverterString::lower(const std::string& value) {
  return ffiBufferFrom({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
}

FfiResult<void> FfiConverterString::readInto(Reader& reader, std::string& out) {
  auto count = readCount(reader);
  if (!count) return std::unexpected(count.error());
  // Decodes in place without an intermediate vector. The subspan has no check of its own and
  // relies on readCount to refuse a count beyond the remaining bytes.
  decodeUtf8Into(out, reader.bytes.subspan(reader.offset, *count));
  reader.offset += *count;
  return {};
}

void FfiConverterString::write(const std::string& value, Writer& writer) {
  // The count is in bytes, not characters: "é" in UTF-8 counts as 2.
  writeCount(writer, value.size());
  writer.insert(writer.end(), value.begin(), value.end());
}

// ---------------------------------------------------------------------------------------
// Records

void hashInto(std::size_t& seed, const SyncNotice& v) {
  using S = wire::SyncNotice;
  // The case goes in before its fields, so offline and signInRequired with the same reason are
  // mixed from different positions, 3 and 4.
  hashCombine(seed, v.value.index());
  // std::get needs a constant index, so the run-time index is turned into the compile-time
  // constant `c` first.
  wire::with_index<wire::case_count<S>>(v.value.index(), [&](auto c) {
    return wire::each_field(std::get<c()>(S::cases).fields, std::get<c()>(v.value),
                            [&](const auto&, const auto& m) {
                              hashInto(seed, m);
                              return true;
                            });
  });
}

void hashInto(std::size_t& seed, const FfiError& v) {
  hashCombine(seed, static_cast<std::size_t>(v.kind));
  hashInto(seed, v.message);
}

namespace {

// A text as a debug rendering quotes it: quotes and backslashes escaped, control
// characters as escapes.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the `< 0x20` test
    // below, so the comparison is made unsigned.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          // Bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 characters whole.
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string FfiError::errorDescription() const {
  using S = wire::FfiError;
  std::string_view name;
  wire::with_index<wire::case_count<S>>(static_cast<std::size_t>(kind), [&](auto c) {
    name = std::get<c()>(S::cases).native;
    return true;
  });
  return "VeskProvider.FfiError." + std::string(name) + "(message: " + quoted(message) + ")";
}

}  // namespace vesk::provider
