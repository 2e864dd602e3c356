#pragma once

// Small helpers shared by the record tests.

#include <string>
#include <string_view>

#include "vesk/types/json.hpp"
#include "vesk/types/time.hpp"
#include "vesk/types/uuid.hpp"

namespace vesk::types::testing {

inline Uuid uuid(std::string_view text) { return Uuid::parse(text).value(); }
inline Timestamp at(std::string_view text) { return Timestamp::parse(text).value(); }

// The message of the reading error, or "<read>" when the body reads.
template <class T>
std::string read_error(std::string_view body) {
  auto r = json::read<T>(body);
  return r ? std::string("<read>") : r.error().message;
}

inline constexpr std::string_view kId1 = "11111111-1111-4111-8111-111111111111";
inline constexpr std::string_view kId2 = "22222222-2222-4222-8222-222222222222";
inline constexpr std::string_view kId3 = "33333333-3333-4333-8333-333333333333";
inline constexpr std::string_view kTime = "2024-05-01T12:00:00Z";

// Substitutes every "$1", "$2" and "$T" with kId1, kId2 and kTime, so that bodies stay short.
inline std::string body(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = i + 1 < text.size() && text[i] == '$' ? text[i + 1] : 0;
    std::string_view with = c == '1' ? kId1 : c == '2' ? kId2 : c == 'T' ? kTime : "";
    if (with.empty()) {
      out += text[i];
    } else {
      out += with;
      ++i;
    }
  }
  return out;
}

// One row of a table of outcomes: what a read or a write gave, and what it should give.
struct OutcomeCase {
  const char* what;
  std::string got;
  std::string expected;
};

}  // namespace vesk::types::testing
