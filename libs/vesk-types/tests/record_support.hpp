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

}  // namespace vesk::types::testing
