#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vesk::types {

// A UUID as 16 bytes. Read from any of the four common text forms, always written
// as 36 lower-case hyphenated characters.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", 32 hex digits, the hyphenated form in
  // braces, or "urn:uuid:" (any case) followed by the hyphenated form. Hex digits in
  // either case. The error text says why the text is not a UUID.
  static std::expected<Uuid, std::string> parse(std::string_view text);
  // The hyphenated form alone, without a message: false for anything else (parse says why).
  static bool try_parse_hyphenated(std::string_view text, Uuid& out);

  std::string to_string() const;
  // Writes the 36 characters to out (which must hold 36 bytes).
  void write_to(char* out) const;
  bool is_nil() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace vesk::types

template <>
struct fmt::formatter<vesk::types::Uuid> : fmt::formatter<std::string_view> {
  auto format(const vesk::types::Uuid& id, fmt::format_context& ctx) const {
    char buf[36];
    id.write_to(buf);
    return fmt::formatter<std::string_view>::format(std::string_view(buf, 36), ctx);
  }
};

template <>
struct std::hash<vesk::types::Uuid> {
  std::size_t operator()(const vesk::types::Uuid& id) const noexcept {
    std::uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | id.bytes[i];
    for (int i = 8; i < 16; ++i) b = (b << 8) | id.bytes[i];
    return std::hash<std::uint64_t>{}(a ^ (b * 0x9e3779b97f4a7c15ULL));
  }
};
