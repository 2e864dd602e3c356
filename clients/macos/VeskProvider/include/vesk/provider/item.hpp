#pragma once

// What the file-provider framework sees of the core's entries and failures.
//
// FileProviderItem presents one Item record of the core as the framework's item: the
// workspace's root entry becomes the domain's root container (named after the workspace),
// every entry gets the same capabilities (read, write, move, rename, delete: 47), and its two
// version texts travel as the item version's two byte strings, so that the base version the
// framework hands back with a modification is the text the core gave.
//
// providerError turns a failure into the error the framework receives: the core's FfiError
// by its kind into the framework's or the system's codes, every other failure as it stands.
// planError is the upload error of a change the organisation's plan holds back.
//
//   auto item = std::make_shared<FileProviderItem>(record, ws.rootId, ws.name);
//   completion(item, std::nullopt);
//   ...
//   completion(nullptr, providerError(failure));
//
// Everything here is pure: no files, no locks, no calls into the core.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vesk/platform/error.hpp"
#include "vesk/platform/file_provider.hpp"
#include "vesk/provider/ffi_records.hpp"
#include "vesk/provider/shared.hpp"

namespace vesk::provider {

// Any failure that can end a request of the framework: the core's error, the bridge's own,
// one of the shared state, or an error value of the framework or the system (a failed copy,
// an error the extension makes itself).
using AnyError = std::variant<FfiError, FfiInternalError, VeskShared::Failure, platform::Error>;

// The failure's printed description, as it came (before providerError), for the log:
// `VeskProvider.FfiError.NotFound(message: "no such item")`,
// `Error Domain=NSCocoaErrorDomain Code=513 "text"`.
std::string printedDescription(const AnyError& error);

// The error the framework receives for `error`:
//
//   FfiError kind   domain        code    user information
//   NotSignedIn     file provider -1000   none
//   NotFound        file provider -1005   none
//   Offline         file provider -1004   none
//   NameTaken       file provider -1001   none
//   Forbidden       system        513     description = the message
//   NoActivePlan    file provider -2005   description = the message
//   StorageFull     file provider -1003   description = the message
//   Invalid, Other  system        512     description = the message
//
// A framework or system error comes back as it is. The bridge's errors and those of the
// shared state reach the framework as the runtime presents any other error: the domain
// names the type ("VeskProvider.FfiInternalError", "VeskProvider.VeskShared.Failure"), the
// code is the case's position (from 0) or 1, and the description is the error's text.
platform::Error providerError(const AnyError& error);

// The upload error of a change that `hold` keeps back, with `message` as its description or,
// without one, the hold's own text. Codes: no active plan -2005, storage full -1003.
platform::Error planError(PlanHold hold, std::optional<std::string> message);

class FileProviderItem final : public platform::ProviderItem {
 public:
  // The capabilities of every item: reading, writing, reparenting, renaming, deleting.
  static constexpr std::uint64_t allCapabilities = 47;

  FileProviderItem(Item item, std::string rootId, std::string workspaceName)
      : item_(std::move(item)),
        rootId_(std::move(rootId)),
        workspaceName_(std::move(workspaceName)) {}

  // The root container for the workspace's root entry, else the entry's id.
  static platform::ItemIdentifier identifier(std::string_view id, std::string_view rootId);

  const Item& item() const { return item_; }
  const std::string& rootId() const { return rootId_; }
  const std::string& workspaceName() const { return workspaceName_; }

  platform::ItemIdentifier itemIdentifier() const override;
  // The root container for the root, for an entry directly under the root and for one
  // without a parent.
  platform::ItemIdentifier parentItemIdentifier() const override;
  // The workspace's name for the root, whatever name the record carries.
  std::string filename() const override;
  // Folder for folders; for files the type of the name's extension, or plain data.
  std::optional<platform::UTType> contentType() const override;
  platform::OptionSet<platform::ItemCapabilities> capabilities() const override;
  platform::ItemVersion itemVersion() const override;
  // None for folders and for files of unknown size.
  std::optional<std::int64_t> documentSize() const override;
  bool isUploaded() const override { return !item_.syncing; }
  bool isUploading() const override { return item_.syncing && !item_.held; }
  std::optional<platform::Error> uploadingError() const override;

 private:
  Item item_;
  std::string rootId_;
  std::string workspaceName_;
};

}  // namespace vesk::provider
