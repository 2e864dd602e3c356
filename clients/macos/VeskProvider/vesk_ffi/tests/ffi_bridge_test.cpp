/*
 * Pins the wire format of the extension's converters by comparing them with literal bytes, first
 * writing and then reading. Numbers are big-endian, a nested text has a four-byte length before
 * it, an optional starts with a one-byte tag, and enum cases are four-byte numbers counted from 1.
 * Small helpers build the expected bytes and run a converter either over a whole core buffer
 * (lift) or over a reader that may stop early (read). Further tests cover the repair of ill-formed
 * UTF-8, the error for each kind of malformed buffer, the reader's offset after a failure, and
 * equality and hashing of the native values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

#include "vesk/provider/ffi_records.hpp"

namespace {

using namespace vesk::provider;
using Bytes = std::vector<std::uint8_t>;
using E = FfiInternalError;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Builds a length-prefixed text by hand, independently of the writer under test. Only the lowest
// length byte is set, so it holds for texts up to 255 bytes: "w" gives 0, 0, 0, 1, 0x77.
Bytes text(std::string_view s) {
  Bytes out(4 + s.size());
  out[3] = static_cast<std::uint8_t>(s.size());
  std::copy(s.begin(), s.end(), out.begin() + 4);
  return out;
}
template <class C>
Bytes written(const typename C::NativeType& v) {
  Writer w;
  C::write(v, w);
  return w;
}
// Lifts a buffer of the core's holding `bytes`.
template <class C>
FfiResult<typename C::NativeType> lifted(const Bytes& bytes) {
  // A lift must use up the whole buffer; bytes left over are an incompleteData error.
  return C::lift(ffiBufferFrom(bytes));
}
template <class C>
FfiResult<typename C::NativeType> readFrom(const Bytes& bytes) {
  // A bare read accepts bytes after the value, which is why partial reads are tested through this
  // helper and not through lifted.
  Reader r{bytes};
  return C::read(r);
}

PlanRecord plan() {
  return {"read_only", "Plan ended", std::nullopt, 2, "team", "2026-12-01", "https://b"};
}
// The last field, held, is absent here; the tests below set it to see its bytes at the very end of
// the record.
Item item() {
  return {"i", "p", "w", "n", false, false, std::nullopt, "none", "v1", false, false, std::nullopt};
}

TEST(Bridge, WritesTheDocumentedBytes) {
  // 10,000,000,000 is 2 * 2^32 + 0x540BE400, so the upper four bytes hold 2 and the lower four
  // hold 54 0B E4 00.
  EXPECT_EQ(written<FfiConverterUInt64>(10'000'000'000), (Bytes{0, 0, 0, 2, 0x54, 0x0B, 0xE4, 0}));
  EXPECT_EQ(written<FfiConverterTypeWorkspaceRecord>({"a", "b", "c"}),
            (Bytes{0, 0, 0, 1, 0x61, 0, 0, 0, 1, 0x62, 0, 0, 0, 1, 0x63}));
  EXPECT_EQ(written<FfiConverterOptionString>("xy"), (Bytes{1, 0, 0, 0, 2, 0x78, 0x79}));
  EXPECT_EQ(written<FfiConverterOptionString>(std::nullopt), (Bytes{0}));
  // A present empty text takes five bytes, tag 1 and a length of 0, while an absent one is the
  // single byte 0.
  EXPECT_EQ(written<FfiConverterOptionString>(""), (Bytes{1, 0, 0, 0, 0}));
  EXPECT_EQ(written<FfiConverterTypeSyncNotice>({SyncNotice::online{}}), (Bytes{0, 0, 0, 3}));
  EXPECT_EQ(written<FfiConverterTypeSyncNotice>({SyncNotice::changed{"w"}}),
            cat({{0, 0, 0, 1}, text("w")}));
  // After the text come one byte for true, one for false and the tag 0 of the absent optional
  // text.
  EXPECT_EQ(written<FfiConverterTypeSyncNotice>({SyncNotice::finished{"w", true, false, {}}}),
            cat({{0, 0, 0, 2}, text("w"), {1, 0, 0}}));
  // Here the third byte is the tag 1 of the present text, not a bool, and the text follows it.
  EXPECT_EQ(written<FfiConverterTypeSyncNotice>({SyncNotice::finished{"w", false, false, "n"}}),
            cat({{0, 0, 0, 2}, text("w"), {0, 0, 1}, text("n")}));
  EXPECT_EQ(written<FfiConverterTypeSyncNotice>({SyncNotice::planChanged{plan()}}),
            cat({{0, 0, 0, 6}, written<FfiConverterTypePlanRecord>(plan())}));
  // Two empty sequences give four count bytes each and the number gives eight: 4 + 4 + 8 = 16 zero
  // bytes.
  EXPECT_EQ(written<FfiConverterTypeChanges>({{}, {}, 0}), Bytes(16, 0));
  EXPECT_EQ(written<FfiConverterSequenceUInt64>({}), Bytes(4, 0));
  // The number takes eight bytes even for 1, and the closing empty text is still written as its
  // four length bytes.
  EXPECT_EQ(
      written<FfiConverterTypeClientConfig>({"s", "w", "a", "u", 1, ""}),
      cat({text("s"), text("w"), text("a"), text("u"), {0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0}}));
  auto held = item();
  EXPECT_EQ(written<FfiConverterTypeItem>(held).back(), 0);
  held.held = PlanHold::storageFull;
  auto bytes = written<FfiConverterTypeItem>(held);
  // The last five bytes are tag 1 and then the case number, 2 for storageFull.
  EXPECT_EQ(Bytes(bytes.end() - 5, bytes.end()), (Bytes{1, 0, 0, 0, 2}));
  EXPECT_EQ(written<FfiConverterTypeFfiError>({FfiError::Kind::NotFound, "x"}),
            cat({{0, 0, 0, 2}, text("x")}));
}

TEST(Bridge, ReadsTheDocumentedBytes) {
  EXPECT_EQ(readFrom<FfiConverterUInt64>({0, 0, 0, 2, 0x54, 0x0B, 0xE4, 0}), 10'000'000'000u);
  // Eight 0xFF bytes are -1 in two's complement; read as unsigned they would be the largest value.
  EXPECT_EQ(readFrom<FfiConverterInt64>(Bytes(8, 0xFF)), -1);
  EXPECT_EQ(lifted<FfiConverterTypeWorkspaceRecord>(
                {0, 0, 0, 1, 0x61, 0, 0, 0, 1, 0x62, 0, 0, 0, 1, 0x63}),
            (WorkspaceRecord{"a", "b", "c"}));
  // A text lifted on its own has no length prefix, because the buffer's length already gives it.
  // Inside another value the prefix is needed, as the optional below shows.
  EXPECT_EQ(lifted<FfiConverterString>({0x78, 0x79}), "xy");
  EXPECT_EQ(lifted<FfiConverterString>({}), "");  // len 0, data non-null
  EXPECT_EQ(lifted<FfiConverterOptionString>({1, 0, 0, 0, 2, 0x78, 0x79}), "xy");
  EXPECT_EQ(lifted<FfiConverterTypeSyncNotice>({0, 0, 0, 3}), SyncNotice{SyncNotice::online{}});
  EXPECT_EQ(lifted<FfiConverterTypeChanges>(Bytes(16, 0)), (Changes{{}, {}, 0}));
  // Lenient where the core is strict: any non-zero byte is true.
  EXPECT_EQ(readFrom<FfiConverterBool>({2}), true);
  // Ill-formed UTF-8 is repaired, never refused.
  EXPECT_EQ(readFrom<FfiConverterString>({0, 0, 0, 2, 0xC3, 0x28}), "\xEF\xBF\xBD(");
  // A count of 0 is an empty sequence and consumes its four bytes.
  Bytes zero = {0, 0, 0, 0, 9};
  // The trailing 9 belongs to no element, so the reader must stop in front of it at offset 4.
  Reader r{zero};
  EXPECT_EQ(FfiConverterSequenceString::read(r), std::vector<std::string>{});
  EXPECT_EQ(r.offset, 4u);
}

TEST(Bridge, RepairsEachMaximalIllFormedPart) {
  struct Case {
    Bytes in;
    std::string out;
  };
  const std::string R = "\xEF\xBF\xBD";
  // One replacement stands for the longest run that could still begin a valid sequence. E2 82 is
  // such a run, so it gives one; after ED the byte A0 is not allowed, so ED, A0 and 80 are
  // replaced one by one and give three.
  const Case cases[] = {
      {{0xC3, 0x28}, R + "("},
      {{0xE2, 0x82, 0x41}, R + "A"},              // truncated three-byte sequence: one replacement
      {{0xF0, 0x9F, 0x98}, R},                    // truncated at the end
      {{0xC0, 0x80}, R + R},                      // overlong: neither byte starts anything
      {{0xED, 0xA0, 0x80}, R + R + R},            // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, R + R + R + R},  // above U+10FFFF
      {{0xFF, 0x61}, R + "a"},
      {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0xE2, 0x82}, "abcdefghij" + R},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeUtf8(c.in), c.out);
}

TEST(Bridge, RefusesMalformedBuffers) {
  Bytes ws = written<FfiConverterTypeWorkspaceRecord>({"a", "b", "c"});
  struct Case {
    const char* what;
    FfiResult<bool> got;
    E error;
  };
  // Drops the lifted value and keeps the error, so results of different types fit in one table.
  auto ok = [](auto r) -> FfiResult<bool> {
    if (!r) return std::unexpected(r.error());
    return true;
  };
  // The numbers sit just outside the valid cases: notices run from 1 to 6, holds from 1 to 2 and
  // errors from 1 to 9. As signed counts, 80 00 00 00 is negative and 7F FF FF FF is
  // 2,147,483,647, far more than the buffer holds.
  const Case cases[] = {
      {"record plus one byte", ok(lifted<FfiConverterTypeWorkspaceRecord>(cat({ws, {0}}))),
       E::incompleteData},
      {"item plus one byte",
       ok(lifted<FfiConverterTypeItem>(cat({written<FfiConverterTypeItem>(item()), {0}}))),
       E::incompleteData},
      {"cut inside a text",
       ok(lifted<FfiConverterTypeWorkspaceRecord>(Bytes(ws.begin(), ws.end() - 1))),
       E::bufferOverflow},
      {"empty u64", ok(lifted<FfiConverterTypeChanges>({})), E::bufferOverflow},
      {"tag 2", ok(lifted<FfiConverterOptionString>({2})), E::unexpectedOptionalTag},
      {"notice 0", ok(lifted<FfiConverterTypeSyncNotice>({0, 0, 0, 0})), E::unexpectedEnumCase},
      {"notice 7", ok(lifted<FfiConverterTypeSyncNotice>({0, 0, 0, 7})), E::unexpectedEnumCase},
      {"notice -1", ok(lifted<FfiConverterTypeSyncNotice>({0xFF, 0xFF, 0xFF, 0xFF})),
       E::unexpectedEnumCase},
      {"hold 3", ok(lifted<FfiConverterTypePlanHold>({0, 0, 0, 3})), E::unexpectedEnumCase},
      {"error 10", ok(lifted<FfiConverterTypeFfiError>(cat({{0, 0, 0, 10}, text("m")}))),
       E::unexpectedEnumCase},
      {"error 12", ok(lifted<FfiConverterTypeFfiError>(cat({{0, 0, 0, 12}, text("m")}))),
       E::unexpectedEnumCase},
      // Counts that no buffer can back are refused before anything is reserved.
      {"negative sequence count", ok(lifted<FfiConverterSequenceTypeItem>({0x80, 0, 0, 0})),
       E::bufferOverflow},
      {"huge sequence count", ok(lifted<FfiConverterSequenceTypeItem>({0x7F, 0xFF, 0xFF, 0xFF})),
       E::bufferOverflow},
      {"huge text count", ok(lifted<FfiConverterOptionString>({1, 0x7F, 0xFF, 0xFF, 0xFF, 'a'})),
       E::bufferOverflow},
      // Each bound one byte short.
      {"text one byte short", ok(lifted<FfiConverterOptionString>({1, 0, 0, 0, 2, 'a'})),
       E::bufferOverflow},
      {"count cut short", ok(lifted<FfiConverterSequenceUInt64>({0, 0, 0})), E::bufferOverflow},
      {"u64 one byte short",
       ok(lifted<FfiConverterSequenceUInt64>({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0})),
       E::bufferOverflow},
      {"missing tag", ok(lifted<FfiConverterOptionInt64>({})), E::bufferOverflow},
  };
  for (const auto& c : cases) {
    // Stops the test if a value came back, since error() may only be called on a failed result.
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error(), c.error) << c.what;
  }
  // The length reads as -2 and is refused like one that is too large.
  EXPECT_EQ(readFrom<FfiConverterString>({0xFF, 0xFF, 0xFF, 0xFE}).error(), E::bufferOverflow);
}

TEST(Bridge, AFailedReadLeavesTheOffset) {
  Bytes b = {0, 0, 0, 9, 'a'};
  Reader r{b};
  EXPECT_EQ(readInt<std::uint64_t>(r).error(), E::bufferOverflow);
  EXPECT_EQ(r.offset, 0u);
  // The length 9 can be read but only one byte follows it. The offset must go back to before the
  // length, not stay at 4.
  EXPECT_EQ(FfiConverterString::read(r).error(), E::bufferOverflow);
  EXPECT_EQ(r.offset, 0u);
  // A negative count and one byte more than the five available are both refused; exactly five
  // succeeds and moves the offset to the end.
  EXPECT_EQ(readBytes(r, -1).error(), E::bufferOverflow);
  EXPECT_EQ(readBytes(r, 6).error(), E::bufferOverflow);
  EXPECT_EQ(readBytes(r, 5), b);
  EXPECT_EQ(r.offset, 5u);
}

TEST(Bridge, ErrorDescriptions) {
  EXPECT_EQ(errorDescription(E::bufferOverflow),
            "Reading the requested value would read past the end of the buffer");
  EXPECT_EQ(errorDescription(E::incompleteData),
            "The buffer still has data after lifting its containing value");
  EXPECT_EQ(errorDescription(E::unexpectedOptionalTag),
            "Unexpected optional tag; should be 0 or 1");
  EXPECT_EQ(errorDescription(E::unexpectedEnumCase), "Raw enum value doesn't match any cases");
  EXPECT_EQ((FfiError{FfiError::Kind::NotFound, "no such \"item\""}).errorDescription(),
            R"(VeskProvider.FfiError.NotFound(message: "no such \"item\""))");
  // The newline appears in the description as a backslash and an n, so the text stays on one line.
  EXPECT_EQ((FfiError{FfiError::Kind::NoActivePlan, "a\nb"}).errorDescription(),
            R"(VeskProvider.FfiError.NoActivePlan(message: "a\nb"))");
}

TEST(NativeValues, EqualityAndHashingCoverEveryField) {
  auto a = item();
  auto b = item();
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Item>{}(a), std::hash<Item>{}(b));
  b.held = PlanHold::noActivePlan;
  EXPECT_NE(a, b);
  // Unequal values may in principle share a hash; this expects these two not to, which shows that
  // held takes part in it.
  EXPECT_NE(std::hash<Item>{}(a), std::hash<Item>{}(b));

  FfiError x{FfiError::Kind::Other, "one"}, y{FfiError::Kind::Other, "two"};
  EXPECT_NE(x, y);
  EXPECT_NE(std::hash<FfiError>{}(x), std::hash<FfiError>{}(y));
  EXPECT_NE((FfiError{FfiError::Kind::Invalid, "one"}), x);

  // An absent optional and a present empty one differ, and so do the cases of a notice.
  std::unordered_set<SyncNotice> notices = {
      {SyncNotice::finished{"w", false, false, std::nullopt}},
      {SyncNotice::finished{"w", false, false, ""}},
      {SyncNotice::offline{"r"}},
      {SyncNotice::signInRequired{"r"}},
      {SyncNotice::online{}},
  };
  // The first two notices differ only in an absent against an empty text, and offline and
  // signInRequired carry the same "r", so all five stay apart only if presence and case count.
  EXPECT_EQ(notices.size(), 5u);
  EXPECT_TRUE(notices.contains({SyncNotice::offline{"r"}}));
  EXPECT_FALSE(notices.contains({SyncNotice::offline{"s"}}));

  StatusRecord s1{1, 0, {}, 0, 0, false, plan()};
  auto s2 = s1;
  // Changes one field of the nested plan only, which must reach the equality and the hash of the
  // outer record.
  s2.plan.deletionAt.reset();
  EXPECT_NE(s1, s2);
  EXPECT_NE(hashValue(s1), hashValue(s2));
}

}  // namespace
