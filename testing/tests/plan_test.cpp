// Plan refusals: every write refused with the plan's status while switched on, and the
// entitlement answer that matches.

#include <fmt/format.h>

#include "support.hpp"
#include "vesk/types/changes.hpp"
#include "vesk/types/entitlement.hpp"
#include "vesk/types/fs.hpp"
#include "vesk/types/uploads.hpp"

namespace vesk::testing::test {
namespace {

using types::Status;
using types::Uuid;

// Switches the fake's plan refusals on and off and checks that writes fail with the matching HTTP
// code and status while a read still succeeds. Each test gets its own server with one workspace
// and one folder, and creating that folder is the one change recorded before the test body runs.
// The refusal is set on the server object, while its effect is read from HTTP answers. The members
// are initialised from one another, top to bottom, so their order has to stay.
struct Plan : ::testing::Test {
  std::unique_ptr<FakeService> fake = start_fake();
  types::Workspace ws = fake->add_workspace("Docs");
  Uuid root = ws.root_entry_id;
  types::Entry folder = fake->add_folder(root, "docs");

  Answer create(const std::string& name, const std::string& key = {}) {
    return call(*fake, "POST", "/v1/entries", json(types::CreateFolder{root, name}), key);
  }
  // Uses a fixed key and the version of a freshly made folder, so it counts on the folder being
  // untouched since the fixture was set up.
  Answer batch_delete() {
    return call(*fake, "POST", "/v1/entries/batch",
                fmt::format(R"({{"ops":[{{"op":"delete","entry_id":"{}","expected_version":1,)"
                            R"("idempotency_key":"b1"}}]}})",
                            folder.id.to_string()));
  }
  Answer begin(const std::string& name) {
    types::BeginUpload b;
    b.parent_id = root;
    b.name = name;
    // With a size of zero, a storage call without a body delivers the whole content.
    b.size = 0;
    b.sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    return call(*fake, "POST", "/v1/uploads", json(b));
  }
  Answer commit(const Uuid& upload) {
    return call(*fake, "POST", "/v1/uploads/" + upload.to_string() + "/commit");
  }
  types::EntitlementResponse entitlement() {
    return read<types::EntitlementResponse>(call(*fake, "GET", "/v1/entitlement"));
  }
};

TEST_F(Plan, RefusesEveryWriteUntilSwitchedOff) {
  // An upload started before the refusal cannot be committed while it lasts.
  auto open = read<types::UploadResponse>(begin("early.txt"));
  ASSERT_TRUE(open.put);
  ASSERT_EQ(storage(*open.put).status, 200);

  struct Case {
    FakeService::PlanRefusal refusal;
    int http;
    Status status;
  } cases[] = {
      {FakeService::PlanRefusal::Entitlement, 402, Status::Entitlement},
      {FakeService::PlanRefusal::QuotaExceeded, 403, Status::QuotaExceeded},
  };
  for (const auto& c : cases) {
    fake->set_plan_refusal(c.refusal);
    // The braced list sends all three requests before the first check. Both rounds use the key
    // "k1": had the 402 of the first round been stored under it, the second round would get 402
    // again instead of 403.
    for (const Answer& a : {create("new", "k1"), begin("late.txt"), commit(open.upload.id)}) {
      EXPECT_EQ(a.status, c.http);
      EXPECT_EQ(read<types::CommitResponse>(a).status, c.status);
    }
    // A batch reports the refusal per operation, so the status is taken from its single result and
    // not from the HTTP code.
    auto batch = read<types::BatchResponse>(batch_delete());
    ASSERT_EQ(batch.results.size(), 1u);
    EXPECT_EQ(batch.results[0].status, c.status);
    // Reads still work.
    EXPECT_EQ(call(*fake, "GET", "/v1/entries/" + root.to_string() + "/children").status, 200);
  }
  EXPECT_EQ(fake->last_seq(ws.id), 1);  // nothing changed

  // Switched off, the same requests land, the refused keys included.
  fake->set_plan_refusal(FakeService::PlanRefusal::None);
  EXPECT_EQ(read<types::CommitResponse>(create("new", "k1")).status, Status::Ok);
  EXPECT_EQ(read<types::CommitResponse>(commit(open.upload.id)).status, Status::Ok);
  EXPECT_EQ(read<types::BatchResponse>(batch_delete()).results[0].status, Status::Ok);
  EXPECT_EQ(begin("late.txt").status, 200);
}

TEST_F(Plan, EntitlementAnswersToMatchTheRefusal) {
  // Set first to show that a refusal overrides this body without discarding it: "locked" has to
  // come back at the end.
  fake->set_entitlement(R"({"state":"locked"})");
  fake->set_plan_refusal(FakeService::PlanRefusal::Entitlement);
  auto inactive = entitlement();
  EXPECT_EQ(inactive.state, types::EntitlementState::ReadOnly);
  EXPECT_TRUE(inactive.can_read);
  EXPECT_FALSE(inactive.can_write);

  fake->set_plan_refusal(FakeService::PlanRefusal::QuotaExceeded);
  auto full = entitlement();
  EXPECT_EQ(full.state, types::EntitlementState::Full);
  EXPECT_TRUE(full.can_write);
  ASSERT_TRUE(full.storage_quota_bytes);
  EXPECT_GE(full.storage_used_bytes, *full.storage_quota_bytes);

  // Off again: the body set before answers.
  fake->set_plan_refusal(FakeService::PlanRefusal::None);
  EXPECT_EQ(call(*fake, "GET", "/v1/entitlement").body, R"({"state":"locked"})");
}

}  // namespace
}  // namespace vesk::testing::test
