/*
 * Pins the JSON text written for a session change and the reading of the reply to it. Writing is
 * compared as whole text, so member order and explicit nulls count as much as the values. Reading
 * is checked both for refusals, by their exact message, and for the forms that must be accepted.
 */
#include "vesk/types/sessions.hpp"

#include <gtest/gtest.h>

#include "record_support.hpp"

namespace vesk::types {
namespace {

using testing::body;
using testing::kId1;
using testing::kId2;
using testing::OutcomeCase;
using testing::read_error;
using testing::uuid;

TEST(RecordChange, WrittenBodies) {
  RecordChange create;
  create.op = SessionOp::Create;
  create.parent_id = uuid(kId1);
  create.name = "docs";
  create.kind = "dir";
  // `client_key` is the one member here that is left out when unset; the others are written as
  // null. The copy differs from `create` in nothing else, so the two rows show just that.
  RecordChange keyed = create;
  keyed.client_key = "k-1";
  RecordChange delete_by_change;
  delete_by_change.op = SessionOp::Delete;
  delete_by_change.change_id = uuid(kId2);
  struct Case {
    const char* what;
    const RecordChange& record;
    std::string expected;
  } cases[] = {
      {"create without key", create,
       body(R"({"op":"create","entry_id":null,"change_id":null,"base_version":null,)"
            R"("parent_id":"$1","parent_change_id":null,"name":"docs","kind":"dir"})")},
      {"create with key", keyed,
       body(R"({"op":"create","entry_id":null,"change_id":null,"base_version":null,)"
            R"("parent_id":"$1","parent_change_id":null,"name":"docs","kind":"dir",)"
            R"("client_key":"k-1"})")},
      {"delete by change id", delete_by_change,
       body(R"({"op":"delete","entry_id":null,"change_id":"$2","base_version":null,)"
            R"("parent_id":null,"parent_change_id":null,"name":null,"kind":null})")},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(c.record), c.expected) << c.what;
}

TEST(ChangeResponse, ReadingEdges) {
  // The outcome `<read>` stands for text that was accepted. The array form goes by position, so
  // its null members must still be present: four elements read, three do not, although an object
  // may leave those members out.
  OutcomeCase cases[] = {
      {"code without status", read_error<ChangeResponse>(R"({"code":"name_taken"})"),
       "missing field `status`"},
      {"duplicate change_id",
       read_error<ChangeResponse>(body(R"({"status":"ok","change_id":"$1","change_id":null})")),
       "duplicate field `change_id`"},
      {"array form of four", read_error<ChangeResponse>(R"(["ok",null,null,null])"), "<read>"},
      {"array form of three", read_error<ChangeResponse>(R"(["ok",null,null])"),
       "invalid length 3, expected struct ChangeResponse with 4 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

  // A missing member and a null one both read as absent, and an unknown member such as `later` is
  // skipped with all its nested values.
  for (const char* text : {R"({"status":"ok"})", R"({"status":"ok","change_id":null})",
                           R"({"status":"ok","later":{"x":[1,{"y":null}]},"message":null})"}) {
    auto r = json::read<ChangeResponse>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(r->status, Status::Ok);
    EXPECT_FALSE(r->code);
    EXPECT_FALSE(r->message);
    EXPECT_FALSE(r->change_id);
  }
}

}  // namespace
}  // namespace vesk::types
