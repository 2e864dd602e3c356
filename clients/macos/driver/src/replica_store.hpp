#pragma once

// The replica's memory between runs: one SQLite database under `.vesk` holding, for each
// domain, a row per item as the replica last left it, the domain's sync anchor and the folder
// the domain's items live in. Each change is written (and committed) when the replica makes
// it, so a crash at any moment forgets nothing the replica did or received before it; a new
// file's record, with where it is, is written before the file takes its name.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <string_view>
#include <vector>

#include "vesk/platform/file_provider.hpp"
#include "vesk/types/json.hpp"

namespace vesk::driver {

// A file as the replica last left it.
struct Fingerprint {
  std::uint64_t ino = 0;
  std::int64_t size = -1;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// What is kept of an item between runs.
struct Record {
  std::string id;
  std::string parent;
  std::string name;
  bool dir = false;
  std::string contentVersion;
  std::string metadataVersion;
  std::int64_t size = 0;
  // A file the replica laid out as a placeholder and has not filled; an `ino` of 0 means it
  // may not be on disk yet.
  bool placeholder = false;
  std::uint64_t ino = 0;
  std::int64_t fileSize = -1;
  std::int64_t mtime = 0;

  Fingerprint seen() const { return {ino, fileSize, mtime}; }
  void set_seen(const Fingerprint& fp) {
    ino = fp.ino;
    fileSize = fp.size;
    mtime = fp.mtime_ns;
  }
  platform::ItemVersion version() const {
    return {platform::dataOf(contentVersion), platform::dataOf(metadataVersion)};
  }
  friend bool operator==(const Record&, const Record&) = default;
  // What the service says of the item: every field but those of the file here.
  auto at_service() const {
    return std::tie(id, parent, name, dir, contentVersion, metadataVersion, size);
  }

  // The form of the index files of earlier versions, read once to move them into the store.
  static constexpr auto json() {
    namespace j = types::json;
    using R = Record;
    return j::record<R>("Record", j::field("id", &R::id), j::field("parent", &R::parent),
                        j::field("name", &R::name), j::field("dir", &R::dir),
                        j::field("contentVersion", &R::contentVersion),
                        j::field("metadataVersion", &R::metadataVersion),
                        j::field("size", &R::size), j::field("placeholder", &R::placeholder),
                        j::field("ino", &R::ino), j::field("fileSize", &R::fileSize),
                        j::field("mtime", &R::mtime));
  }
};

class ReplicaStore {
 public:
  struct DomainRow {
    std::string folder;
    std::optional<std::string> anchor;
  };

  // Opens (making it when absent) the store at `file`.
  static std::expected<std::unique_ptr<ReplicaStore>, std::string> open(
      const std::filesystem::path& file);
  ~ReplicaStore();
  ReplicaStore(const ReplicaStore&) = delete;
  ReplicaStore& operator=(const ReplicaStore&) = delete;

  // Every write gives the error's text when it fails.
  std::expected<void, std::string> put(std::string_view domain, const Record& r);
  std::expected<void, std::string> erase(std::string_view domain, std::string_view id);
  // Moves the children of `from` under `to`.
  std::expected<void, std::string> reparent(std::string_view domain, std::string_view from,
                                            std::string_view to);
  std::expected<void, std::string> set_anchor(std::string_view domain,
                                              const std::optional<std::string>& anchor);
  // Gives `domain` its folder for good; fails when another domain has that folder.
  std::expected<void, std::string> claim_folder(std::string_view domain, std::string_view folder);

  std::expected<std::vector<Record>, std::string> records(std::string_view domain);

  // Files the service deleted that were elsewhere than their records had them, as they were
  // then, by inode: kept until found, across restarts.
  std::expected<void, std::string> put_deleted_away(std::string_view domain, const Fingerprint& fp);
  std::expected<void, std::string> erase_deleted_away(std::string_view domain, std::uint64_t ino);
  std::expected<std::vector<Fingerprint>, std::string> deleted_away(std::string_view domain);

  // Items whose remote change waits to be applied.
  std::expected<void, std::string> put_held(std::string_view domain, std::string_view id);
  std::expected<void, std::string> erase_held(std::string_view domain, std::string_view id);
  std::expected<std::vector<std::string>, std::string> held(std::string_view domain);
  std::expected<std::map<std::string, DomainRow>, std::string> domains();

  // Several writes as one: kept when `commit` is called, undone otherwise; nests.
  class Transaction {
   public:
    explicit Transaction(ReplicaStore& s);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    std::expected<void, std::string> commit();

   private:
    ReplicaStore& s_;
    bool open_ = false;
  };

 private:
  explicit ReplicaStore(sqlite3* db) : db_(db) {}
  std::expected<void, std::string> exec(const char* sql);
  std::expected<sqlite3_stmt*, std::string> statement(const char* sql);
  std::string error() const;

  sqlite3* db_;
  std::map<const char*, sqlite3_stmt*> statements_;
};

}  // namespace vesk::driver
