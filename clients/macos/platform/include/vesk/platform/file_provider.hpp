#pragma once

// The file-provider framework: the system mirrors a provider's items into a folder per
// domain and calls the provider's replicated extension (one instance per domain) to look up,
// fetch, create, modify and delete items and to enumerate containers.
//
// Two sides meet here. The extension implements ReplicatedExtension and Enumerator and hands
// out ProviderItem objects; it calls FileProviderManager to list the domains, to signal that a
// container's enumeration changed or that an error is resolved, and to find the domain's
// temporary directory. The system side (a program playing the operating system, or a test)
// registers the domains with their Hooks, receives those signals and drives the extension.
//
//   FileProviderManager::add(Domain{DomainIdentifier{"ws-1"}, "Team"}, hooks);
//   FileProviderManager::getDomains([](std::vector<Domain> domains, auto error) {
//     for (const auto& d : domains)
//       if (auto m = FileProviderManager::forDomain(d))
//         m->signalEnumerator(ItemIdentifier::workingSet(), [](auto) {});
//   });
//
// Completions of the manager and the hooks run on the framework's one thread ("vesk-fp"),
// in the order the calls were made, with no lock of this module held: they may call the
// manager again. FileProviderManager::waitUntilIdle() lets the system side wait for them.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/platform/error.hpp"
#include "vesk/platform/uniform_type.hpp"

namespace vesk::platform {

// Bytes as the framework carries them (versions, sync anchors, pages).
using Data = std::vector<std::uint8_t>;

// Makes Data of the bytes of `text`; and text of `data` as it stands (no decoding).
Data dataOf(std::string_view text);
std::string textOf(const Data& data);

// ---------------------------------------------------------------------------------------
// Identifiers

// An item's identifier: the provider's own text, or one of the three containers the
// framework names itself.
struct ItemIdentifier {
  std::string rawValue;

  static ItemIdentifier rootContainer();
  static ItemIdentifier workingSet();
  static ItemIdentifier trashContainer();

  friend bool operator==(const ItemIdentifier&, const ItemIdentifier&) = default;
  friend auto operator<=>(const ItemIdentifier&, const ItemIdentifier&) = default;
};

struct DomainIdentifier {
  std::string rawValue;
  friend bool operator==(const DomainIdentifier&, const DomainIdentifier&) = default;
};

// One domain: a tree of items the system mirrors into its own folder.
struct Domain {
  DomainIdentifier identifier;
  std::string displayName;
  friend bool operator==(const Domain&, const Domain&) = default;
};

// ---------------------------------------------------------------------------------------
// Bits

// What the system lets the user do with an item.
enum class ItemCapabilities : std::uint64_t {
  AllowsReading = 1,  // also enumerating a folder's content
  AllowsWriting = 2,  // also adding sub-items to a folder
  AllowsReparenting = 4,
  AllowsRenaming = 8,
  AllowsTrashing = 16,
  AllowsDeleting = 32,
  AllowsEvicting = 64,
  AllowsExcludingFromSync = 128,
};

// The fields of an item a modification changed.
enum class ItemFields : std::uint64_t {
  Contents = 1,
  Filename = 2,
  ParentItemIdentifier = 4,
  LastUsedDate = 8,
  TagData = 16,
  FavoriteRank = 32,
  CreationDate = 64,
  ContentModificationDate = 128,
  FileSystemFlags = 256,
  ExtendedAttributes = 512,
};

enum class CreateItemOptions : std::uint64_t {
  MayAlreadyExist = 1,  // the item may exist already, e.g. when a domain is set up again
};

enum class ModifyItemOptions : std::uint64_t {
  MayAlreadyExist = 1,
};

enum class DeleteItemOptions : std::uint64_t {
  Recursive = 1,
};

// A set of bits of one of the enumerations above.
template <class E>
class OptionSet {
 public:
  constexpr OptionSet() = default;
  constexpr OptionSet(E bit) : bits_(static_cast<std::uint64_t>(bit)) {}
  static constexpr OptionSet fromRaw(std::uint64_t raw) {
    OptionSet s;
    s.bits_ = raw;
    return s;
  }

  constexpr std::uint64_t rawValue() const { return bits_; }
  constexpr bool contains(E bit) const {
    return (bits_ & static_cast<std::uint64_t>(bit)) == static_cast<std::uint64_t>(bit);
  }
  constexpr bool empty() const { return bits_ == 0; }

