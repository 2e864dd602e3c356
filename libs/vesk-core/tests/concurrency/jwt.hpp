#pragma once

// Access tokens for tests: three base64url pieces, of which only the payload matters.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::core::testing {

inline std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int pending = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    pending += 8;
    for (; pending >= 6; pending -= 6) out += kAlphabet[(bits >> (pending - 6)) & 63];
  }
  if (pending > 0) out += kAlphabet[(bits << (6 - pending)) & 63];
  return out;
}

// A token whose payload is `payload`.
inline std::string jwt(std::string_view payload) {
  return fmt::format("{}.{}.c2ln", base64url(R"({"alg":"HS256"})"), base64url(payload));
}

}  // namespace vesk::core::testing
