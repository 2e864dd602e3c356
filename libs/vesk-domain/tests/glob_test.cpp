/*
 * Tests glob handling from case folding and compilation up to whole-path questions. The table
 * tests send their rows through `expect_all`, which takes the `PathGlob` method to ask as a
 * pointer to member. Two further tests go beyond tables: one bounds the time spent on star-heavy
 * patterns, the other compares the segment matcher with Python on generated input and is skipped
 * where Python isn't found.
 */
#include "vesk/domain/glob.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

namespace vesk::domain::glob {
namespace {

// Builds the compiled form by hand: `**` becomes the segment that spans path levels, with no text,
// and anything else is folded as the compiler would fold it.
std::vector<Segment> segs(std::initializer_list<const char*> parts) {
  std::vector<Segment> out;
  for (std::string_view p : parts) {
    out.push_back(p == "**" ? Segment{true, {}} : Segment{false, fold(p)});
  }
  return out;
}

// Encodes folded text for the Python script and for failure messages. U+00E9 takes the two-byte
// branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {  // the generated alphabet stays in the Basic Multilingual Plane
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

TEST(Glob, FoldUsesTheFullLowerCaseMapping) {
  EXPECT_EQ(fold("ÀbC"), U"àbc");
  EXPECT_EQ(fold("\u0130"), U"i\u0307");           // one character gives two
  EXPECT_EQ(fold("ΣΑΣ"), U"σασ");                  // character by character: no final sigma
  EXPECT_EQ(fold("\U00010400x"), U"\U00010428x");  // outside the Basic Multilingual Plane
  // bytes that are not well-formed UTF-8 (stray, overlong, surrogate) give U+FFFD each
  EXPECT_EQ(fold("\xff"), U"\uFFFD");
  EXPECT_EQ(fold("\xc0\x80"), U"\uFFFD\uFFFD");
  // The literal is split because a hex escape takes in as many hex digits as follow, and `A` is
  // one.
  EXPECT_EQ(fold("\xed\xa0\x80"
                 "A"),
            U"\uFFFD\uFFFD\uFFFDa");
}

TEST(Glob, Compiles) {
  // Blank patterns, bare slashes and repeated `**` come down to a single `**`. The last entry is
  // padded with Unicode spaces, so trimming can't be limited to ASCII.
  for (const char* whole : {"", "/", "   ", "//", "**/**", "\u3000**\u2003"}) {
    const PathGlob g(whole);
    EXPECT_TRUE(std::ranges::equal(g.segments(), segs({"**"}))) << whole;
  }
  // Compares compiled segments, so two spellings count as the same whatever their source text.
  const auto same = [](const char* a, const char* b) {
    const PathGlob ga(a), gb(b);
    return std::ranges::equal(ga.segments(), gb.segments());
  };
  EXPECT_TRUE(same("/docs//a.md", "docs/a.md"));
  // A trailing slash stands for the tree below, and the next line also shows that case is ignored
  // and neighbouring `**` segments merge.
  EXPECT_TRUE(same("docs/", "docs/**"));
  EXPECT_TRUE(same("Docs/**/**/X", "docs/**/x"));
  // `**` spans levels just when it is a whole segment; inside one, it is two ordinary stars.
  EXPECT_EQ(PathGlob("x**z").segments().size(), 1u);
}

// One question asked of a glob about a path, with the expected answer.
struct Case {
  const char* glob;
  const char* path;
  bool want;
};

// Compiles the glob anew for each row, and prints both strings on failure, since the rows have no
// names.
void expect_all(std::span<const Case> cases, bool (PathGlob::*question)(std::string_view) const) {
  for (const auto& c : cases) {
    EXPECT_EQ((PathGlob(c.glob).*question)(c.path), c.want) << c.glob << " vs " << c.path;
  }
}

// `docs/` matches `docs` itself because `**` can stand for zero segments, but `docs2/a` shows that
// segments are compared whole. Slashes at either end of a path and doubled ones in a pattern make
// no difference.
TEST(Glob, Matches) {
  const Case cases[] = {
      {"", "", true},
      {"/", "a/b/c", true},
      {"**", "/", true},
      {"/docs//a.md", "/docs/a.md/", true},
      {"docs/", "docs", true},
      {"docs/", "docs/a", true},
      {"docs/", "docs/a/b", true},
      {"docs/", "doc", false},
      {"docs/", "docs2/a", false},
      {"*.md", "a.md", true},
      {"*.md", ".md", true},
      {"*.md", "docs/a.md", false},
      {"**/*.md", "a.md", true},
      {"**/*.md", "docs/x/a.md", true},
      {"**/*.md", "docs/x/a.txt", false},
      {"Docs/*.MD", "docs/Read.md", true},
      {"f?g", "fog", true},
      {"f?g", "fg", false},
      {"f?g", "foog", false},
      {"x**z", "xz", true},
      {"x**z", "x12z", true},
      {"**/**/x", "x", true},
      {"**/**/x", "p/q/x", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/y/c", false},
      {"a/**", "", false},
      {"?", "\u0130", false},  // the folded path segment is two characters
      {"??", "\u0130", true},
      {"\u0130", "i\u0307", true},
      {"ÉTÉ/*", "été/x", true},
      // a ".." segment in the path is never matched
      {"docs/**", "docs/../secret/x", false},
      {"**", "..", false},
      {"*/x", "../x", false},
      {"docs/**", "docs/..a/x", true},
  };
  expect_all(cases, &PathGlob::matches);
}

TEST(Glob, CoversTree) {
  const Case cases[] = {
      {"docs/**", "docs", true},
      {"docs/**", "docs/a", true},
      {"docs/**", "", false},
      {"docs/**", "other", false},
      {"**", "", true},
      {"**", "a/b/c", true},
      {"docs/*.md", "docs", false},
      {"docs/*.md", "docs/a.md", false},
      {"**/tmp/**", "a/tmp", true},
      {"**/tmp/**", "a/tmp/b", true},
      {"**/tmp/**", "a/b", false},
      {"docs/**", "docs/..", false},
      {"**", "../etc", false},
  };
  expect_all(cases, &PathGlob::covers_tree);
}

TEST(Glob, MayMatchInside) {
  const Case cases[] = {
      {"docs/*.md", "docs", true}, {"docs/*.md", "docs/a.md", false}, {"docs/*.md", "other", false},
      {"*.md", "", true},          {"a/**/z", "a/b/c", true},         {"DOCS/x", "Docs", true},
      {"docs/*.md", "..", false},  {"**", "docs/../x", false},
  };
  expect_all(cases, &PathGlob::may_match_inside);
}

// An empty pattern matches just the empty path. A run of `**` may match nothing, but `**` followed
// by `a` still needs one segment.
TEST(Glob, MatchSegmentsEdges) {
  const std::vector<std::u32string> none, two = {U"a", U"b"};
  EXPECT_TRUE(match_segments({}, none));
  EXPECT_FALSE(match_segments({}, two));
  EXPECT_TRUE(match_segments(segs({"**", "**"}), none));
  EXPECT_FALSE(match_segments(segs({"**", "a"}), none));
  EXPECT_TRUE(match_segments(segs({"*", "**"}), two));
}

// Star-heavy patterns against long paths would take exponential time with naive
// backtracking; the matcher is polynomial and finishes at once.
TEST(Glob, PathologicalPatternsFinishFast) {
  const auto start = std::chrono::steady_clock::now();

  std::string many_any;  // "**/a*/**/a*/.../**/b"
  for (int i = 0; i < 200; ++i) many_any += "**/a*/";
  many_any += "**/b";
  // 401 segments of `aaaa`: `a*` fits each of them and the final `b` fits none, so the matcher
  // can't succeed early and has to rule out the ways to place 200 `a*` segments.
  std::string long_path;
  for (int i = 0; i < 400; ++i) long_path += "aaaa/";
  long_path += "aaaa";
  EXPECT_FALSE(PathGlob(many_any).matches(long_path));
  EXPECT_FALSE(PathGlob(many_any + "/**").covers_tree(long_path));

  // The same trap within one segment: the stars can share out 4000 letters in a huge number of
  // ways before the missing `b` settles it. Adding a `b` to the text must turn the answer round.
  std::string stars;  // "*a*a*a...*b" inside one segment
  for (int i = 0; i < 1000; ++i) stars += "*a";
  stars += "*b";
  EXPECT_FALSE(PathGlob(stars).matches(std::string(4000, 'a')));
  EXPECT_TRUE(PathGlob(stars).matches(std::string(4000, 'a') + "b"));

  const auto elapsed = std::chrono::steady_clock::now() - start;
  // One limit for the four matches together, wide enough for a slow machine but out of reach for
  // exponential search.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// Cross-checks the segment matcher against Python's fnmatchcase on generated, folded single
// segments. The alphabet leaves out "[" and "]", which fnmatch treats specially.
TEST(Glob, SegmentMatcherAgreesWithFnmatch) {
  const char* python = "/usr/bin/python3";
  if (access(python, X_OK) != 0) GTEST_SKIP() << "no python3";

  // The star is listed twice so that it is picked more often. U+0130 folds to two characters,
  // which tests `?` against text longer than what was picked.
  const char* pattern_alphabet[] = {"a", "b", "É", "\u0130", "*", "?", "*", "."};
  const char* text_alphabet[] = {"a", "b", "é", "\u0130", "."};
  // The fixed seed gives the same 3000 cases on each run, so a mismatch can be reproduced.
  std::mt19937 rng(20240531);
  const auto pick = [&](const auto& alphabet, int max_len) {
    std::string s;
    // The length may be 0, so empty patterns and empty texts are covered as well.
    const int len = static_cast<int>(rng() % (max_len + 1));
    for (int i = 0; i < len; ++i) s += alphabet[rng() % std::size(alphabet)];
    return s;
  };

  // Hides the outer `Case` inside this test.
  struct Case {
    std::u32string pattern, text;
  };
  std::vector<Case> cases;
  // Must be a writable array, as `mkstemp` replaces the X's in place. The descriptor is closed at
  // once because the stream below opens the file by name.
  char input_path[] = "/tmp/vesk-glob-XXXXXX";
  const int fd = mkstemp(input_path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The inner block closes the stream, and so flushes it, before Python reads the file.
    std::ofstream input(input_path, std::ios::binary);
    for (int i = 0; i < 3000; ++i) {
      const std::string p = pick(pattern_alphabet, 6), t = pick(text_alphabet, 7);
      // Folded before being written, because `fnmatchcase` respects case and both matchers must
      // see the same characters.
      cases.push_back({fold(p), fold(t)});
      // One case per line. Neither alphabet contains a tab or a newline, so the script can split
      // each line into exactly two parts.
      input << utf8(cases.back().pattern) << '\t' << utf8(cases.back().text) << '\n';
    }
  }

  // Prints 1 or 0 per line, in input order. `fnmatchcase` takes the text first and the pattern
  // second, the reverse of `match_segment`.
  const std::string command = std::string(python) +
                              " -c 'import sys, fnmatch\n"
                              "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
                              "    p, t = line.rstrip(\"\\n\").split(\"\\t\")\n"
                              "    print(int(fnmatch.fnmatchcase(t, p)))' " +
                              input_path;
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string answers;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;) answers.append(buf, n);
  const int status = pclose(out);
  // Removed before the status is checked, since a failed `ASSERT_EQ` leaves the test at once.
  std::remove(input_path);
  ASSERT_EQ(status, 0);

  std::size_t line = 0, mismatches = 0;
  for (std::size_t i = 0; i < answers.size() && line < cases.size(); ++i) {
    if (answers[i] == '\n') continue;
    const bool want = answers[i] == '1';
    // `mismatches` goes up for each disagreement, but just the first nine are printed; the total
    // is checked at the end.
    if (match_segment(cases[line].pattern, cases[line].text) != want && ++mismatches < 10) {
      ADD_FAILURE() << "pattern '" << utf8(cases[line].pattern) << "' text '"
                    << utf8(cases[line].text) << "': fnmatch says " << want;
    }
    ++line;
  }
  // Catches a script that printed too few answers, which would otherwise leave the remaining cases
  // uncompared.
  EXPECT_EQ(line, cases.size());
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace vesk::domain::glob
