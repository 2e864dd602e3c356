/*
 * Answers the system's file provider requests (look up, fetch, create, modify, delete, enumerate)
 * by passing them to the client that EngineHost gives out. Apart from enumerator(), each request
 * method gives run() a coroutine and an error callback; run() starts the coroutine on the shared
 * executor and returns a progress object without waiting. The coroutine obtains the workspace,
 * whose rootId stands for the system's root container, calls the engine and wraps the resulting
 * record. On success it calls the completion itself, and on failure it returns the error for run()
 * to report, so a request is answered once. The attached workspace is cached under lock_ for later
 * requests.
 */
#include "vesk/provider/extension.hpp"

#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cctype>
#include <fstream>
#include <random>
#include <system_error>

#include "vesk/provider/enumerator.hpp"
#include "vesk/types/uuid.hpp"

namespace vesk::provider {

namespace fs = std::filesystem;

using platform::CocoaErrorCode;
using platform::Error;
using platform::FileProviderErrorCode;
using platform::ItemFields;
using platform::ItemIdentifier;
using platform::ItemPtr;
using platform::UTType;

namespace {

// A new random UUID in upper-case hyphenated form, as the system prints them.
std::string newUuidText() {
  // One generator per thread, seeded on that thread's first call, so concurrent requests draw
  // names without a lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  types::Uuid id;
  // Each 64-bit draw fills eight bytes, lowest byte first, so the size of bytes must be a multiple
  // of eight; sixteen bytes take two draws.
  for (std::size_t i = 0; i < id.bytes.size(); i += 8) {
    std::uint64_t r = rng();
    for (std::size_t j = 0; j < 8; ++j) id.bytes[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
  }
  // The top four bits become 4, the mark of a random UUID: 0xB7 turns into 0x47.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  // The top two bits become binary 10, the standard UUID variant: 0xFF turns into 0xBF.
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  std::string text = id.to_string();
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The text goes in under the localized description key, so it travels with the error as its
// readable message.
Error describedCocoa(CocoaErrorCode code, std::string text) {
  return Error::cocoa(code, {{std::string(platform::localizedDescriptionKey), std::move(text)}});
}

// Removes a file the extension wrote for itself; a failure leaves it to the system's cleanup.
void removeQuietly(const fs::path& file) {
  // The error_code overload reports through its argument instead of throwing, and a file that is
  // already gone counts as no error.
  std::error_code ignored;
  fs::remove(file, ignored);
}

}  // namespace

// Compares two UTF-8 names as Unicode text, so "é" as one code point equals "e" followed by a
// combining accent. Equal bytes are settled first without ICU. If ICU can't supply or apply its
// normalizer the names count as different, which makes create() treat the child as no match.
bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;
  auto ua =
      icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
  auto ub =
      icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
  // ICU calls do nothing once status holds a failure, so the one check after both calls covers the
  // first as well.
  icu::UnicodeString na = nfc->normalize(ua, status);
  icu::UnicodeString nb = nfc->normalize(ub, status);
  return U_SUCCESS(status) && na == nb;
}

namespace {

// The parameters are taken by value because the coroutine outlives the call to run(); references
// would dangle at the first suspension. The error is logged in its printed form and handed on in
// the form providerError() gives it.
asio::awaitable<void> runTask(asio::awaitable<Outcome> operation, std::function<void(Error)> failed,
                              platform::ProgressPtr progress) {
  Outcome outcome = co_await std::move(operation);
  if (!outcome) {
    log().error(printedDescription(outcome.error()));
    failed(providerError(outcome.error()));
  }
  // Reached after a failure too, so the progress ends at its full count whichever way the request
  // went.
  progress->setCompletedUnitCount(progress->totalUnitCount());
}

}  // namespace

// Starts the operation detached: nobody awaits it, and its result leaves only through the
// completion or failed. The progress is shared with the task, which fills its single unit at the
// end.
platform::ProgressPtr run(asio::awaitable<Outcome> operation, std::function<void(Error)> failed) {
  auto progress = platform::Progress::withTotalUnitCount(1);
  asio::co_spawn(sharedConcurrentExecutor(),
                 runTask(std::move(operation), std::move(failed), progress), asio::detached);
  return progress;
}

FileProviderExtension::FileProviderExtension(platform::Domain domain) : domain_(std::move(domain)) {
  log().info(fmt::format("extension for {}", domain_.displayName));
}

// Returns the workspace, attaching on first use and answering from the cache afterwards. A failed
// attach is not cached, so the next request tries again.
asio::awaitable<std::expected<WorkspaceRecord, AnyError>> FileProviderExtension::workspace() {
  {
    // The lock is held for the look at the cache only and released before the co_await: a
    // coroutine may resume on another thread, and a mutex must be unlocked by the thread that
    // locked it. Two early requests can therefore both attach, and the later result replaces the
    // earlier.
    std::lock_guard lock(lock_);
    if (cachedWorkspace_) co_return *cachedWorkspace_;
  }
  auto client = EngineHost::client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto attached = co_await (*client)->attach(workspaceId());
  if (!attached) co_return std::unexpected(anyError(attached.error()));
  std::lock_guard lock(lock_);
  // The cache gets a copy first, as the return below moves the record out.
  cachedWorkspace_ = *attached;
  co_return std::move(*attached);
}

// Translates a system identifier to an engine id. The root container becomes the workspace's
// rootId and other identifiers pass through unchanged; FileProviderItem::identifier() is the
// inverse, and the two must stay in step.
std::string FileProviderExtension::engineId(const ItemIdentifier& identifier,
                                            const WorkspaceRecord& workspace) {
  if (identifier == ItemIdentifier::rootContainer()) return workspace.rootId;
  return identifier.rawValue;
}

// The item carries the root's id and the workspace's name along, since it needs both to present
// the root and the root's children without asking the engine.
ItemPtr FileProviderExtension::wrap(Item item, const WorkspaceRecord& workspace) {
  return std::make_shared<FileProviderItem>(std::move(item), workspace.rootId, workspace.name);
}

// ---------------------------------------------------------------------------------------
// Looking up an item

platform::ProgressPtr FileProviderExtension::item(ItemIdentifier identifier, platform::Request,
                                                  ItemCompletion completion) {
  // shared_from_this() needs the extension to be owned by a shared_ptr, and the pointer handed
  // over keeps it alive until the coroutine ends. The completion is copied into both arguments
  // rather than moved: their evaluation order is unspecified, and a move in one could leave the
  // other with an empty function.
  return run(lookUp(shared_from_this(), std::move(identifier), completion),
             [completion](Error error) { completion(nullptr, std::move(error)); });
}

asio::awaitable<Outcome> FileProviderExtension::lookUp(Self self, ItemIdentifier identifier,
                                                       ItemCompletion completion) {
  // The awaits and returns below set the pattern of the other operations: an error leaves before
  // the completion is called, so run() can report it without answering twice.
  auto ws = co_await self->workspace();
  if (!ws) co_return std::unexpected(std::move(ws.error()));
  auto client = EngineHost::client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto record = co_await (*client)->itemFor(engineId(identifier, *ws));
  if (!record) co_return std::unexpected(anyError(record.error()));
  // The engine can still return a record for a deleted item, so the flag is turned into the same
  // error code that a missing item gets.
  if (record->deleted) {
    co_return std::unexpected(Error::fileProvider(FileProviderErrorCode::NoSuchItem));
  }
  completion(wrap(*record, *ws), std::nullopt);
  co_return Outcome{};
}

// ---------------------------------------------------------------------------------------
// Fetching contents

platform::ProgressPtr FileProviderExtension::fetchContents(ItemIdentifier identifier,
                                                           std::optional<platform::ItemVersion>,
                                                           platform::Request,
                                                           FetchCompletion completion) {
  // The version argument is left unnamed because fetch() brings the current contents in any case.
  return run(fetch(shared_from_this(), std::move(identifier), completion),
             [completion](Error error) { completion(std::nullopt, nullptr, std::move(error)); });
}

asio::awaitable<Outcome> FileProviderExtension::fetch(Self self, ItemIdentifier identifier,
                                                      FetchCompletion completion) {
  auto ws = co_await self->workspace();
  if (!ws) co_return std::unexpected(std::move(ws.error()));
  auto client = EngineHost::client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  // Kept in a local since two engine calls use the same id, with a suspension between them.
  const std::string id = engineId(identifier, *ws);
  // The item is read before its contents: it may move on while they are fetched, and the
  // bytes must never go out under a later version than theirs, or that version's change
  // looks applied already. An earlier one only brings the same bytes down again.
  auto record = co_await (*client)->itemFor(id);
  if (!record) co_return std::unexpected(anyError(record.error()));
  // The current contents, whatever version the system asked for.
  auto cached = co_await (*client)->fetch(id, std::nullopt);
  if (!cached) co_return std::unexpected(anyError(cached.error()));

  fs::path directory;
  // The domain's own temporary directory is preferred. Without a manager, or when the manager has
  // none to give, the process's temporary directory serves instead; the empty Error only marks
  // that case and is not reported.
  auto manager = platform::FileProviderManager::forDomain(self->domain_);
  auto domainTemp = manager ? manager->temporaryDirectory()
                            : std::expected<fs::path, Error>(std::unexpected(Error{}));
  if (domainTemp) {
    directory = *domainTemp;
  } else {
    directory = fs::temp_directory_path();
  }
  // A fresh random name keeps parallel fetches of the same item from meeting on one path.
  const fs::path target = directory / newUuidText();
  std::error_code ec;
  // The completion receives a separate copy, so whatever happens to that file leaves the engine's
  // cached one alone.
  fs::copy_file(*cached, target, ec);
  if (ec) {
    // A copy cut short (a full disk, say) goes: left there, it would keep the disk full and
    // stop the next fetch as well.
    removeQuietly(target);
    co_return std::unexpected(Error::posix(ec));
  }
  // The record read before the fetch is the one sent with the bytes, which keeps the version no
  // later than the contents.
  completion(target, wrap(*record, *ws), std::nullopt);
  co_return Outcome{};
}

// ---------------------------------------------------------------------------------------
// Creating an item

platform::ProgressPtr FileProviderExtension::createItem(
    ItemPtr itemTemplate, platform::OptionSet<ItemFields>, std::optional<fs::path> contents,
    platform::OptionSet<platform::CreateItemOptions> options, platform::Request,
    ChangeCompletion completion) {
  return run(
      create(shared_from_this(), std::move(itemTemplate), std::move(contents), options, completion),
      [completion](Error error) { completion(nullptr, {}, false, std::move(error)); });
}

asio::awaitable<Outcome> FileProviderExtension::create(
    Self self, ItemPtr itemTemplate, std::optional<fs::path> contents,
    platform::OptionSet<platform::CreateItemOptions> options, ChangeCompletion completion) {
  auto ws = co_await self->workspace();
  if (!ws) co_return std::unexpected(std::move(ws.error()));
  auto client = EngineHost::client();
  if (!client) co_return std::unexpected(std::move(client.error()));

  // Links are refused before anything is listed or written. A missing type is let through and,
  // since isDir is then false, the item is created as a file.
  const std::optional<UTType> type = itemTemplate->contentType();
  if (type && (*type == UTType::symbolicLink() || *type == UTType::aliasFile())) {
    co_return std::unexpected(describedCocoa(CocoaErrorCode::FeatureUnsupported,
                                             "Vesk doesn't store symbolic links yet"));
  }
  const bool isDir = type && type->conformsTo(UTType::folder());
  const ItemIdentifier parent = itemTemplate->parentItemIdentifier();
  // The same translation as engineId(), applied to the parent.
  const std::string parentId =
      parent == ItemIdentifier::rootContainer() ? ws->rootId : parent.rawValue;
  const std::string name = itemTemplate->filename();

  // The system says here that the item may be known already, so the folder is searched first. A
  // child matches when it is of the same kind and its name is canonically equal: a folder "Notes"
  // doesn't match a file "Notes". A match is returned as it stands, nothing is created, and
  // EngineHost::changed() is not called.
  if (options.contains(platform::CreateItemOptions::MayAlreadyExist)) {
    auto children = co_await (*client)->children(parentId);
    if (!children) co_return std::unexpected(anyError(children.error()));
    for (const auto& child : *children) {
      if (child.isDir == isDir && canonicallyEqual(child.name, name)) {
        completion(wrap(child, *ws), {}, false, std::nullopt);
        co_return Outcome{};
      }
    }
  }

  std::optional<std::string> contentsPath;
  std::optional<fs::path> emptyFile;
  // Folders go to the engine without a path. A file always goes with one, so when the system
  // supplies no contents an empty temporary file stands in.
  if (!isDir) {
    if (contents) {
      contentsPath = contents->string();
    } else {
      emptyFile = fs::temp_directory_path() / newUuidText();
      std::ofstream out(*emptyFile, std::ios::binary);
      if (!out) {
        co_return std::unexpected(
            Error::posix(std::error_code(errno ? errno : EIO, std::generic_category())));
      }
      // The stream is closed before the path is handed over, so this code has no handle open while
      // the engine reads.
      out.close();
      contentsPath = emptyFile->string();
    }
  }

  auto created = co_await (*client)->create(ws->id, parentId, name, isDir, contentsPath);
  // The core has copied the empty file's (lack of) bytes, or failed: either way it is done
  // with the file.
  if (emptyFile) removeQuietly(*emptyFile);
  if (!created) co_return std::unexpected(anyError(created.error()));
  // The empty field set and the false tell the system that no field is still pending and that it
  // needn't fetch the contents back.
  completion(wrap(*created, *ws), {}, false, std::nullopt);
  EngineHost::changed();
  co_return Outcome{};
}

// ---------------------------------------------------------------------------------------
// Modifying an item

platform::ProgressPtr FileProviderExtension::modifyItem(
    ItemPtr item, platform::ItemVersion baseVersion, platform::OptionSet<ItemFields> changedFields,
    std::optional<fs::path> contents, platform::OptionSet<platform::ModifyItemOptions>,
    platform::Request, ChangeCompletion completion) {
  return run(modify(shared_from_this(), std::move(item), std::move(baseVersion), changedFields,
                    std::move(contents), completion),
             [completion](Error error) { completion(nullptr, {}, false, std::move(error)); });
}

asio::awaitable<Outcome> FileProviderExtension::modify(
    Self self, ItemPtr item, platform::ItemVersion baseVersion,
    platform::OptionSet<ItemFields> changedFields, std::optional<fs::path> contents,
    ChangeCompletion completion) {
  auto ws = co_await self->workspace();
  if (!ws) co_return std::unexpected(std::move(ws.error()));
  auto client = EngineHost::client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The item's identifier names the target; the other values of the item matter only for the
  // fields flagged as changed.
  const std::string id = engineId(item->itemIdentifier(), *ws);

  const bool contentsChanged = changedFields.contains(ItemFields::Contents);
  const bool nameChanged = changedFields.contains(ItemFields::Filename);
  const bool parentChanged = changedFields.contains(ItemFields::ParentItemIdentifier);
  // A change to other fields alone is not sent on. The engine's current item is returned with
  // nothing pending, which settles the request without a new version.
  if (!contentsChanged && !nameChanged && !parentChanged) {
    auto current = co_await (*client)->itemFor(id);
    if (!current) co_return std::unexpected(anyError(current.error()));
    completion(wrap(*current, *ws), {}, false, std::nullopt);
    co_return Outcome{};
  }

  // Only the metadata half of the base version goes to the engine. It is the text itemVersion()
  // handed out as bytes, decoded back.
  const std::string base = decodeUtf8(baseVersion.metadataVersion);
  std::optional<std::string> newName;
  std::optional<std::string> newParent;
  // A new name or folder goes only where it differs from the item's; new contents alone need
  // no look at the item first.
  if (nameChanged || parentChanged) {
    auto current = co_await (*client)->itemFor(id);
    if (!current) co_return std::unexpected(anyError(current.error()));
    // Each value is set only on a real difference. For a file moved from one folder to another
    // with both flags set but the same name, newName stays empty and newParent holds the new
    // folder's id.
    if (nameChanged && item->filename() != current->name) newName = item->filename();
    if (parentChanged) {
      const ItemIdentifier parent = item->parentItemIdentifier();
      newParent = parent == ItemIdentifier::rootContainer() ? ws->rootId : parent.rawValue;
      // A parent equal to the present one is taken back out. An item without a parentId has
      // nothing to compare with, so its newParent stays set.
      if (current->parentId && *current->parentId == *newParent) newParent.reset();
    }
  }
  std::optional<std::string> contentsPath;
  if (contentsChanged && contents) contentsPath = contents->string();

  // An empty optional means no change to that value. The call is made even when all three are
  // empty, and the item it returns answers the request.
  auto modified = co_await (*client)->modify(id, base, newParent, newName, contentsPath);
  if (!modified) co_return std::unexpected(anyError(modified.error()));
  completion(wrap(*modified, *ws), {}, false, std::nullopt);
  EngineHost::changed();
  co_return Outcome{};
}

// ---------------------------------------------------------------------------------------
// Deleting an item

platform::ProgressPtr FileProviderExtension::deleteItem(
    ItemIdentifier identifier, platform::ItemVersion baseVersion,
    platform::OptionSet<platform::DeleteItemOptions>, platform::Request,
    DeleteCompletion completion) {
  // Deletion has its own completion type, which takes only an optional error.
  return run(remove(shared_from_this(), std::move(identifier), std::move(baseVersion), completion),
             [completion](Error error) { completion(std::move(error)); });
}

asio::awaitable<Outcome> FileProviderExtension::remove(Self self, ItemIdentifier identifier,
                                                       platform::ItemVersion baseVersion,
                                                       DeleteCompletion completion) {
  auto ws = co_await self->workspace();
  if (!ws) co_return std::unexpected(std::move(ws.error()));
  const std::string id = engineId(identifier, *ws);
  // Checked on the engine id, so the root is caught whether it arrives as the root container or
  // under its own id. It comes before the client is asked for, so the refusal needs no engine
  // call.
  if (id == ws->rootId) {
    co_return std::unexpected(describedCocoa(CocoaErrorCode::FileWriteNoPermission,
                                             "Remove the workspace from the Vesk app"));
  }
  auto client = EngineHost::client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The delete is of the version the user was shown: one that moved on meanwhile is kept.
  auto deleted = co_await (*client)->delete_(id, decodeUtf8(baseVersion.metadataVersion));
  if (!deleted) co_return std::unexpected(anyError(deleted.error()));
  // No error means deleted. The change is announced after this point only, so a refused or failed
  // delete announces nothing.
  completion(std::nullopt);
  EngineHost::changed();
  co_return Outcome{};
}

std::expected<std::shared_ptr<platform::Enumerator>, Error> FileProviderExtension::enumerator(
    ItemIdentifier container, platform::Request) {
  // Made directly, without run() or an engine call here. The extension is passed as a shared
  // pointer, so it must already be owned by one.
  return std::make_shared<Enumerator>(shared_from_this(), std::move(container));
}

}  // namespace vesk::provider
