#pragma once

// The extension's principal object: one per domain, and each domain is one workspace (the
// domain identifier's raw value is the workspace id). It answers the framework's requests
// for an item, a file's contents, creating, modifying and deleting items, and enumerators,
// each with one or two calls of the process's one client (EngineHost), and every item it
// answers with is a FileProviderItem.
//
// Each request answers at once with a progress object of one unit and runs as one task on
// the shared concurrent executor; a failure is logged at error level and reaches the
// framework through providerError. The progress completes after the completion was called.
//
//   auto ext = std::make_shared<FileProviderExtension>(domain);
//   ext->item(ItemIdentifier::rootContainer(), {}, [](ItemPtr item, auto error) { ... });
//   auto enumerator = ext->enumerator(ItemIdentifier::workingSet(), {});

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vesk/platform/file_provider.hpp"
#include "vesk/provider/engine_host.hpp"
#include "vesk/provider/item.hpp"

namespace vesk::provider {

// What a request's work leaves: nothing (it called the completion itself) or its failure.
using Outcome = std::expected<void, AnyError>;

// Starts `operation` as a task and returns its progress (one unit) at once. A failure is
// logged with its printed description and handed to `failed` through providerError.
platform::ProgressPtr run(asio::awaitable<Outcome> operation,
                          std::function<void(platform::Error)> failed);

class FileProviderExtension final : public platform::ReplicatedExtension,
                                    public std::enable_shared_from_this<FileProviderExtension> {
 public:
  explicit FileProviderExtension(platform::Domain domain);

  const platform::Domain& domain() const { return domain_; }
  const std::string& workspaceId() const { return domain_.identifier.rawValue; }

  // The domain's workspace: attached through the core once, then from the cache.
  asio::awaitable<std::expected<WorkspaceRecord, AnyError>> workspace();
  // The core's entry id of `identifier`: the root container is the workspace's root entry;
  // every other identifier is taken as it stands.
  static std::string engineId(const platform::ItemIdentifier& identifier,
                              const WorkspaceRecord& workspace);
  static platform::ItemPtr wrap(Item item, const WorkspaceRecord& workspace);

  void invalidate() override {}
  platform::ProgressPtr item(platform::ItemIdentifier identifier, platform::Request request,
                             ItemCompletion completion) override;
  platform::ProgressPtr fetchContents(platform::ItemIdentifier identifier,
                                      std::optional<platform::ItemVersion> version,
                                      platform::Request request,
                                      FetchCompletion completion) override;
  platform::ProgressPtr createItem(platform::ItemPtr itemTemplate,
                                   platform::OptionSet<platform::ItemFields> fields,
                                   std::optional<std::filesystem::path> contents,
                                   platform::OptionSet<platform::CreateItemOptions> options,
                                   platform::Request request, ChangeCompletion completion) override;
  platform::ProgressPtr modifyItem(platform::ItemPtr item, platform::ItemVersion baseVersion,
                                   platform::OptionSet<platform::ItemFields> changedFields,
                                   std::optional<std::filesystem::path> contents,
                                   platform::OptionSet<platform::ModifyItemOptions> options,
                                   platform::Request request, ChangeCompletion completion) override;
  platform::ProgressPtr deleteItem(platform::ItemIdentifier identifier,
                                   platform::ItemVersion baseVersion,
                                   platform::OptionSet<platform::DeleteItemOptions> options,
                                   platform::Request request, DeleteCompletion completion) override;
  std::expected<std::shared_ptr<platform::Enumerator>, platform::Error> enumerator(
      platform::ItemIdentifier container, platform::Request request) override;

 private:
  using Self = std::shared_ptr<FileProviderExtension>;
  static asio::awaitable<Outcome> lookUp(Self self, platform::ItemIdentifier identifier,
                                         ItemCompletion completion);
  static asio::awaitable<Outcome> fetch(Self self, platform::ItemIdentifier identifier,
                                        FetchCompletion completion);
  static asio::awaitable<Outcome> create(Self self, platform::ItemPtr itemTemplate,
                                         std::optional<std::filesystem::path> contents,
                                         platform::OptionSet<platform::CreateItemOptions> options,
                                         ChangeCompletion completion);
  static asio::awaitable<Outcome> modify(Self self, platform::ItemPtr item,
                                         platform::ItemVersion baseVersion,
                                         platform::OptionSet<platform::ItemFields> changedFields,
                                         std::optional<std::filesystem::path> contents,
                                         ChangeCompletion completion);
  static asio::awaitable<Outcome> remove(Self self, platform::ItemIdentifier identifier,
                                         platform::ItemVersion baseVersion,
                                         DeleteCompletion completion);

  const platform::Domain domain_;
  std::mutex lock_;  // guards cachedWorkspace_
  std::optional<WorkspaceRecord> cachedWorkspace_;
};

// Text comparison under Unicode canonical equivalence (a precomposed letter equals its
// decomposed form).
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace vesk::provider
