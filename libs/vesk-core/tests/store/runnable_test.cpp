/*
 * Pins down which journal operations may run at a given moment, by passing short lists to
 * runnable() and comparing what it selects. Each list is written as Op values, which entries()
 * turns into numbered journal entries. A table of cases covers due times and conflicts, a second
 * test adds a parent lookup so that a delete sees the tree below its folder, and a third counts id
 * lookups. The lookups are plain lambdas, so no database is opened.
 */
#include <gtest/gtest.h>

#include <map>

#include "store_support.hpp"
#include "vesk/core/journal.hpp"

namespace vesk::core::journal {
namespace {

using testing::id_of;

// An operation is due when its next attempt is at or before this time: 1000 is selected, 1001
// still waits.
constexpr std::int64_t kNow = 1'000;
const Id kW = id_of(0xAAAA), kW2 = id_of(0xBBBB);
const Id kX = id_of(1), kY = id_of(2), kZ = id_of(3);
const Id kF = id_of(0x10), kG = id_of(0x11), kH = id_of(0x12);
const Id kGLocal = id_of(0x21);  // aliased to kG

struct Op {
  JournalOp op;
  Id entry;
  std::optional<Id> parent = std::nullopt;
  std::optional<Id> new_parent = std::nullopt;
  // Zero lies before kNow, so an operation is due unless its case sets a later time.
  std::int64_t next = 0;
  Id ws = kW;
};

struct Case {
  const char* name;
  std::vector<Op> ops;
  std::vector<int> want;  // indices of the selected ops
};

std::vector<JournalEntry> entries(const std::vector<Op>& ops) {
  std::vector<JournalEntry> out;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    JournalEntry e;
    // Numbers start at 1 and follow the list, so ord and position agree on which of two
    // conflicting operations came first.
    e.ord = static_cast<std::int64_t>(i) + 1;
    e.id = id_of(0x9000 + i);
    e.op = ops[i].op;
    e.workspace_id = ops[i].ws;
    e.entry_id = ops[i].entry;
    e.parent_id = ops[i].parent;
    e.new_parent_id = ops[i].new_parent;
    e.next_attempt_at = ops[i].next;
    out.push_back(e);
  }
  return out;
}

using O = JournalOp;

TEST(Runnable, Scenarios) {
  // An operation that is not selected can still block later ones. In the held-back chain, creating
  // kF waits until 1001, so creating kG inside it is held, and so is the write to kY inside kG;
  // only index 3 remains.
  const std::vector<Case> cases = {
      {"no active ops", {}, {}},
      {"two writes to one entry", {{O::Write, kX}, {O::Write, kX}}, {0}},
      {"a file in a folder being created",
       {{O::CreateFolder, kF, kH}, {O::CreateFile, kX, kF}},
       {0}},
      {"the folder's creation not due yet",
       {{O::CreateFolder, kF, kH, std::nullopt, kNow + 1}, {O::CreateFile, kX, kF}},
       {}},
      {"a move into a folder being renamed", {{O::Move, kF, kH}, {O::Move, kX, kH, kF}}, {0}},
      {"a move into a folder, then its delete", {{O::Move, kX, kH, kG}, {O::Delete, kG, kH}}, {0}},
      {"a delete by local id after an op under the server id",
       {{O::Write, kX, kG}, {O::Delete, kGLocal, kH}},
       {0}},
      {"parents compare as stored, not resolved",
       {{O::Write, kG}, {O::CreateFile, kX, kGLocal}},
       {0, 1}},
      {"a waiting move holds back creates and moves of its workspace",
       {{O::Move, kX, kH, kF, kNow + 1},
        {O::CreateFolder, kY, kG},
        {O::CreateFile, kZ, kG},
        {O::Write, id_of(4)},
        {O::Move, id_of(5), kG, kG},
        {O::CreateFile, id_of(6), kG, std::nullopt, 0, kW2}},
       {3, 5}},
      {"a waiting move holds back a later delete of its workspace",
       {{O::Move, kX, std::nullopt, kH, kNow + 1},
        {O::Delete, kF, kG},
        {O::Delete, kY, kG, std::nullopt, 0, kW2}},
       {2}},
      {"a waiting delete does not hold back a later delete",
       {{O::Delete, kF, kH, std::nullopt, kNow + 1}, {O::Delete, kX, kG}},
       {1}},
      {"a running delete holds back only new files",
       {{O::Delete, kX, kH},
        {O::CreateFile, kY, kG},
        {O::CreateFolder, kZ, kG},
        {O::Move, id_of(4), kG}},
       {0, 2, 3}},
      {"a held-back op still blocks what depends on it",
       {{O::CreateFolder, kF, kH, std::nullopt, kNow + 1},
        {O::CreateFolder, kG, kF},
        {O::Write, kY, kG},
        {O::Write, kZ}},
       {3}},
      {"due exactly now", {{O::Write, kX, std::nullopt, std::nullopt, kNow}}, {0}},
      {"order kept", {{O::Write, kZ}, {O::Write, kX}, {O::Write, kZ}, {O::Write, kY}}, {0, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ops = entries(c.ops);
    int calls = 0;
    // Maps the one aliased id to kG and leaves others unchanged, which is why deleting kGLocal
    // collides with an earlier write whose parent is kG.
    auto resolve = [&](const Id& id) {
      ++calls;
      return id == kGLocal ? kG : id;
    };
    auto got = runnable(ops, kNow, resolve);
    std::vector<JournalEntry> want;
    // Expected entries are copied from the input, so the comparison covers whole entries and their
    // order.
    for (int i : c.want) want.push_back(ops[static_cast<std::size_t>(i)]);
    EXPECT_EQ(got, want);
    if (ops.empty()) {
      EXPECT_EQ(calls, 0);
    }
  }
}

// With the tree at hand, a folder's delete waits for earlier operations that name a folder at
// any depth below it; the climb stops at a folder already seen and survives a cycle.
TEST(Runnable, ADeleteWaitsForOperationsNamingAFolderAtAnyDepthBelowIt) {
  // kH holds kF, which holds kG; kY and kZ form a cycle.
  std::map<Id, Id> parents = {{kF, kH}, {kG, kF}, {kY, kZ}, {kZ, kY}};
  std::map<Id, int> climbed;
  // Reads the map by reference: replacing parents later in the test changes the tree seen here.
  auto parent_of = [&](const Id& id) -> std::optional<Id> {
    ++climbed[id];
    auto it = parents.find(id);
    if (it == parents.end()) return std::nullopt;
    return it->second;
  };
  auto same = [](const Id& id) { return id; };
  auto ops =
      entries({{O::CreateFile, kX, kG, std::nullopt, kNow + 1}, {O::Delete, kH, id_of(0x99)}});
  // The waiting create names kG, and the climb kG, kF, kH reaches the folder being deleted, so
  // neither operation is selected.
  EXPECT_TRUE(runnable(ops, kNow, same, parent_of).empty());
  // Without the tree only the folder's own children hold the delete back.
  EXPECT_EQ(runnable(ops, kNow, same).size(), 1u);

  // Writes and deletes name no folder: the folder their entry is in holds the delete back.
  const Id in_g = id_of(0x30), in_h = id_of(0x31);
  parents = {{kF, kH}, {kG, kF}, {kY, kZ}, {kZ, kY}, {in_g, kG}, {in_h, kH}};
  for (auto first : {O::Write, O::Delete}) {
    SCOPED_TRACE(word(first));
    EXPECT_EQ(runnable(entries({{first, in_g}, {O::Delete, kH}}), kNow, same, parent_of).size(),
              1u);
    // in_h sits in kH, which is above kF and not below it, so the delete of kF has nothing to wait
    // for.
    EXPECT_EQ(runnable(entries({{first, in_h}, {O::Delete, kF}}), kNow, same, parent_of).size(),
              2u);
  }

  climbed.clear();
  // These operations share ancestors: kG lies below kF, and kY leads to kZ and back. A climb
  // without memory would repeat folders or never end.
  ops = entries({{O::Write, id_of(7), kG}, {O::Write, id_of(8), kF}, {O::Move, id_of(9), kY, kY}});
  EXPECT_EQ(runnable(ops, kNow, same, parent_of).size(), 3u);
  // Each folder is climbed from once at most.
  for (const auto& [id, n] : climbed) EXPECT_EQ(n, 1) << id.to_string();
}

// Resolving: only folders, destinations and the entry of a delete are looked up.
TEST(Runnable, ResolvesAtMostThreeIdsPerOp) {
  std::map<Id, int> asked;
  auto resolve = [&](const Id& id) {
    ++asked[id];
    return id;
  };
  auto ops = entries({{O::Move, kX, kF, kG}, {O::Delete, kY, kH}, {O::Write, kZ}});
  (void)runnable(ops, kNow, resolve);
  // kX and kZ are absent because the entry of a move or a write is not resolved.
  EXPECT_EQ(asked, (std::map<Id, int>{{kF, 1}, {kG, 1}, {kH, 1}, {kY, 1}}));
}

}  // namespace
}  // namespace vesk::core::journal
