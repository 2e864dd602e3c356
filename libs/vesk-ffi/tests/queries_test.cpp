/*
 * Drives the client's read calls against a fake service and compares whole records, so both values
 * and error texts are pinned. The usual path is to put data on the fake, attach the workspace, let
 * the engine fetch children, then query the client. Engine calls wrapped in run() must finish
 * before the query, because the client answers from what the engine has already stored. An anchor
 * read before a fetch marks where the change list should begin. The last two tests need no such
 * path: they hand made-up entries and plan states straight to the conversion code.
 */
#include <gtest/gtest.h>

#include <set>

#include "client_support.hpp"
#include "vesk/core/plan.hpp"

namespace vesk::ffi::test {
namespace {

using core::engine::EntryMeta;
using core::engine::PlanStatus;
using core::plan::PlanState;
using types::Uuid;

// Dereferences the parse result unchecked, so pass only literals that are well-formed UUIDs.
Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

TEST_F(ClientFixture, AFreshClientIsPausedAndOpeningSentNothing) {
  // Read before the queries below, so that a request found here cannot have come from them.
  EXPECT_TRUE(fake->requests().empty());
  EXPECT_TRUE(client->is_paused());
  auto status = client->status();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->paused);
  EXPECT_EQ(status->queued, 0u);
  EXPECT_EQ(status->failed, 0u);
  EXPECT_TRUE(status->conflicts.empty());
  EXPECT_EQ(status->cache_max_bytes, 1u << 20);
  EXPECT_EQ(status->plan.state, "active");
  EXPECT_EQ(status->plan.headline, "Active");
  EXPECT_EQ(status->plan.billing_url, fake->base_url() + "/dashboard/billing");
  // The order is queued, then failed: the failed-change test further down sees {0, 1} after one
  // failure.
  EXPECT_EQ(client->queue_counts(), (std::vector<std::uint64_t>{0, 0}));
}

TEST_F(ClientFixture, IdsThatAreNoUuidsAreRefusedBeforeTheEngineIsAsked) {
  // One expected value serves all four calls, since each must refuse the id with the same kind and
  // echo the refused text after the colon.
  const FfiError invalid{FfiError::Kind::Invalid, "not an id: nope"};
  EXPECT_EQ(client->all_items("nope").error(), invalid);
  EXPECT_EQ(client->changes("nope", 0).error(), invalid);
  EXPECT_EQ(client->acknowledge_conflict("nope").error(), invalid);
  EXPECT_EQ(client->entry("nope").error(), invalid);
}

TEST_F(ClientFixture, AcknowledgingWithoutAnOpenNoticeIsNotFound) {
  // This id is well formed, so it passes parsing and reaches the lookup. That is why the answer is
  // NotFound and not Invalid.
  const std::string id = "0190f3a0-0000-7000-8000-000000000001";
  auto r = client->acknowledge_conflict(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (FfiError{FfiError::Kind::NotFound,
                                 "not found: no open conflict notice for journal op " + id}));
}

// Acknowledging a failed change dismisses it: it is no longer counted, and the new folder it
// made stays on this device.
TEST_F(ClientFixture, AcknowledgingAFailedChangeDismissesItAndKeepsTheEntry) {
  auto ws = fake->add_workspace("Docs");
  const auto& engine = client->engine();
  ASSERT_TRUE(run(engine.attach_workspace(ws.id)));
  auto made = engine.create_folder(ws.id, ws.root_entry_id, "Reports");
  ASSERT_TRUE(made);
  auto op = engine.journal_entry(made->journal_id);
  // The outer check is for a lookup that worked, the inner one for a journal row that exists; both
  // must hold before the double dereference below.
  ASSERT_TRUE(op && *op);
  // Failing the operation by hand needs no sync loop. It moves the change from queued to failed,
  // which the count {0, 1} shows.
  ASSERT_TRUE(engine.fail(**op, core::CoreError::Invalid{"name refused"}));
  EXPECT_EQ(client->queue_counts(), (std::vector<std::uint64_t>{0, 1}));

  const std::string id = made->journal_id.to_string();
  ASSERT_TRUE(client->acknowledge_conflict(id));
  EXPECT_EQ(client->queue_counts(), (std::vector<std::uint64_t>{0, 0}));
  // value() unwraps the lookup itself, so the check is on the inner optional: the lookup succeeds
  // and finds no row. The entry is stored apart from its journal row and outlives it.
  EXPECT_FALSE(engine.journal_entry(made->journal_id).value());
  auto kept = engine.entry(made->entry_id);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->name, "Reports");
  // Done with it: a second acknowledgement finds nothing.
  EXPECT_EQ(client->acknowledge_conflict(id).error(),
            (FfiError{FfiError::Kind::NotFound,
                      "not found: no open conflict notice for journal op " + id}));
}

