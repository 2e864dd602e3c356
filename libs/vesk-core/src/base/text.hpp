#pragma once

// Small text helpers the subsystems of the core share: byte classes that do not depend on
// the locale, HTTP status classes, and how outside text is shown in error messages.

#include <algorithm>
#include <string>
#include <string_view>

namespace vesk::core::text {

constexpr bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool ascii_alnum(char c) { return ascii_digit(c) || ascii_alpha(c); }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Equal but for the letter case of ASCII letters.
constexpr bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// A status from 200 to 299.
constexpr bool success_status(long status) { return status >= 200 && status <= 299; }

// Text from bytes that may not be UTF-8: each maximal ill-formed subsequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The same, appended to `out`.
void append_lossy_utf8(std::string& out, std::string_view bytes);

// Outside text (a word from the server, a name) as error messages show it: control
// characters escaped (\n, \r, \t, \u{1b}), everything else unchanged.
std::string printable(std::string_view text);

// The same in double quotes, with quotes and backslashes escaped as well.
std::string quoted(std::string_view text);

// `description` without any occurrence of `url` and without anything else that looks like a
// URL ("scheme://…" up to a space, quote or bracket): transport errors may quote a redirect
// target or a normalised form of the request URL, and presigned URLs carry credentials.
std::string without_urls(std::string_view description, std::string_view url = {});

}  // namespace vesk::core::text
