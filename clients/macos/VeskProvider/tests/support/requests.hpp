/*
 * Turns the extension's callback-style calls into blocking ones, so a test can make a request and
 * check its outcome on the next line. Item requests share one path: the completion fills a
 * promise, the extension call returns a progress, and `finish` waits for the first and then the
 * second. Listings and changes go through an enumerator instead and return what a Recorder
 * collected. The templates passed to `create` and `modify` can be built without an extension.
 */
#pragma once

// The framework's requests to an extension, made as the system makes them and awaited: each
// gives what its completion received once its progress has finished.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "support/fake_client.hpp"
#include "support/observers.hpp"
#include "vesk/platform/file_provider.hpp"
#include "vesk/provider/extension.hpp"

namespace vesk::provider::testing {

namespace fs = std::filesystem;
using platform::Error;
using platform::ItemFields;
using platform::ItemIdentifier;
using platform::ItemPtr;
using platform::ItemTemplate;
using platform::OptionSet;
using platform::UTType;

// One shape for every item request, so that all can share `finish`; a field the request's
// completion does not deliver stays empty, such as `location` after a lookup.
struct Answer {
  ItemPtr item;
  std::optional<fs::path> location;
  std::optional<Error> error;
};

// `item` must not be null; one that is not a FileProviderItem, such as an ItemTemplate, throws
// std::bad_cast. The reference does not keep the item alive.
inline const Item& recordOf(const ItemPtr& item) {
  return dynamic_cast<const FileProviderItem&>(*item).item();
}

struct Requests {
  static Answer finish(std::future<Answer> answer, const platform::ProgressPtr& progress) {
    // A request whose completion never comes fails here instead of hanging the test.
    if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "the request's completion did not come";
      // ADD_FAILURE lets execution go on, and `get` below would then block without limit.
      std::abort();
    }
    Answer a = answer.get();
    // Checked after the completion, with time allowed, because the progress may finish slightly
    // later than the completion runs.
    EXPECT_TRUE(eventually([&] { return progress->isFinished(); }));
    return a;
  }

  Answer lookUp(ItemIdentifier id) {
    // A promise cannot be copied, so the callback shares it by pointer. This local copy also keeps
    // it alive: a callback dropped uncalled shows as the timeout in `finish`, not as a broken
    // promise. A second call would throw from `set_value`.
    auto done = std::make_shared<std::promise<Answer>>();
    auto progress = ext->item(std::move(id), {}, [done](ItemPtr item, std::optional<Error> e) {
      done->set_value({item, std::nullopt, e});
    });
    return finish(done->get_future(), progress);
  }
  Answer fetch(ItemIdentifier id, std::optional<platform::ItemVersion> version = std::nullopt) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto progress = ext->fetchContents(
        std::move(id), std::move(version), {},
        [done](std::optional<fs::path> at, ItemPtr item, std::optional<Error> e) {
          done->set_value({item, at, e});
        });
    return finish(done->get_future(), progress);
  }
  static ItemPtr itemTemplate(ItemIdentifier parent, std::string name, std::optional<UTType> type) {
    auto t = std::make_shared<ItemTemplate>();
    t->parent = std::move(parent);
    t->name = std::move(name);
    t->type = std::move(type);
    return t;
  }
  // Shared by `create` and `modify`: both expect a change to be complete, with no fields left
  // pending and no fetch asked for. A mismatch fails the test but still delivers the answer.
  static platform::ReplicatedExtension::ChangeCompletion changeCompletion(
      std::shared_ptr<std::promise<Answer>> done) {
    return [done](ItemPtr item, OptionSet<ItemFields> pending, bool fetch, std::optional<Error> e) {
      EXPECT_TRUE(pending.empty());
      EXPECT_FALSE(fetch);
      done->set_value({item, std::nullopt, e});
    };
  }
  Answer create(ItemPtr t, std::optional<fs::path> contents = std::nullopt,
                bool mayAlreadyExist = false) {
    auto done = std::make_shared<std::promise<Answer>>();
    OptionSet<platform::CreateItemOptions> options;
    if (mayAlreadyExist) options = platform::CreateItemOptions::MayAlreadyExist;
    auto progress =
        ext->createItem(std::move(t), {}, std::move(contents), options, {}, changeCompletion(done));
    return finish(done->get_future(), progress);
  }
  // The base version's content half is fixed at "v1"; only the metadata half can be varied by the
  // test.
  Answer modify(ItemPtr item, OptionSet<ItemFields> fields,
                std::optional<fs::path> contents = std::nullopt, std::string baseMetadata = "m1") {
    auto done = std::make_shared<std::promise<Answer>>();
    auto progress = ext->modifyItem(
        std::move(item),
        platform::ItemVersion{platform::dataOf("v1"), platform::dataOf(baseMetadata)}, fields,
        std::move(contents), {}, {}, changeCompletion(done));
    return finish(done->get_future(), progress);
  }
  // None means that the completion reported no error.
  std::optional<Error> remove(ItemIdentifier id, std::string baseMetadata = "m1") {
    auto done = std::make_shared<std::promise<Answer>>();
    auto progress = ext->deleteItem(
        std::move(id), platform::ItemVersion{platform::dataOf("v1"), platform::dataOf(baseMetadata)},
        {}, {}, [done](std::optional<Error> e) { done->set_value({nullptr, std::nullopt, e}); });
    return finish(done->get_future(), progress).error;
  }
  // The record as the framework last saw it: a template with the record's identity.
  static std::shared_ptr<ItemTemplate> edited(ItemIdentifier id, ItemIdentifier parent,
                                              std::string name) {
    auto t = std::make_shared<ItemTemplate>();
    t->identifier = std::move(id);
    t->parent = std::move(parent);
    t->name = std::move(name);
    return t;
  }

  // Must be set before any non-static request is made.
  std::shared_ptr<FileProviderExtension> ext;
};

// Covers a single page: if the listing goes on, `calls` ends with "page:more" and `next` holds the
// page to continue from.
inline Observed listAll(const std::shared_ptr<FileProviderExtension>& ext,
                        ItemIdentifier container) {
  auto enumerator = ext->enumerator(std::move(container), {});
  EXPECT_TRUE(enumerator);
  auto recorder = std::make_shared<Recorder>();
  (*enumerator)->enumerateItems(recorder, platform::dataOf("any page"));
  return recorder->wait();
}

// Covers a single batch: with more to come, the last call reads like "anchor:a2+more", and the
// caller has to ask again from that anchor.
inline Observed changesFrom(const std::shared_ptr<FileProviderExtension>& ext,
                            ItemIdentifier container, std::string_view anchor) {
  auto enumerator = ext->enumerator(std::move(container), {});
  auto recorder = std::make_shared<Recorder>();
  (*enumerator)->enumerateChanges(recorder, platform::dataOf(anchor));
  return recorder->wait();
}

// Keeps order and duplicates, so a test can compare the exact sequence.
inline std::vector<std::string> idsOf(const std::vector<ItemPtr>& items) {
  std::vector<std::string> ids;
  for (const auto& i : items) ids.push_back(i->itemIdentifier().rawValue);
  return ids;
}

}  // namespace vesk::provider::testing