TEST_F(ClientFixture, ItemsAndChangesOfAnAttachedWorkspace) {
  auto ws = fake->add_workspace("Docs");
  auto docs = fake->add_folder(ws.root_entry_id, "docs");
  auto file = fake->add_file(ws.root_entry_id, "a.txt", "hello");
  const auto& engine = client->engine();
  ASSERT_TRUE(run(engine.attach_workspace(ws.id)));
  // Taken after attaching but before the children are fetched, so both children count as changes
  // after this anchor.
  auto before = client->anchor();
  ASSERT_TRUE(before);
  ASSERT_TRUE(run(engine.refresh_children(ws.root_entry_id)));

  auto items = client->all_items(ws.id.to_string());
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 2u);  // the root is left out
  std::map<std::string, Item> by_name;
  // Indexing by name keeps the checks independent of the order of items. Looking up a missing name
  // would add an empty Item, whose fields then fail the checks below.
  for (const auto& i : *items) by_name[i.name] = i;
  const Item& d = by_name["docs"];
  EXPECT_EQ(d.id, docs.id.to_string());
  EXPECT_EQ(d.parent_id, ws.root_entry_id.to_string());
  EXPECT_EQ(d.workspace_id, ws.id.to_string());
  EXPECT_TRUE(d.is_dir);
  EXPECT_FALSE(d.is_root);
  const Item& f = by_name["a.txt"];
  EXPECT_FALSE(f.is_dir);
  // "hello" is five bytes.
  EXPECT_EQ(f.size, 5);
  // With no local edit, the content version is the server's digest, while the metadata version is
  // the letter v followed by the version number.
  EXPECT_EQ(f.content_version, *file.version->sha256);
  EXPECT_EQ(f.metadata_version, fmt::format("v{}", file.version->number));
  EXPECT_FALSE(f.syncing);
  EXPECT_FALSE(f.held);

  auto changed = client->changes(ws.id.to_string(), *before);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(changed->anchor, *client->anchor());
  // A lower bound, so other entries recorded in the same range do not break the test.
  EXPECT_GE(changed->items.size(), 2u);
  // Asking again from the returned anchor must give empty lists and the same anchor, so a caller
  // that keeps asking settles when nothing happens.
  auto none = client->changes(ws.id.to_string(), changed->anchor);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (Changes{{}, {}, changed->anchor}));

  // A well-formed id of no attached workspace has no items.
  auto unknown = client->all_items("0190f3a0-0000-7000-8000-0000000000ff");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
}