  constexpr OptionSet operator|(OptionSet other) const { return fromRaw(bits_ | other.bits_); }
  constexpr OptionSet operator&(OptionSet other) const { return fromRaw(bits_ & other.bits_); }
  friend constexpr OptionSet operator|(E a, OptionSet b) { return OptionSet(a) | b; }

  friend bool operator==(const OptionSet&, const OptionSet&) = default;

 private:
  std::uint64_t bits_ = 0;
};

// ---------------------------------------------------------------------------------------
// Items

// An item's version: two opaque byte strings of the provider's, one for the contents and
// one for the metadata. The system hands the version it last received back as the base of a
// modification or deletion.
struct ItemVersion {
  Data contentVersion;
  Data metadataVersion;
  friend bool operator==(const ItemVersion&, const ItemVersion&) = default;
};

// What the system reads of an item. The first three are required; the rest have the
// framework's defaults.
class ProviderItem {
 public:
  virtual ~ProviderItem() = default;

  virtual ItemIdentifier itemIdentifier() const = 0;
  virtual ItemIdentifier parentItemIdentifier() const = 0;
  virtual std::string filename() const = 0;

  // None when the item doesn't give a content type (a template may not).
  virtual std::optional<UTType> contentType() const { return std::nullopt; }
  virtual OptionSet<ItemCapabilities> capabilities() const {
    return ItemCapabilities::AllowsReading | OptionSet(ItemCapabilities::AllowsWriting) |
           ItemCapabilities::AllowsReparenting | ItemCapabilities::AllowsRenaming |
           ItemCapabilities::AllowsTrashing | ItemCapabilities::AllowsDeleting;
  }
  virtual ItemVersion itemVersion() const { return {}; }
  // The size of a file's contents; none for folders and unknown sizes.
  virtual std::optional<std::int64_t> documentSize() const { return std::nullopt; }
  virtual bool isUploaded() const { return true; }
  virtual bool isUploading() const { return false; }
  virtual std::optional<Error> uploadingError() const { return std::nullopt; }
};

using ItemPtr = std::shared_ptr<const ProviderItem>;

// The item the system hands the extension to create or modify: what it knows of the item in
// its folder. The system side fills in the fields.
class ItemTemplate final : public ProviderItem {
 public:
  ItemIdentifier identifier;
  ItemIdentifier parent;
  std::string name;
  std::optional<UTType> type;  // none: the template gives no content type
  ItemVersion version;
  std::optional<std::int64_t> size;

  ItemIdentifier itemIdentifier() const override { return identifier; }
  ItemIdentifier parentItemIdentifier() const override { return parent; }
  std::string filename() const override { return name; }
  std::optional<UTType> contentType() const override { return type; }
  ItemVersion itemVersion() const override { return version; }
  std::optional<std::int64_t> documentSize() const override { return size; }
};

// ---------------------------------------------------------------------------------------
// Progress

// The progress of one request: units of work done out of a total. Shared between the
// extension, which moves it, and the system, which reads it from any thread.
class Progress {
 public:
  static std::shared_ptr<Progress> withTotalUnitCount(std::int64_t total) {
    return std::make_shared<Progress>(total);
  }
  explicit Progress(std::int64_t total) : total_(total) {}

  std::int64_t totalUnitCount() const { return total_.load(); }
  std::int64_t completedUnitCount() const { return completed_.load(); }
  void setCompletedUnitCount(std::int64_t n) { completed_.store(n); }
  bool isFinished() const { return completed_.load() >= total_.load(); }

 private:
  std::atomic<std::int64_t> total_;
  std::atomic<std::int64_t> completed_{0};
};

using ProgressPtr = std::shared_ptr<Progress>;

// ---------------------------------------------------------------------------------------
// Enumeration

// A position in a listing that the provider gave, handed back for the next page.
using Page = Data;
// The provider's mark of what the system has seen of a container's changes.
using SyncAnchor = Data;

// Receives one listing of a container's items.
class EnumerationObserver {
 public:
  virtual ~EnumerationObserver() = default;
  virtual void didEnumerateItems(std::vector<ItemPtr> items) = 0;
  // The listing ends; a page means there is more from there.
  virtual void finishEnumeratingUpToPage(std::optional<Page> nextPage) = 0;
  virtual void finishEnumeratingWithError(Error error) = 0;
};

// Receives the changes of a container since a sync anchor.
class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void didUpdateItems(std::vector<ItemPtr> items) = 0;
  virtual void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) = 0;
  virtual void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) = 0;
  virtual void finishEnumeratingWithError(Error error) = 0;
};

