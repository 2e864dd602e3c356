#pragma once

// Helpers for the tables of record cases.

#include <string>
#include <string_view>

#include "vesk/types/json.hpp"

namespace vesk::types::testing {

inline constexpr std::string_view kId1 = "67e55044-10b1-426f-9247-bb680e5fe0c8";
inline constexpr std::string_view kId2 = "0190c2a1-7e4f-7a3b-8c9d-0123456789ab";
inline constexpr std::string_view kTime = "2024-05-01T12:00:00Z";

inline Uuid id(std::string_view text) { return *Uuid::parse(text); }

// "ok" when the body reads as a T, else the reading error's message.
template <class T>
std::string read_outcome(std::string_view body) {
  auto r = json::read<T>(body);
  return r ? std::string("ok") : r.error().message;
}

// Substitutes every "$1", "$2" and "$T" with kId1, kId2 and kTime, so that bodies stay short.
inline std::string body(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$' && i + 1 < text.size()) {
      char c = text[i + 1];
      std::string_view with = c == '1' ? kId1 : c == '2' ? kId2 : c == 'T' ? kTime : "";
      if (!with.empty()) {
        out += with;
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

struct OutcomeCase {
  const char* what;
  std::string got;
  std::string expected;
};

}  // namespace vesk::types::testing
