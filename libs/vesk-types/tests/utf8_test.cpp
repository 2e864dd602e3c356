/*
 * Checks UTF-8 validation, repair, decoding and encoding, and the escaping of text for display.
 * Fixed tables pin the rule for repair: each maximal ill-formed subpart becomes one replacement
 * character. next() is checked against a table of its own and then serves as the reference:
 * one_by_one() walks a text with it, and the results of valid_prefix(), valid() and lossy() on
 * thousands of texts must agree with that walk. This ties the paths that read many bytes at a time
 * to the simple one.
 */
#include "vesk/types/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::types::utf8 {
namespace {

// Keep an operator between this name and a following literal: `R"` written together would start a
// raw string.
const std::string R(kReplacementBytes);

struct RepairCase {
  const char* what;
  std::string in;
  std::string out;
};

TEST(Utf8, RepairsEachMaximalIllFormedSubpartOnce) {
  const std::string ascii20 = "abcdefghijklmnopqrst";
  // A subpart is the longest start of a sequence that could still have become well-formed. E2 82
  // before `A` is such a start, so its two bytes give one replacement. In E0 80 AF the 80 can't
  // follow E0, so the lead stands alone and each of the three bytes gives its own. Some literals
  // are split because a hex escape takes in every hex digit after it: `\x80b` would be one escape.
  const RepairCase cases[] = {
      {"empty", "", ""},
      {"ascii", "plain text", "plain text"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"the last scalar value", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lead then ascii", "\xC3\x28", R + "("},
      {"three-byte sequence cut short", "\xE2\x82\x41", R + "A"},
      {"four-byte sequence cut short", "\xF0\x9F\x98\x41", R + "A"},
      {"cut short at the end", "a\xF0\x9F\x98", "a" + R},
      {"cut short by another lead", "\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},
      {"overlong two bytes", "\xC0\x80", R + R},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
      {"overlong four bytes", "\xF0\x80\x80\x80", R + R + R + R},
      {"surrogate", "\xED\xA0\x80"
                    "A",
       R + R + R + "A"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"no lead byte above F4", "\xF5\x80", R + R},
      {"stray bytes", "\xFF\x61\x80\x80", R + "a" + R + R},
      {"after a long ascii run", ascii20 + "\xE2\x82" + ascii20, ascii20 + R + ascii20},
      // Texts of each length valid() tells apart, ill-formed only where it looks last.
      {"in the middle of three", "a\x80" "b", "a" + R + "b"},
      {"at the end of five", "abcd\xC3", "abcd" + R},
      {"in the last bytes after whole words", "abcdefghij\xE2\x82", "abcdefghij" + R},
      {"in a whole word after ascii words", "abcdefgh\xFFijklmnop", "abcdefgh" + R + "ijklmnop"},
      {"well-formed in the last bytes", "abcdefghij\xC3\xA9", "abcdefghij\xC3\xA9"},
      {"inside a long non-ascii run", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xC3\xA9",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" + R + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy(c.in), c.out) << c.what;
    // Repair leaves well-formed text as it is and changes any other, so equality of input and
    // output tells whether the input was valid.
    EXPECT_EQ(valid(c.in), c.in == c.out) << c.what;
    // Starting with "x" shows that append_lossy() adds to the text and does not replace it.
    std::string appended = "x";
    append_lossy(appended, c.in);
    EXPECT_EQ(appended, "x" + c.out) << c.what;
  }
}

TEST(Utf8, ValidPrefixEndsAtTheFirstIllFormedByte) {
  const std::string long_ascii(40, 'a');
  EXPECT_EQ(valid_prefix(""), 0u);
  EXPECT_EQ(valid_prefix(long_ascii), 40u);
  EXPECT_EQ(valid_prefix(long_ascii + "\xFF" + long_ascii), 40u);
  // A sequence cut off by the end does not count: 2 bytes for the first character and 40 of ASCII
  // make 42, and the last two bytes are left out.
  EXPECT_EQ(valid_prefix("\xC3\xA9" + long_ascii + "\xE2\x82"), 42u);
  // 2 bytes of ASCII and a four-byte character make 6; ED BF would begin a surrogate, so the
  // prefix ends before ED.
  EXPECT_EQ(valid_prefix("ab\xF0\x9F\x98\x80\xED\xBF\xBF"), 6u);
}

// `s` read one character at a time with next(): the length of its well-formed start and its
// repaired text.
std::pair<std::size_t, std::string> one_by_one(std::string_view s) {
  std::size_t good = s.size();
  std::string text;
  // The loop has no step of its own: next() must move `pos` forward by at least one byte, or this
  // would never end.
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    bool ok = false;
    next(s, pos, ok);
    if (ok) {
      text.append(s.substr(at, pos - at));
    } else {
      // `good` starts as the full length, and min() keeps the first failure because later ones lie
      // further on. For "ab" and a stray FF, `good` is 2 and the text is "ab" with one
      // replacement.
      good = std::min(good, at);
      text.append(kReplacementBytes);
    }
  }
  return {good, text};
}

// Long texts are read many bytes at a time; every character, well-formed or not, wherever it
// falls (across the edge of those reads, cut off by the end of the text, after a character of
// any length) reads exactly as it does one character at a time.
TEST(Utf8, LongTextsReadLikeShortOnes) {
  const std::string pieces[] = {
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF",
      "\xEE\x80\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80",
      // Ill-formed: overlong, surrogate, above U+10FFFF, no lead, stray, cut short.
      "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF",
      "\xF4\x90\x80\x80", "\xF5\x80", "\xF8\x88\x80\x80\x80", "\xFF", "\x80", "\xBF\xBF",
      "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xC3" "A", "\xE2\x82" "A", "\xF0\x9F\x98" "A",
      "\xE2\xC3\xA9", "\xF0\x9F\xE2\x82\xAC"};
  std::string all;
  // Each piece appears once after ASCII and once after a two-byte character, and runs straight
  // into the "ab" of the next.
  for (const auto& p : pieces) all += "ab" + p + "\xC3\xA9" + p;
  // Runs of characters of one, two, three and four bytes, so that the text around a piece has each
  // possible character length.
  const std::string fills[] = {
      std::string(40, 'x'),
      "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
      "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
      "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"};
  auto check = [](const std::string& s) {
    const auto [good, text] = one_by_one(s);
    EXPECT_EQ(valid_prefix(s), good) << printable(s);
    EXPECT_EQ(valid(s), good == s.size()) << printable(s);
    EXPECT_EQ(lossy(s), text) << printable(s);
  };
  for (const auto& fill : fills) {
    for (const auto& piece : pieces) {
      // After `at` bytes of ASCII, before characters of one length, and at the end.
      for (std::size_t at = 0; at <= 40; ++at) {
        // Moving the piece one byte at a time puts its start at each offset from 0 to 40, so it
        // falls on both sides of, and across, the edges of wide reads.
        const std::string before = std::string(at, 'a') + piece;
        check(before + fill);
        check(before);
        check(fill + before);
      }
    }
  }
  // Every piece of a text of them all, cut anywhere.
  for (std::size_t from = 0; from < 40; ++from) {
    // Cutting at byte positions also splits characters, so texts begin with stray continuation
    // bytes and end in unfinished sequences.
    for (std::size_t to = from; to <= all.size(); ++to) check(all.substr(from, to - from));
  }
}

TEST(Utf8, NextDecodesOneCharacterOrOneSubpart) {
  struct Case {
    std::string in;
    char32_t c;
    std::size_t pos;
    bool valid;
  };
  const Case cases[] = {
      {"A", U'A', 1, true},
      {"\xC3\xA9!", U'\u00E9', 2, true},
      {"\xE2\x82\xAC", U'\u20AC', 3, true},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
      {"\xE2\x82\x41", kReplacement, 2, false},
      {"\xF0\x9F\x98", kReplacement, 3, false},
      {"\xC0\x80", kReplacement, 1, false},
      {"\xED\xA0\x80", kReplacement, 1, false},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    // Starts as the opposite of the expected answer, so a next() that fails to set it is caught
    // for valid and invalid input alike.
    bool ok = !c.valid;
    EXPECT_EQ(next(c.in, pos, ok), c.c) << c.in;
    EXPECT_EQ(pos, c.pos) << c.in;
    EXPECT_EQ(ok, c.valid) << c.in;
  }
}

TEST(Utf8, AppendWritesTheShortestForm) {
  // The values lie on both sides of each change in length: 7F takes one byte and 80 two, 7FF two
  // and 800 three, FFFF three and 10000 four.
  for (char32_t c : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000',
                     U'\U0010FFFF'}) {
    std::string s;
    append(s, c);
    std::size_t pos = 0;
    bool ok = false;
    EXPECT_EQ(next(s, pos, ok), c);
    EXPECT_TRUE(ok);
    // Reading back must use up all the bytes, so append() wrote one character and nothing after
    // it.
    EXPECT_EQ(pos, s.size());
    EXPECT_EQ(s.size(), c < 0x80 ? 1u : c < 0x800 ? 2u : c < 0x10000 ? 3u : 4u);
  }
}

TEST(Printable, EscapesWhatATerminalWouldObey) {
  // Well-formed text beyond ASCII passes through, except for control characters such as U+009B,
  // which is escaped byte by byte as `\xc2\x9b`. Backslashes are doubled so that a literal one
  // can't be mistaken for an escape. The row with a NUL gives its length, 8, because a view made
  // from the bare literal would stop at the NUL.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
      {"two\nlines\r\ttab", "two\\nlines\\r\\ttab"},
      {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {std::string_view("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"c1 \xc2\x9b" "2J", "c1 \\xc2\\x9b2J"},
      {"bad \xff \xc3 \xed\xa0\x80", "bad \\xff \\xc3 \\xed\\xa0\\x80"},
      {"back\\slash", "back\\\\slash"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(printable(in), out) << in;
}

}  // namespace
}  // namespace vesk::types::utf8
