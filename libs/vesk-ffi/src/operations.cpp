// The asynchronous operations of the client object. Each checks its identifiers, runs its
// main work as one task on the runtime (on_rt) and converts what the task left into the
// exported records; the cached reads before and after the task need no network.

#include <charconv>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "on_rt.hpp"
#include "vesk/core/engine.hpp"
#include "vesk/types/utf8.hpp"
#include "vesk/ffi/client.hpp"

namespace vesk::ffi {
namespace {

using core::CoreError;
using core::engine::Engine;
using core::engine::EntryMeta;
using core::engine::LocalChange;
using core::engine::SaveBase;
using core::engine::SaveTarget;
using core::runtime::Task;
using types::Uuid;
using Client = std::shared_ptr<const VeskClient>;

// ----- the tasks: each owns its engine handle and arguments -------------------------------

Task<FfiResult<core::meta::WorkspaceInfo>> attach_task(Engine engine, Uuid workspace_id) {
  // Failures leave the core as CoreError and pass through converted, so the callers handle
  // FfiError alone.
  co_return converted(co_await engine.attach_workspace(workspace_id));
}

// Catches the workspace up from its change feed, with a full listing as the fallback. Success can
// also mean that the service was out of reach and nothing was applied.
Task<FfiResult<void>> pull_task(Engine engine, Uuid workspace_id) {
  auto applied = co_await engine.apply_changes(workspace_id);
  if (applied) co_return FfiResult<void>();
  // This test has to come before the conversion below: FfiError::from maps StaleCursor to
  // Kind::Other, after which it looks like any other failure.
  if (applied.error().is<CoreError::StaleCursor>()) {
    // The service no longer has the feed from our cursor: list the workspace again. Its
    // failures count whatever they are.
    co_return converted(co_await engine.resync(workspace_id));
  }
  // The kind decides, not the core error: a network failure, an HTTP 503 and an HTTP 429 all
  // become Offline here and end the pull quietly, while a Forbidden answer goes to the caller.
  FfiError error = FfiError::from(applied.error());
  // The service can't be reached now: the next pull catches up.
  if (error.kind == FfiError::Kind::Offline) co_return FfiResult<void>();
  co_return std::unexpected(std::move(error));
}

// The folder listed on the service, its children made items a slice at a time as the engine
// reads them back, so that the listing is never held as entries and items at once.
Task<FfiResult<std::vector<Item>>> list_task(Client self, Uuid folder_id) {
  // What the slice callback leaves for the coroutine. The callback can return only a core::Result,
  // so an FfiError from the item conversion is kept here with its kind intact.
  struct Made {
    std::vector<Item> items;
    std::optional<FfiError> failed;
  };
  // Shared ownership, because the callback is moved into the engine call while this coroutine
  // still reads the result afterwards.
  auto made = std::make_shared<Made>();
  Engine::ChildSlices each_slice = [self, made](std::vector<EntryMeta> slice,
                                                std::int64_t all) -> core::Result<void> {
    // Reserves for the whole listing, not for this slice. Once the capacity is there the call does
    // nothing on later slices. The count must not be negative, since the cast would turn it into a
    // huge size.
    made->items.reserve(static_cast<std::size_t>(all));
    // Each slice is converted by its own call, so workspace and adapter lookups are shared within
    // a slice but not between slices.
    auto items = self->items(slice);
    if (!items) {
      made->failed = std::move(items.error());
      // Only the message fits into the core error. It tells the engine that the slice failed; the
      // coroutine reports made->failed instead.
      return std::unexpected(CoreError::Unexpected{made->failed->message});
    }
    std::move(items->begin(), items->end(), std::back_inserter(made->items));
    return {};
  };
  // The task holds the client itself rather than an engine handle, because the callback needs its
  // item conversion. The parameter keeps the client alive across the wait.
  auto listed = co_await self->engine().refresh_children(folder_id, std::move(each_slice));
  // Checked before the engine's own result: a failed conversion would come back through it as
  // Unexpected, which maps to Kind::Other, and the real kind would be lost.
  if (made->failed) co_return std::unexpected(std::move(*made->failed));
  if (!listed) co_return std::unexpected(FfiError::from(listed.error()));
  // The move is needed: the vector is a member behind a shared pointer, so a plain co_return would
  // copy the whole list.
  co_return std::move(made->items);
}

// An empty optional is a successful answer without an entry; item_for_op turns it into NotFound.
Task<FfiResult<std::optional<EntryMeta>>> refresh_entry_task(Engine engine, Uuid id) {
  co_return converted(co_await engine.refresh_entry(id));
}

// Both branches yield a local path. With a version that version is fetched; without one the entry
// is hydrated.
Task<FfiResult<std::filesystem::path>> fetch_task(Engine engine, Uuid id,
                                                  std::optional<std::int64_t> version) {
  if (version) co_return converted(co_await engine.fetch_version(id, *version));
  co_return converted(co_await engine.hydrate(id));
}

// Records a new folder or file and yields the local change, whose entry_id create_op uses to read
// the entry back.
Task<FfiResult<LocalChange>> create_task(Engine engine, Uuid workspace_id, Uuid parent_id,
                                         std::string name, bool is_dir,
                                         std::optional<std::string> contents) {
  // Contents passed along with a folder are ignored.
  if (is_dir) co_return converted(engine.create_folder(workspace_id, parent_id, name));
  // Only absent contents are refused. An empty string is a present value, so an empty file can be
  // created.
  if (!contents)
    co_return std::unexpected(FfiError{FfiError::Kind::Invalid, "a new file needs contents"});
  SaveTarget target{SaveTarget::New{workspace_id, parent_id, std::move(name)}};
  co_return converted(co_await engine.save_local(std::move(*contents), std::move(target)));
}

// Applies the move or rename first and then the new contents, both against the same base version.
// A failed move returns before the contents are touched. With no change requested, the task
// succeeds without calling the engine.
Task<FfiResult<void>> modify_task(Engine engine, Uuid id, std::optional<Uuid> new_parent_id,
                                  std::optional<std::string> new_name,
                                  std::optional<std::int64_t> base,
                                  std::optional<std::string> contents) {
  // One engine call covers a move, a rename or both; the part that is not wanted goes in as an
  // empty optional.
  if (new_parent_id || new_name) {
    auto moved = engine.move_entry(id, new_parent_id, new_name, base);
    if (!moved) co_return std::unexpected(FfiError::from(moved.error()));
  }
  if (contents) {
    // A base of 7, from the text "v7", saves against Version{7}. Texts that name no version, such
    // as "pending", arrive as an empty base and save against Hydrated.
    SaveBase save_base = base ? SaveBase{SaveBase::Version{*base}} : SaveBase{SaveBase::Hydrated{}};
    auto saved = co_await engine.save_local(std::move(*contents),
                                            SaveTarget{SaveTarget::Existing{id, save_base}});
    if (!saved) co_return std::unexpected(FfiError::from(saved.error()));
  }
  co_return FfiResult<void>();
}

// The engine call is synchronous; wrapping it in a task lets delete_op run it through on_rt like
// the others.
Task<FfiResult<void>> delete_task(Engine engine, Uuid id, std::optional<std::int64_t> base) {
  auto deleted = engine.delete_entry(id, base);
  if (!deleted) co_return std::unexpected(FfiError::from(deleted.error()));
  co_return FfiResult<void>();
}

Task<FfiResult<core::engine::PlanStatus>> refresh_plan_task(Engine engine) {
  co_return converted(co_await engine.refresh_plan());
}

// ----- the operations: checks, the task, and the conversions after it ---------------------

Task<FfiResult<WorkspaceRecord>> attach_op(Client self, std::string workspace_id) {
  // A malformed id returns here, before any task is made.
  auto id = parse_id(workspace_id);
  if (!id) co_return std::unexpected(id.error());
  auto task = attach_task(self->engine(), *id);
  auto info = co_await on_rt(std::move(task));
  if (!info) co_return std::unexpected(info.error());
  co_return WorkspaceRecord{info->id.to_string(), info->name, info->root_entry_id.to_string()};
}

// Success does not prove contact with the service, because pull_task also reports it when offline.
Task<FfiResult<void>> pull_op(Client self, std::string workspace_id) {
  auto id = parse_id(workspace_id);
  if (!id) co_return std::unexpected(id.error());
  auto task = pull_task(self->engine(), *id);
  co_return co_await on_rt(std::move(task));
}

// Lists a folder from the service when possible and falls back to the cached children. Only an
// Offline failure leads to the fallback.
Task<FfiResult<std::vector<Item>>> children_op(Client self, std::string parent_id) {
  auto id = parse_id(parent_id);
  if (!id) co_return std::unexpected(id.error());
  const Engine& engine = self->engine();
  auto parent = converted(engine.entry(*id));
  if (!parent) co_return std::unexpected(parent.error());
  // The cached entry's own id is preferred to the one passed in, since items are exported under
  // adapter ids, which need not equal the entry id. For an uncached folder the given id is used as
  // it is.
  const Uuid folder = *parent ? (*parent)->id : *id;

  // A folder missing from the cache is still asked for, as the service may have it. Only a cached
  // folder marked local_only skips the request.
  if (!*parent || !(*parent)->local_only) {
    auto task = list_task(self, folder);
    auto listed = co_await on_rt(std::move(task));
    // Success and lasting failures are final: Forbidden is returned, for example, whereas an HTTP
    // 503 was mapped to Offline and goes on to the cache.
    if (listed || listed.error().kind != FfiError::Kind::Offline) co_return listed;
  }
  // The service does not know the folder yet, or can't be reached: the cache has its
  // children.
  auto kids = converted(engine.children(folder));
  if (!kids) co_return std::unexpected(kids.error());
  co_return self->items(*kids);
}

// A cached entry is answered at once, without asking the service whether it has changed. Only a
// miss starts a task.
Task<FfiResult<Item>> item_for_op(Client self, std::string id_text) {
  auto cached = self->entry(id_text);
  if (!cached) co_return std::unexpected(cached.error());
  // The first star unwraps the result and the second the optional, which the test has just shown
  // to be present.
  if (*cached) co_return self->item(**cached);

  auto id = parse_id(id_text);
  if (!id) co_return std::unexpected(id.error());
  auto task = refresh_entry_task(self->engine(), *id);
  auto fetched = co_await on_rt(std::move(task));
  if (!fetched) co_return std::unexpected(fetched.error());
  if (!*fetched) {
    co_return std::unexpected(
        FfiError{FfiError::Kind::NotFound, fmt::format("no item {}", id_text)});
  }
  co_return self->item(**fetched);
}

// Yields the path of the local copy as text, not the contents.
Task<FfiResult<std::string>> fetch_op(Client self, std::string id_text,
                                      std::optional<std::int64_t> version) {
  auto id = parse_id(id_text);
  if (!id) co_return std::unexpected(id.error());
  auto task = fetch_task(self->engine(), *id, version);
  auto path = co_await on_rt(std::move(task));
  if (!path) co_return std::unexpected(path.error());
  // The exported string must be UTF-8, so a path holding other bytes is converted lossily and may
  // then differ from the name on disk.
  co_return types::utf8::lossy(path->native());
}

Task<FfiResult<Item>> create_op(Client self, std::string workspace_id, std::string parent_id,
                                std::string name, bool is_dir,
                                std::optional<std::string> contents) {
  auto workspace = parse_id(workspace_id);
  if (!workspace) co_return std::unexpected(workspace.error());
  auto parent = parse_id(parent_id);
  if (!parent) co_return std::unexpected(parent.error());
  auto task = create_task(self->engine(), *workspace, *parent, std::move(name), is_dir,
                          std::move(contents));
  auto change = co_await on_rt(std::move(task));
  if (!change) co_return std::unexpected(change.error());

  // The change carries an id, not an entry, so the entry is read back from local state. The
  // returned item thus shows what was recorded.
  auto created = converted(self->engine().entry(change->entry_id));
  if (!created) co_return std::unexpected(created.error());
  // The entry was recorded a moment ago, so its absence is reported as Other and not as the
  // NotFound of an unknown id.
  if (!*created) co_return std::unexpected(other("the new item vanished"));
  co_return self->item(**created);
}

// Checks both ids before the task starts, so a malformed parent id cannot leave a half-applied
// change. The item returned is read again after the task.
Task<FfiResult<Item>> modify_op(Client self, std::string id_text, std::string base_version,
                                std::optional<std::string> new_parent_id,
                                std::optional<std::string> new_name,
                                std::optional<std::string> contents) {
  auto id = parse_id(id_text);
  if (!id) co_return std::unexpected(id.error());
  // Stays empty when no parent was given, which modify_task takes as no move.
  std::optional<Uuid> new_parent;
  if (new_parent_id) {
    auto parsed = parse_id(*new_parent_id);
    if (!parsed) co_return std::unexpected(parsed.error());
    new_parent = *parsed;
  }
  // A base text that names no version is no error: it becomes an empty optional.
  auto task = modify_task(self->engine(), *id, new_parent, std::move(new_name),
                          VeskClient::parse_base_version(base_version), std::move(contents));
  auto recorded = co_await on_rt(std::move(task));
  if (!recorded) co_return std::unexpected(recorded.error());

  // Reads through the client's own lookup with the original id text, which parses the id a second
  // time but gives the state after the change.
  auto entry = self->entry(id_text);
  if (!entry) co_return std::unexpected(entry.error());
  if (!*entry) co_return std::unexpected(FfiError{FfiError::Kind::NotFound, id_text});
  co_return self->item(**entry);
}

Task<FfiResult<void>> delete_op(Client self, std::string id_text, std::string base_version) {
  auto id = parse_id(id_text);
  if (!id) co_return std::unexpected(id.error());
  auto task =
      delete_task(self->engine(), *id, VeskClient::parse_base_version(base_version));
  co_return co_await on_rt(std::move(task));
}

// The web address is needed after the task, to build the billing link in the record.
Task<FfiResult<PlanRecord>> refresh_plan_op(Client self) {
  auto task = refresh_plan_task(self->engine());
  auto status = co_await on_rt(std::move(task));
  if (!status) co_return std::unexpected(status.error());
  co_return plan_record(*status, self->web_url());
}

}  // namespace

// Reads the version out of a text such as the metadata_version that make_item writes. "v12" and
// "v+12" give 12; "12", "v", "v0", "v-3", "v12x" and "pending" give nothing.
std::optional<std::int64_t> VeskClient::parse_base_version(std::string_view text) {
  if (!text.starts_with('v')) return std::nullopt;
  std::string_view number = text.substr(1);
  // A sign is part of the number's syntax; only a positive number names a version.
  if (number.starts_with('+')) number.remove_prefix(1);
  std::int64_t value = 0;
  const char* end = number.data() + number.size();
  // from_chars accepts a minus but no plus, hence the removal of one plus above. A second plus, as
  // in "v++3", is left for it to reject.
  auto [ptr, ec] = std::from_chars(number.data(), end, value);
  // The three tests cover no digits or a number too large for 64 bits, trailing characters, and
  // zero or negative values.
  if (ec != std::errc() || ptr != end || value <= 0) return std::nullopt;
  return value;
}

// The public methods are plain functions that hand a shared pointer and owned arguments to a
// coroutine, so neither the client nor the strings can go away while it is suspended.
// shared_from_this needs the client to be owned by a shared_ptr already and throws otherwise.
Task<FfiResult<WorkspaceRecord>> VeskClient::attach(std::string workspace_id) const {
  return attach_op(shared_from_this(), std::move(workspace_id));
}

Task<FfiResult<void>> VeskClient::pull(std::string workspace_id) const {
  return pull_op(shared_from_this(), std::move(workspace_id));
}

Task<FfiResult<std::vector<Item>>> VeskClient::children(std::string parent_id) const {
  return children_op(shared_from_this(), std::move(parent_id));
}

Task<FfiResult<Item>> VeskClient::item_for(std::string id) const {
  return item_for_op(shared_from_this(), std::move(id));
}

Task<FfiResult<std::string>> VeskClient::fetch(std::string id,
                                               std::optional<std::int64_t> version) const {
  return fetch_op(shared_from_this(), std::move(id), version);
}

Task<FfiResult<Item>> VeskClient::create(std::string workspace_id, std::string parent_id,
                                         std::string name, bool is_dir,
                                         std::optional<std::string> contents) const {
  return create_op(shared_from_this(), std::move(workspace_id), std::move(parent_id),
                   std::move(name), is_dir, std::move(contents));
}

Task<FfiResult<Item>> VeskClient::modify(std::string id, std::string base_version,
                                         std::optional<std::string> new_parent_id,
                                         std::optional<std::string> new_name,
                                         std::optional<std::string> contents) const {
  return modify_op(shared_from_this(), std::move(id), std::move(base_version),
                   std::move(new_parent_id), std::move(new_name), std::move(contents));
}

Task<FfiResult<void>> VeskClient::delete_item(std::string id, std::string base_version) const {
  return delete_op(shared_from_this(), std::move(id), std::move(base_version));
}

Task<FfiResult<PlanRecord>> VeskClient::refresh_plan() const {
  return refresh_plan_op(shared_from_this());
}

}  // namespace vesk::ffi