TEST_F(ClientFixture, ChangesComeAPageAtATime) {
  auto ws = fake->add_workspace("Docs");
  auto folder = fake->add_folder(ws.root_entry_id, "big");
  // One full page plus 500, so the list must split into exactly two answers.
  constexpr std::int64_t kFiles = VeskClient::kChangesPage + 500;
  std::vector<std::pair<std::string, std::string>> files;
  // Zero padding gives each file a distinct name of equal length: 7 becomes f00007.
  for (std::int64_t i = 0; i < kFiles; ++i) files.emplace_back(fmt::format("f{:05}", i), "x");
  fake->add_files(folder.id, std::move(files));
  const auto& engine = client->engine();
  ASSERT_TRUE(run(engine.attach_workspace(ws.id)));
  auto before = client->anchor();
  ASSERT_TRUE(before);
  // Only the folder's children are fetched after the anchor was read, so the changes number
  // exactly kFiles. A further entry changed here would make the second page 501.
  ASSERT_TRUE(run(engine.refresh_children(folder.id)));
  const std::int64_t current = *client->anchor();

  // A set drops repeats, so it reaches kFiles only if the two pages neither overlap nor leave a
  // gap between them.
  std::set<std::string> seen;
  auto first = client->changes(ws.id.to_string(), *before);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(static_cast<std::int64_t>(first->items.size()), VeskClient::kChangesPage);
  EXPECT_LT(first->anchor, current) << "more follow: the anchor is the last change given";
  for (const auto& i : first->items) seen.insert(i.id);

  // Continues from the first page's own anchor. Continuing from the current anchor instead would
  // skip the 500 files still to come.
  auto rest = client->changes(ws.id.to_string(), first->anchor);
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(rest->items.size(), 500u);
  EXPECT_EQ(rest->anchor, current);
  for (const auto& i : rest->items) seen.insert(i.id);
  EXPECT_EQ(static_cast<std::int64_t>(seen.size()), kFiles) << "each change given once";
}

TEST_F(ClientFixture, ItemOfAnEntry) {
  auto ws = fake->add_workspace("Docs");
  ASSERT_TRUE(run(client->engine().attach_workspace(ws.id)));
  const Uuid root = ws.root_entry_id;
  const Uuid parent = uuid("0190f3a0-0000-7000-8000-0000000000aa");
  const Uuid self = uuid("0190f3a0-0000-7000-8000-0000000000bb");
  const Uuid unattached = uuid("0190f3a0-0000-7000-8000-0000000000cc");

  // Starts from a plain child in the attached workspace, with no version, digest or local content,
  // then applies the case's edit. Each case therefore states only what differs.
  auto meta = [&](auto edit) {
    EntryMeta e;
    e.id = self;
    e.workspace_id = ws.id;
    e.parent_id = parent;
    e.name = "n";
    edit(e);
    return e;
  };
  // The field hold is the input, the plan's reason for holding changes back; held is what the item
  // should report. They differ when the entry has nothing waiting to be sent.
  struct Case {
    const char* what;
    EntryMeta entry;
    std::optional<PlanHold> hold;
    bool is_root;
    std::optional<std::string> parent_id;
    std::string content_version, metadata_version;
    bool syncing;
    std::optional<PlanHold> held;
    std::optional<std::int64_t> size;
  } cases[] = {
      {"no parent, workspace not attached", meta([&](EntryMeta& e) {
         // Having no parent is enough to make an entry a root, even when its workspace is not
         // attached.
         e.parent_id.reset();
         e.workspace_id = unattached;
       }),
       std::nullopt, true, std::nullopt, "none", "pending", false, std::nullopt, std::nullopt},
      {"the workspace's root entry with a parent", meta([&](EntryMeta& e) { e.id = root; }),
       std::nullopt, true, std::nullopt, "none", "pending", false, std::nullopt, std::nullopt},
      {"a parent, workspace not attached", meta([&](EntryMeta& e) { e.workspace_id = unattached; }),
       std::nullopt, false, parent.to_string(), "none", "pending", false, std::nullopt,
       std::nullopt},
      {"created here, not uploaded", meta([&](EntryMeta& e) {
         // Local values win over the server's: size is 4 and not 9, and the content version is the
         // local digest. Being local only also makes the item syncing, though the entry's own
         // syncing flag is not set here.
         e.local_only = true;
         e.local_sha256 = "local";
         e.local_size = 4;
         e.size = 9;
       }),
       PlanHold::NoActivePlan, false, parent.to_string(), "local", "pending", true,
       PlanHold::NoActivePlan, 4},
      {"version 3, server digest, idle", meta([&](EntryMeta& e) {
         // The plan hold is passed in but not reported, because this entry has no change waiting.
         e.version_number = 3;
         e.sha256 = "server";
         e.size = 9;
       }),
       PlanHold::StorageFull, false, parent.to_string(), "server", "v3", false, std::nullopt, 9},
      {"version 3, no digest", meta([&](EntryMeta& e) { e.version_number = 3; }), std::nullopt,
       false, parent.to_string(), "v3", "v3", false, std::nullopt, std::nullopt},
      {"version 12, an active operation", meta([&](EntryMeta& e) {
         // Version 12 is known, yet the metadata version reads pending while an operation is
         // active, and the local digest takes precedence over the server's.
         e.version_number = 12;
         e.sha256 = "server";
         e.local_sha256 = "local";
         e.syncing = true;
       }),
       PlanHold::StorageFull, false, parent.to_string(), "local", "pending", true,
       PlanHold::StorageFull, std::nullopt},
  };
  for (const auto& c : cases) {
    // Takes the entry as an argument, so these entries need not exist in the engine. The attached
    // workspace matters for recognising its root entry.
    auto item = client->item_held(c.entry, c.hold);
    ASSERT_TRUE(item) << c.what << ": " << item.error().message;
    EXPECT_EQ(item->is_root, c.is_root) << c.what;
    EXPECT_EQ(item->parent_id, c.parent_id) << c.what;
    EXPECT_EQ(item->content_version, c.content_version) << c.what;
    EXPECT_EQ(item->metadata_version, c.metadata_version) << c.what;
    EXPECT_EQ(item->syncing, c.syncing) << c.what;
    EXPECT_EQ(item->held, c.held) << c.what;
    EXPECT_EQ(item->size, c.size) << c.what;
    EXPECT_EQ(item->id, c.entry.id.to_string()) << c.what;
    EXPECT_EQ(item->workspace_id, c.entry.workspace_id.to_string()) << c.what;
  }
}

