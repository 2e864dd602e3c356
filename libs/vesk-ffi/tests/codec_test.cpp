/*
 * Pins the byte format of values crossing the library boundary, in both directions. Expected
 * encodings are spelled out as literal bytes or built from small helpers, so a change in field
 * order, width or tag fails here. Reading is tested mostly through its refusals, each with its
 * exact message, since a value must use up its input completely. The last tests cover the count
 * limit and the owned buffers, where lifting both decodes a buffer and frees it.
 */
#include "vesk/ffi/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using namespace vesk::ffi;
using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Builds the expected form of a text: a four-byte big-endian count, then the bytes. Only the
// lowest count byte is set, so this suits texts of at most 255 bytes.
Bytes text(std::string_view s) {
  Bytes out(4 + s.size());
  out[3] = static_cast<std::uint8_t>(s.size());
  std::copy(s.begin(), s.end(), out.begin() + 4);
  return out;
}

PlanRecord plan() {
  return {"storage_full",
          "Storage is full",
          "over quota",
          3,
          "team",
          std::nullopt,
          "https://web.example/billing"};
}

// The exact bytes the extension relies on.
TEST(Codec, WritesTheDocumentedBytes) {
  // 10,000,000,000 is 2 * 2^32 + 1,410,065,408, and that remainder is 0x540BE400, so the high word
  // is 2. The value has no tag or length before it.
  EXPECT_EQ(write(std::uint64_t{10'000'000'000}), (Bytes{0, 0, 0, 2, 0x54, 0x0B, 0xE4, 0x00}));
  EXPECT_EQ(write(std::int64_t{-2}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(write(WorkspaceRecord{"a", "b", "c"}),
            (Bytes{0, 0, 0, 1, 0x61, 0, 0, 0, 1, 0x62, 0, 0, 0, 1, 0x63}));
  // An optional is a tag byte, 1 for present or 0 for absent, and the value follows only when
  // present. An empty text therefore takes five bytes and an absent one a single byte, so the two
  // stay distinct.
  EXPECT_EQ(write(std::optional<std::string>("xy")), (Bytes{1, 0, 0, 0, 2, 0x78, 0x79}));
  EXPECT_EQ(write(std::optional<std::string>()), (Bytes{0}));
  EXPECT_EQ(write(std::optional<std::string>("")), (Bytes{1, 0, 0, 0, 0}));
  // A variant is written as a four-byte index that counts from 1, followed by its fields.
  // Reordering the variants would change these bytes and break callers built against them.
  EXPECT_EQ(write(SyncNotice{SyncNotice::Online{}}), (Bytes{0, 0, 0, 3}));
  EXPECT_EQ(write(SyncNotice{SyncNotice::Changed{"w"}}), cat({{0, 0, 0, 1}, text("w")}));
  // The three bytes after the text are the two flags and the tag of the absent last field.
  EXPECT_EQ(write(SyncNotice{SyncNotice::Finished{"w", true, false, std::nullopt}}),
            cat({{0, 0, 0, 2}, text("w"), {1, 0, 0}}));
  EXPECT_EQ(write(SyncNotice{SyncNotice::Finished{"w", false, true, "n"}}),
            cat({{0, 0, 0, 2}, text("w"), {0, 1, 1}, text("n")}));
  // Two empty sequences take four count bytes each and the number takes eight, which makes 16
  // zeros.
  EXPECT_EQ(write(Changes{}), Bytes(16, 0));
  EXPECT_EQ(write(std::vector<std::uint64_t>{}), Bytes(4, 0));
  EXPECT_EQ(
      write(ClientConfig{"s", "w", "a", "u", 1, ""}),
      cat({text("s"), text("w"), text("a"), text("u"), {0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0}}));
  EXPECT_EQ(write(FfiError{FfiError::Kind::Other, "x"}), cat({{0, 0, 0, 9}, text("x")}));
  EXPECT_EQ(write(PlanHold::StorageFull), (Bytes{0, 0, 0, 2}));

  // The optional number 5 takes nine bytes, a tag and eight bytes of value. The last field, held,
  // is left out of head so that both of its forms can be appended below.
  Item item{"i", std::nullopt, "w", "n", true, false, 5, "c", "m", false, true, std::nullopt};
  Bytes head = cat({text("i"),
                    {0},
                    text("w"),
                    text("n"),
                    {1, 0},
                    {1, 0, 0, 0, 0, 0, 0, 0, 5},
                    text("c"),
                    text("m"),
                    {0, 1}});
  EXPECT_EQ(write(item), cat({head, {0}}));
  item.held = PlanHold::StorageFull;
  // Tag 1 marks the hold as present, and its four-byte index 2 follows.
  EXPECT_EQ(write(item), cat({head, {1, 0, 0, 0, 2}}));

  // Nested values carry no framing: a plan change is the index and the plan's seven fields.
  EXPECT_EQ(write(SyncNotice{SyncNotice::PlanChanged{plan()}}), cat({{0, 0, 0, 6}, write(plan())}));
  StatusRecord status{1, 2, {}, 3, 4, true, plan()};
  EXPECT_EQ(write(status), cat({{0, 0, 0, 0, 0, 0, 0, 1},
                                {0, 0, 0, 0, 0, 0, 0, 2},
                                {0, 0, 0, 0},
                                {0, 0, 0, 0, 0, 0, 0, 3},
                                {0, 0, 0, 0, 0, 0, 0, 4},
                                {1},
                                write(plan())}));
}

// Strict reading: every refusal with its text, and a value that reads back.
TEST(Codec, ReadsStrictly) {
  struct Case {
    const char* what;
    std::expected<bool, std::string> got;
    std::string error;
  };
  // Reduces results of different types to one, so that they fit a single table. The value is
  // dropped, as only the refusal matters there.
  auto as_bool = [](auto r) -> std::expected<bool, std::string> {
    if (!r) return std::unexpected(r.error());
    return true;
  };
  Bytes ws = write(WorkspaceRecord{"a", "b", "c"});
  Bytes ws_extra = cat({ws, {0}});
  // The whole record is 15 bytes. Without the last one, the third text still announces one byte
  // but none is left, hence "0 < 1".
  Bytes ws_short(ws.begin(), ws.end() - 1);
  // In the size messages the first number is what is left at that point and the second what is
  // needed. Indexes and counts are read as signed 32-bit numbers, so four 0xFF bytes give -1. For
  // the sequence cut short, the count 2 and one eight-byte element are read first, and the second
  // element finds 0 bytes. UTF-8 positions count from the start of the text, not of the buffer.
  const Case cases[] = {
      {"bool 2", as_bool(read<bool>(Bytes{2})), "unexpected byte for Boolean"},
      {"tag 2", as_bool(read<std::optional<std::string>>(Bytes{2})),
       "unexpected tag byte for Option"},
      {"notice 0", as_bool(read<SyncNotice>(Bytes{0, 0, 0, 0})),
       "Invalid SyncNotice enum value: 0"},
      {"notice 7", as_bool(read<SyncNotice>(Bytes{0, 0, 0, 7})),
       "Invalid SyncNotice enum value: 7"},
      {"notice -1", as_bool(read<SyncNotice>(Bytes{0xFF, 0xFF, 0xFF, 0xFF})),
       "Invalid SyncNotice enum value: -1"},
      {"hold 3", as_bool(read<PlanHold>(Bytes{0, 0, 0, 3})), "Invalid PlanHold enum value: 3"},
      {"error 10", as_bool(read<FfiError>(Bytes{0, 0, 0, 10})), "Invalid FfiError enum value: 10"},
      {"junk", as_bool(read<WorkspaceRecord>(ws_extra)),
       "junk data left in buffer after lifting (count: 1)"},
      {"short", as_bool(read<WorkspaceRecord>(ws_short)),
       "not enough bytes remaining in buffer (0 < 1)"},
      {"u64 short", as_bool(read<std::uint64_t>(Bytes{1, 2, 3})),
       "not enough bytes remaining in buffer (3 < 8)"},
      {"negative text count", as_bool(read<std::string>(Bytes{0xFF, 0xFF, 0xFF, 0xFE})),
       "unexpected negative count -2"},
      {"text count past end", as_bool(read<std::string>(Bytes{0, 0, 0, 5, 'a'})),
       "not enough bytes remaining in buffer (1 < 5)"},
      // Each bound one byte short.
      {"count cut short", as_bool(read<std::string>(Bytes{0, 0, 0})),
       "not enough bytes remaining in buffer (3 < 4)"},
      {"text one byte short", as_bool(read<std::string>(Bytes{0, 0, 0, 2, 'a'})),
       "not enough bytes remaining in buffer (1 < 2)"},
      {"u64 one byte short", as_bool(read<std::uint64_t>(Bytes(7, 0))),
       "not enough bytes remaining in buffer (7 < 8)"},
      {"empty bool", as_bool(read<bool>(Bytes{})), "not enough bytes remaining in buffer (0 < 1)"},
      {"sequence one element short",
       as_bool(read<std::vector<std::uint64_t>>(Bytes{0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1})),
       "not enough bytes remaining in buffer (0 < 8)"},
      // A huge element count is refused before anything is reserved.
      {"sequence count past end", as_bool(read<std::vector<Item>>(Bytes{0x7F, 0xFF, 0xFF, 0xFF})),
       "not enough bytes remaining in buffer (0 < 2147483647)"},
      {"negative sequence count", as_bool(read<std::vector<std::string>>(Bytes{0x80, 0, 0, 0})),
       "unexpected negative count -2147483648"},
      {"ill-formed utf-8", as_bool(read<std::string>(Bytes{0, 0, 0, 3, 'a', 0xC3, 0x28})),
       "text is not well-formed UTF-8 (at byte 1)"},
      {"surrogate", as_bool(read<std::string>(Bytes{0, 0, 0, 3, 0xED, 0xA0, 0x80})),
       "text is not well-formed UTF-8 (at byte 0)"},
      // Ill-formed only in the last bytes of a longer text, after whole words of ASCII.
      {"cut short at the end of a long text",
       as_bool(read<std::string>(cat({{0, 0, 0, 12}, Bytes(10, 'a'), {0xE2, 0x82}}))),
       "text is not well-formed UTF-8 (at byte 10)"},
  };
  for (const auto& c : cases) {
    // Must stop the test, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error(), c.error) << c.what;
  }
  EXPECT_EQ(read<WorkspaceRecord>(ws), (WorkspaceRecord{"a", "b", "c"}));
  EXPECT_EQ(read<std::string>(Bytes{0, 0, 0, 2, 0xC3, 0xA9}), "\xC3\xA9");
  // The valid counterpart of the long text above: a complete two-byte character after ten ASCII
  // bytes must be accepted.
  EXPECT_EQ(read<std::string>(cat({{0, 0, 0, 12}, Bytes(10, 'a'), {0xC3, 0xA9}})),
            std::string(10, 'a') + "\xC3\xA9");
  EXPECT_EQ(read<std::vector<std::uint64_t>>(Bytes(4, 0)), std::vector<std::uint64_t>{});
}

TEST(Codec, CountsPastTheLimitAreNotWritten) {
  codec::SizeSink size;
  // 2^31 is one more than a signed 32-bit count can hold. The size stays 0, so the check comes
  // before anything is added to the sink.
  EXPECT_THROW(codec::put_count(size, std::size_t{1} << 31, "sequence"), std::length_error);
  EXPECT_EQ(size.size, 0u);
  Bytes out(4);
  // This sink is given a bare pointer and no length, so the output must already have room for the
  // four bytes of the count.
  codec::FillSink fill{out.data()};
  codec::put_count(fill, 0x7FFF'FFFF, "sequence");
  EXPECT_EQ(out, (Bytes{0x7F, 0xFF, 0xFF, 0xFF}));
}

TEST(Codec, LiftFreesAndChecksTheWholeBuffer) {
  auto buf = lower(Changes{{}, {"gone"}, 7});
  // Lifting takes the buffer over whether or not it succeeds, so no test here frees one
  // afterwards.
  auto back = lift<Changes>(buf);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Changes{{}, {"gone"}, 7}));

  // The flag is one byte, so the appended zero is the one byte left over.
  auto extra = buffer_from(cat({write(true), {0}}));
  EXPECT_EQ(lift<bool>(extra).error(), "junk data left in buffer after lifting (count: 1)");

  // Texts on their own: the raw bytes; lifting checks them as UTF-8.
  auto t = lower_text("xy");
  // A text on its own has no count in front, because the buffer's length already gives it. The
  // bytes are compared before lift_text, which frees them.
  EXPECT_EQ(Bytes(bytes_of(t).begin(), bytes_of(t).end()), (Bytes{0x78, 0x79}));
  EXPECT_EQ(lift_text(t), "xy");
  auto empty = lower_text("");
  EXPECT_NE(empty.data, nullptr);
  EXPECT_EQ(empty.len, 0u);
  EXPECT_EQ(lift_text(empty), "");
  EXPECT_EQ(lift_text(buffer_from(Bytes{0xC3, 0x28})).error(),
            "text is not well-formed UTF-8 (at byte 0)");
  // The inconsistent struct is refused before its null data is read.
  EXPECT_EQ(lift_text(FfiBuffer{0, 1, nullptr}).error(),
            "buffer has a null data pointer but capacity 0 and length 1");
}

}  // namespace
