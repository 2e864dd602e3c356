/*
 * Presents an engine item to the system and translates errors for it. FileProviderItem computes
 * the system's properties from the stored item, with the workspace's rootId and name used to show
 * the root as the root container. Errors of four kinds arrive as one variant: printedDescription()
 * gives the text for the log and providerError() the error the system receives. planError() words
 * the two plan-related holds, which uploadingError() attaches to an item whose change is held
 * back.
 */
#include "vesk/provider/item.hpp"

#include <fmt/format.h>

namespace vesk::provider {

namespace {

using platform::CocoaErrorCode;
using platform::Error;
using platform::FileProviderErrorCode;
using platform::ItemCapabilities;
using platform::ItemIdentifier;
using platform::UTType;

platform::UserInfo described(std::string text) {
  return {{std::string(platform::localizedDescriptionKey), std::move(text)}};
}

// Kinds that the system's own codes describe fully carry no text, while the others pass on the
// engine's message. Invalid and Other share the general write error after the switch. With no
// default label, the compiler can warn about a kind added later.
Error fromCore(const FfiError& e) {
  using K = FfiError::Kind;
  switch (e.kind) {
    case K::NotSignedIn:
      return Error::fileProvider(FileProviderErrorCode::NotAuthenticated);
    case K::NotFound:
      return Error::fileProvider(FileProviderErrorCode::NoSuchItem);
    case K::Offline:
      return Error::fileProvider(FileProviderErrorCode::ServerUnreachable);
    case K::NameTaken:
      return Error::fileProvider(FileProviderErrorCode::FilenameCollision);
    case K::Forbidden:
      return Error::cocoa(CocoaErrorCode::FileWriteNoPermission, described(e.message));
    case K::NoActivePlan:
      return Error::fileProvider(FileProviderErrorCode::CannotSynchronize, described(e.message));
    case K::StorageFull:
      return Error::fileProvider(FileProviderErrorCode::InsufficientQuota, described(e.message));
    case K::Invalid:
    case K::Other:
      break;
  }
  return Error::cocoa(CocoaErrorCode::FileWriteUnknown, described(e.message));
}

}  // namespace

// One overload per alternative of AnyError, as std::visit doesn't compile if one is missing. A
// platform error prints as Error Domain=D Code=5, followed by its description in quotes when it
// has one.
std::string printedDescription(const AnyError& error) {
  struct Describe {
    std::string operator()(const FfiError& e) const { return e.errorDescription(); }
    std::string operator()(FfiInternalError e) const {
      return fmt::format("VeskProvider.FfiInternalError.{}", caseName(e));
    }
    std::string operator()(const VeskShared::Failure& f) const { return f.description; }
    std::string operator()(const Error& e) const {
      auto text = fmt::format("Error Domain={} Code={}", e.domain, e.code);
      if (auto d = e.localizedDescription()) text += fmt::format(" \"{}\"", *d);
      return text;
    }
  };
  return std::visit(Describe{}, error);
}

// Engine errors go through fromCore() and platform errors pass unchanged. The other two get a
// domain of their own: an internal error uses its enum value as the code, so reordering that enum
// changes the codes, and a Failure always has code 1.
Error providerError(const AnyError& error) {
  struct Map {
    Error operator()(const FfiError& e) const { return fromCore(e); }
    Error operator()(FfiInternalError e) const {
      return Error{"VeskProvider.FfiInternalError", static_cast<std::int64_t>(e),
                   described(std::string(vesk::provider::errorDescription(e)))};
    }
    Error operator()(const VeskShared::Failure& f) const {
      return Error{"VeskProvider.VeskShared.Failure", 1, described(f.description)};
    }
    Error operator()(const Error& e) const { return e; }
  };
  return std::visit(Map{}, error);
}

// Uses the same codes as fromCore() does for a missing plan and full storage, so a held item and a
// failed request look alike to the system. A given message replaces the built-in text.
Error planError(PlanHold hold, std::optional<std::string> message) {
  switch (hold) {
    case PlanHold::noActivePlan:
      return Error::fileProvider(
          FileProviderErrorCode::CannotSynchronize,
          described(message.value_or("Your organisation has no active Vesk plan. The change is "
                                     "kept on this Mac and uploads when the plan is active.")));
    case PlanHold::storageFull:
      // Storage is handled after the switch, which leaves the function with a return on every
      // path.
      break;
  }
  return Error::fileProvider(
      FileProviderErrorCode::InsufficientQuota,
      described(message.value_or(
          "Your organisation's Vesk storage is full. The change is kept on this Mac.")));
}

// Identifiers are hyphenated hexadecimal UUID texts, for which comparing bytes is comparing
// them as Unicode text.
ItemIdentifier FileProviderItem::identifier(std::string_view id, std::string_view rootId) {
  // The root's engine id is swapped for the system's constant; engineId() in the extension turns
  // it back.
  if (id == rootId) return ItemIdentifier::rootContainer();
  return ItemIdentifier{std::string(id)};
}

ItemIdentifier FileProviderItem::itemIdentifier() const { return identifier(item_.id, rootId_); }

ItemIdentifier FileProviderItem::parentItemIdentifier() const {
  // The root container is the answer in three cases: no parent is recorded, the item is the root
  // itself, or the parent is the root. The test for a value comes first because the later
  // comparison dereferences it.
  if (item_.parentId && !item_.isRoot && *item_.parentId != rootId_) {
    return ItemIdentifier{*item_.parentId};
  }
  return ItemIdentifier::rootContainer();
}

std::string FileProviderItem::filename() const {
  // The root is shown under the workspace's name instead of its stored one.
  return item_.isRoot ? workspaceName_ : item_.name;
}

std::optional<UTType> FileProviderItem::contentType() const {
  // Folders are settled before the extension is looked at, so a folder called "notes.txt" stays a
  // folder. A file with an unknown extension falls back to plain data.
  if (item_.isDir) return UTType::folder();
  return UTType::withFilenameExtension(platform::pathExtension(item_.name), UTType::data())
      .value_or(UTType::data());
}

platform::OptionSet<ItemCapabilities> FileProviderItem::capabilities() const {
  // Every item gets the same set, the root included; deleting the root is refused later, in
  // FileProviderExtension::remove().
  return ItemCapabilities::AllowsReading | platform::OptionSet(ItemCapabilities::AllowsWriting) |
         ItemCapabilities::AllowsReparenting | ItemCapabilities::AllowsRenaming |
         ItemCapabilities::AllowsDeleting;
}

platform::ItemVersion FileProviderItem::itemVersion() const {
  // The system returns these bytes as the base version of a change or a delete, where the metadata
  // part is decoded and compared by the engine, so both texts must pass through unaltered.
  return {platform::dataOf(item_.contentVersion), platform::dataOf(item_.metadataVersion)};
}

std::optional<std::int64_t> FileProviderItem::documentSize() const {
  // A folder has no size to report, which differs from a file of size zero.
  if (item_.isDir) return std::nullopt;
  return item_.size;
}

std::optional<Error> FileProviderItem::uploadingError() const {
  // Only a held item has an error here. No message is stored with the hold, so planError() uses
  // its built-in text.
  if (!item_.held) return std::nullopt;
  return planError(*item_.held, std::nullopt);
}

}  // namespace vesk::provider