TEST(PlanRecord, StatesHeadlinesAndBillingLink) {
  struct Case {
    PlanState state;
    const char* word;
    const char* headline;
  } cases[] = {
      {PlanState::Active, "active", "Active"},
      {PlanState::ReadOnly, "read_only", "Paused: the plan has ended, files are read-only"},
      {PlanState::Inactive, "inactive", "Paused: no active plan"},
      {PlanState::StorageFull, "storage_full", "Paused: storage full"},
  };
  for (const auto& c : cases) {
    PlanStatus status;
    status.state = c.state;
    PlanRecord r = plan_record(status, "https://app.example");
    EXPECT_EQ(r.state, c.word);
    EXPECT_EQ(r.headline, c.headline);
  }
  // Zero, one or three trailing slashes must give the same link, with a single slash before the
  // path.
  for (const char* web :
       {"https://app.example", "https://app.example/", "https://app.example///"}) {
    EXPECT_EQ(plan_record(PlanStatus{}, web).billing_url, "https://app.example/dashboard/billing")
        << web;
  }

  PlanStatus held;
  held.state = PlanState::Inactive;
  held.message = "renew";
  held.held = 4;
  // The entitlement is optional and must be created before its fields can be set.
  held.entitlement.emplace();
  held.entitlement->plan = "team";
  held.entitlement->deletion_at = "2027-01-01T00:00:00Z";
  PlanRecord r = plan_record(held, "https://app.example");
  EXPECT_EQ(r.message, "renew");
  EXPECT_EQ(r.held, 4u);
  EXPECT_EQ(r.plan, "team");
  EXPECT_EQ(r.deletion_at, "2027-01-01T00:00:00Z");
  // Without an entitlement there is no plan name to report, so the field stays empty.
  EXPECT_FALSE(plan_record(PlanStatus{}, "https://app.example").plan);
}

}  // namespace
}  // namespace vesk::ffi::test
