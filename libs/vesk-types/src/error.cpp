/*
 * Converts status and error codes to words, display names and JSON values, and back from a parsed
 * JSON value. Both enums share one template for reading, which words its errors like the streaming
 * reader. An HTTP status maps to one of a few statuses.
 */
#include "vesk/types/error.hpp"

#include <fmt/format.h>

namespace vesk::types {
namespace {

// "not_a_file" → "NotAFile".
std::string camel_case(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  bool upper = true;
  for (char c : word) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // Any character clears the flag, not just a letter: "a_1b" becomes "A1b".
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

ReadError conversion_error(std::string message) { return ReadError{std::move(message)}; }

template <json::WordEnum E>
std::expected<E, ReadError> word_from_value(const json::Value& value) {
  // Both accepted forms, "word" and {"word": null}, end in this lookup.
  auto word = [](std::string_view w) -> std::expected<E, ReadError> {
    if (auto e = json::from_word<E>(w)) return *e;
    return std::unexpected(conversion_error(json::unknown_variant(w, json::words_of<E>())));
  };
  if (const auto* s = value.as_string()) return word(*s);
  if (const auto* obj = value.as_object()) {
    // Tested before begin() is dereferenced, as an empty object has no first member.
    if (obj->size() != 1) {
      return std::unexpected(
          conversion_error("invalid value: map, expected map with a single key"));
    }
    const auto& [key, inner] = *obj->begin();
    // The word is looked up before the inner value is judged, so an unknown key with a value of 1
    // is reported as an unknown variant.
    auto e = word(key);
    // Worded as the body reader words the same object.
    if (e && !inner.is_null()) {
      return std::unexpected(conversion_error(
          fmt::format("invalid type: {}, expected unit variant", json::describe(inner))));
    }
    return e;
  }
  return std::unexpected(conversion_error(
      fmt::format("invalid type: {}, expected string or map", json::describe(value))));
}

}  // namespace

std::string display(Status status) { return camel_case(json::to_word(status)); }
std::string display(ErrorCode code) { return camel_case(json::to_word(code)); }
std::string display(std::optional<ErrorCode> code) {
  return code ? "Some(" + display(*code) + ")" : "None";
}

json::Value to_value(Status status) { return std::string(json::to_word(status)); }
json::Value to_value(ErrorCode code) { return std::string(json::to_word(code)); }

std::expected<Status, ReadError> status_from_value(const json::Value& value) {
  return word_from_value<Status>(value);
}
std::expected<ErrorCode, ReadError> error_code_from_value(const json::Value& value) {
  return word_from_value<ErrorCode>(value);
}

Status status_for_http(int http_status) {
  switch (http_status) {
    case 401:
      return Status::Unauthenticated;
    case 403:
      return Status::Forbidden;
    case 404:
      return Status::NotFound;
    case 429:
      return Status::RateLimited;
    default:
      // 503 gives Unavailable; whatever is neither listed nor 5xx, such as 400 or 302, gives
      // InvalidRequest.
      return http_status >= 500 && http_status <= 599 ? Status::Unavailable
                                                      : Status::InvalidRequest;
  }
}

}  // namespace vesk::types
