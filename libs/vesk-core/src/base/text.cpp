/*
 * Prepares outside text for messages by escaping control characters, optionally quoting, and
 * cutting out URLs. The two escaping functions share one routine that differs only in its
 * treatment of quotes and backslashes; UTF-8 repair is passed on to the types library.
 */
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vesk/types/utf8.hpp"

namespace vesk::core::text {
namespace {

bool url_char(char c) {
  return !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' ||
           c == '>' || c == '(' || c == ')');
}

void escape_into(std::string& out, std::string_view s, bool quotes) {
  for (char ch : s) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and be escaped as control
    // characters.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += quotes ? "\\\"" : "\"";
        break;
      case '\\':
        out += quotes ? "\\\\" : "\\";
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
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  escape_into(out, text, false);
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  escape_into(out, text, true);
  out += '"';
  return out;
}

std::string without_urls(std::string_view description, std::string_view url) {
  std::string text(description);
  // An empty string is found at every position and erasing it changes nothing, so the loop would
  // never end.
  if (!url.empty()) {
    for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at)) {
      text.erase(at, url.size());
    }
  }
  for (auto at = text.find("://"); at != std::string::npos; at = text.find("://", at)) {
    std::size_t start = at;
    while (start > 0 && url_char(text[start - 1])) --start;
    std::size_t end = at + 3;
    while (end < text.size() && url_char(text[end])) ++end;
    text.erase(start, end - start);
    at = start;
  }
  return text;
}

// The system's one decoder: each maximal ill-formed subpart becomes one U+FFFD.
void append_lossy_utf8(std::string& out, std::string_view bytes) {
  types::utf8::append_lossy(out, bytes);
}

std::string lossy_utf8(std::string_view bytes) { return types::utf8::lossy(bytes); }

}  // namespace vesk::core::text
