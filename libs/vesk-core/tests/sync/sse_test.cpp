#include "vesk/core/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::core::sse {
namespace {

using Events = std::vector<SseEvent>;

// Feeds the pieces one after the other and returns the events of each call.
std::vector<Events> feed_pieces(SseParser& parser, const std::vector<std::string>& pieces) {
  std::vector<Events> out;
  for (const auto& p : pieces) {
    auto r = parser.feed(p);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    out.push_back(r ? *r : Events{});
  }
  return out;
}

Events feed_all(std::string_view bytes) {
  SseParser parser;
  auto r = parser.feed(bytes);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : Events{};
}

TEST(SseParser, ReadsEventsFromWholeStreams) {
  struct Case {
    std::string name;
    std::string stream;
    Events events;
  };
  const Case cases[] = {
      {"data only", "data: a\n\n", {{"message", "a"}}},
      {"named", "event: seq\ndata: {\"seq\":5}\n\n", {{"seq", "{\"seq\":5}"}}},
      {"no space after colon", "data:a\n\n", {{"message", "a"}}},
      {"two spaces keep one", "data:  a\n\n", {{"message", " a"}}},
      {"field without colon", "data\n\n", {{"message", ""}}},
      {"event without data", "event: lagged\n\n", {{"lagged", ""}}},
      {"data lines joined", "data: a\ndata: b\n\n", {{"message", "a\nb"}}},
      {"empty data lines", "data\ndata\n\n", {{"message", "\n"}}},
      {"CRLF lines", "event: seq\r\ndata: x\r\n\r\n", {{"seq", "x"}}},
      {"only one CR dropped", "data: x\r\r\n\n", {{"message", "x\r"}}},
      {"lone CR ends no line", "data: a\rdata: b\n\n", {{"message", "a\rdata: b"}}},
      {"id only", "id: 7\n\n", {}},
      {"comment only", ": keep-alive\n\n", {}},
      {"retry ignored", "retry: 10\ndata: a\n\n", {{"message", "a"}}},
      {"empty event name", "event:\ndata: a\n\n", {{"message", "a"}}},
      {"invalid byte",
       "data: a\xff"
       "b\n\n",
       {{"message",
         "a\xef\xbf\xbd"
         "b"}}},
      // Each maximal ill-formed subpart is one U+FFFD: a sequence cut short is one, bytes that
      // start nothing (an overlong lead, a surrogate, past U+10FFFF) one each.
      {"sequence cut short",
       "data: \xe2\x82"
       "A\xf0\x9f\x98\r\n\n",
       {{"message",
         "\xef\xbf\xbd"
         "A\xef\xbf\xbd"}}},
      {"overlong and surrogate", "event: \xc0\x80\xed\xa0\x80\n\n",
       {{"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", ""}}},
      {"past U+10FFFF", "data: \xf4\x90\x80\x80\n\n",
       {{"message", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}}},
      {"names with case", "Data: a\nDATA: b\nEVENT: x\n\n", {}},
      {"colon in value", "data: a:b\n\n", {{"message", "a:b"}}},
      {"two events", "data: 1\n\nevent: e\ndata: 2\n\n", {{"message", "1"}, {"e", "2"}}},
      {"later name wins", "event: a\nevent: b\ndata: x\n\n", {{"b", "x"}}},
      {"blank lines dispatch nothing", "\n\n\r\n", {}},
      {"no dispatch at end", "data: a\n", {}},
      {"unfinished line kept", "data: a", {}},
      {"utf-8 kept", "data: \xc3\xa9t\xc3\xa9\n\n", {{"message", "\xc3\xa9t\xc3\xa9"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feed_all(c.stream), c.events) << c.name;
  }
}

TEST(SseParser, EventsCompleteOnlyWithTheirEmptyLine) {
  SseParser parser;
  auto got = feed_pieces(parser, {"event: seq\nda", "ta: 1\n", "\n"});
  EXPECT_EQ(got, (std::vector<Events>{{}, {}, {{"seq", "1"}}}));
  // The parser is ready for the next event, with nothing left of the last one.
  got = feed_pieces(parser, {"data: 2\n\n"});
  EXPECT_EQ(got, (std::vector<Events>{{{"message", "2"}}}));
}

TEST(SseParser, ChunkingDoesNotChangeTheResult) {
  // A UTF-8 sequence and a CRLF cut by every possible split, and the whole stream fed byte
  // by byte.
  const std::string stream =
      "event: seq\r\ndata: \xe2\x82\xac\xf0\x9f\x98\x80\r\n: c\r\n\r\n"
      "data: x\n\n";
  const Events want = {{"seq", "\xe2\x82\xac\xf0\x9f\x98\x80"}, {"message", "x"}};
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SseParser parser;
    Events got;
    for (auto part : {stream.substr(0, cut), stream.substr(cut)}) {
      auto r = parser.feed(part);
      ASSERT_TRUE(r);
      got.insert(got.end(), r->begin(), r->end());
    }
    EXPECT_EQ(got, want) << "cut at " << cut;
  }
  SseParser parser;
  Events got;
  for (char c : stream) {
    auto r = parser.feed(std::string_view(&c, 1));
    ASSERT_TRUE(r);
    got.insert(got.end(), r->begin(), r->end());
  }
  EXPECT_EQ(got, want);
  // An empty chunk changes nothing.
  EXPECT_EQ(parser.feed(std::string_view()).value(), Events{});
}

TEST(SseParser, OverlongLinesAndDataEndTheStream) {
  const std::string at_limit(SseParser::kLineLimit, 'a');
  {
    // An unfinished line at the limit is kept; one more byte ends the stream.
    SseParser parser;
    ASSERT_TRUE(parser.feed(at_limit));
    auto r = parser.feed("a");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<CoreError::Network>()) << r.error().message();
  }
  {
    // A complete line longer than the limit, arriving in one chunk.
    SseParser parser;
    EXPECT_FALSE(parser.feed(at_limit + "a\n"));
  }
  {
    // A line exactly at the limit is read.
    SseParser parser;
    auto r = parser.feed("data:" + at_limit.substr(5) + "\n\n");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].data.size(), SseParser::kLineLimit - 5);
  }
  {
    // Data lines within the line limit that together pass the data limit.
    SseParser parser;
    const std::string half = "data:" + std::string(SseParser::kDataLimit / 2, 'b') + "\n";
    ASSERT_TRUE(parser.feed(half));
    EXPECT_FALSE(parser.feed(half));
  }
  {
    // Data is counted per event: it starts again after each dispatch.
    SseParser parser;
    const std::string event = "data:" + std::string(SseParser::kDataLimit - 10, 'b') + "\n\n";
    for (int i = 0; i < 3; ++i) {
      auto r = parser.feed(event);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->size(), 1u);
    }
  }
}

}  // namespace
}  // namespace vesk::core::sse