// The provider's enumerator of one container.
class Enumerator {
 public:
  virtual ~Enumerator() = default;
  virtual void invalidate() = 0;
  // The first page is empty; later ones are those the provider gave.
  virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) = 0;
  virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) = 0;
  virtual void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) = 0;
};

// ---------------------------------------------------------------------------------------
// The extension

// Who asked: the system carries it with every request; this stand-in has nothing to tell.
struct Request {};

// The provider's principal object, one per domain. Each request answers at once with a
// progress object and later calls its completion exactly once, from any thread.
class ReplicatedExtension {
 public:
  using ItemCompletion = std::function<void(ItemPtr, std::optional<Error>)>;
  using FetchCompletion =
      std::function<void(std::optional<std::filesystem::path>, ItemPtr, std::optional<Error>)>;
  // (item, fields still to upload, whether the system should fetch the contents, error)
  using ChangeCompletion =
      std::function<void(ItemPtr, OptionSet<ItemFields>, bool, std::optional<Error>)>;
  using DeleteCompletion = std::function<void(std::optional<Error>)>;

  virtual ~ReplicatedExtension() = default;

  virtual void invalidate() = 0;
  virtual ProgressPtr item(ItemIdentifier identifier, Request request,
                           ItemCompletion completion) = 0;
  // `version` is the version the system wants, none for the current one.
  virtual ProgressPtr fetchContents(ItemIdentifier identifier, std::optional<ItemVersion> version,
                                    Request request, FetchCompletion completion) = 0;
  // `contents` is the file holding a new file's contents, if any.
  virtual ProgressPtr createItem(ItemPtr itemTemplate, OptionSet<ItemFields> fields,
                                 std::optional<std::filesystem::path> contents,
                                 OptionSet<CreateItemOptions> options, Request request,
                                 ChangeCompletion completion) = 0;
  virtual ProgressPtr modifyItem(ItemPtr item, ItemVersion baseVersion,
                                 OptionSet<ItemFields> changedFields,
                                 std::optional<std::filesystem::path> contents,
                                 OptionSet<ModifyItemOptions> options, Request request,
                                 ChangeCompletion completion) = 0;
  virtual ProgressPtr deleteItem(ItemIdentifier identifier, ItemVersion baseVersion,
                                 OptionSet<DeleteItemOptions> options, Request request,
                                 DeleteCompletion completion) = 0;
  virtual std::expected<std::shared_ptr<Enumerator>, Error> enumerator(ItemIdentifier container,
                                                                       Request request) = 0;
};

// ---------------------------------------------------------------------------------------
// The manager

// What the system side attaches to a domain it registers.
struct DomainHooks {
  // The provider signalled that the enumeration of this container changed.
  std::function<void(const ItemIdentifier& container)> enumeratorSignalled;
  // The provider declared items failing with this error worth trying again.
  std::function<void(const Error& error)> errorResolved;
  // Where the domain's temporary files go; none: the manager has no temporary directory.
  std::optional<std::filesystem::path> temporaryDirectory;
};

class FileProviderManager {
 public:
  using Completion = std::function<void(std::optional<Error>)>;

  // --- the provider's side

  // All registered domains, in the order they were added, to `completion` on the framework's
  // thread.
  static void getDomains(std::function<void(std::vector<Domain>, std::optional<Error>)> completion);
  // The manager of a registered domain (matched by identifier), or none.
  static std::shared_ptr<FileProviderManager> forDomain(const Domain& domain);

  const Domain& domain() const { return domain_; }
  // Asks the system to enumerate `container` again (its changes, from its last anchor).
  void signalEnumerator(const ItemIdentifier& container, Completion completion) const;
  // Tells the system that items that failed with `error` (same domain and code) may be tried
  // again.
  void signalErrorResolved(const Error& error, Completion completion) const;
  // The domain's directory for temporary files, created when missing.
  std::expected<std::filesystem::path, Error> temporaryDirectory() const;

  // --- the system's side

  // Registers a domain (replacing one of the same identifier) with its hooks.
  static void add(Domain domain, DomainHooks hooks);
  static void remove(const DomainIdentifier& identifier);
  // Removes every domain (tests).
  static void removeAll();
  // Returns when every completion and hook queued so far has run. Not from the framework's
  // thread itself.
  static void waitUntilIdle();

  FileProviderManager(Domain domain, std::shared_ptr<const DomainHooks> hooks)
      : domain_(std::move(domain)), hooks_(std::move(hooks)) {}

 private:
  Domain domain_;
  std::shared_ptr<const DomainHooks> hooks_;
};

}  // namespace vesk::platform
