/*
 * Keeps the replica's state in one SQLite connection and gives every failure back as text. `open`
 * sets the connection up and creates the tables, after which writes go through `statement`, which
 * caches prepared statements, and `run`, which binds, steps and resets them. Reads by domain take
 * the same path with `rows`, which hands each row to a callback that copies it out. A lone write
 * commits by itself; inside a `Transaction` it lasts only if each enclosing savepoint is released
 * too. A domain's row comes from `claim_folder`, so that call has to precede `set_anchor`.
 */
#include "replica_store.hpp"

#include <fmt/core.h>

namespace vesk::driver {
namespace {

// Run at each open, so every statement has to be harmless on a store that already has its tables.
// IF NOT EXISTS also means that a column added here does not reach a table made earlier. The index
// on parent lets `reparent` find the children of one folder without reading the whole domain.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS domains(
  domain TEXT PRIMARY KEY NOT NULL,
  folder TEXT NOT NULL UNIQUE,
  anchor TEXT);
CREATE TABLE IF NOT EXISTS records(
  domain TEXT NOT NULL,
  id TEXT NOT NULL,
  parent TEXT NOT NULL,
  name TEXT NOT NULL,
  dir INTEGER NOT NULL,
  content_version TEXT NOT NULL,
  metadata_version TEXT NOT NULL,
  size INTEGER NOT NULL,
  placeholder INTEGER NOT NULL,
  ino INTEGER NOT NULL,
  file_size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  PRIMARY KEY(domain, id)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS records_by_parent ON records(domain, parent);
CREATE TABLE IF NOT EXISTS deleted_away(
  domain TEXT NOT NULL,
  ino INTEGER NOT NULL,
  file_size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  PRIMARY KEY(domain, ino)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS held(
  domain TEXT NOT NULL,
  id TEXT NOT NULL,
  PRIMARY KEY(domain, id)) WITHOUT ROWID;
)";

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive this call. The length
// is passed because a view need not end in a NUL.
void bind_text(sqlite3_stmt* s, int i, std::string_view text) {
  sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// The bytes are copied because SQLite's pointer dies with the next step or reset. NULL becomes an
// empty string, so a caller to whom the two differ checks the column's type first, as `domains`
// does.
std::string text(sqlite3_stmt* s, int col) {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col))) : std::string();
}

}  // namespace

std::expected<std::unique_ptr<ReplicaStore>, std::string> ReplicaStore::open(
    const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // NOFOLLOW refuses a path that goes through a symbolic link, and FULLMUTEX makes SQLite
  // serialize calls on the connection.
  const int rc = sqlite3_open_v2(file.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                     SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed.
    // The text is copied first, as closing frees it.
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return std::unexpected(fmt::format("can't open {}: {}", file.string(), why));
  }
  // From here the store owns the connection, so the early return below closes it through the
  // destructor.
  std::unique_ptr<ReplicaStore> store(new ReplicaStore(db));
  sqlite3_busy_timeout(db, 5000);
  // A commit reaches the file before the call returns: a crash of this process loses none.
  // The page cache grows to 32 MiB as the records do: the records of a large folder, keyed by
  // id, are written all over the table, and a smaller cache reads most pages back from the
  // file for every thousand placeholders recorded.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                          "PRAGMA cache_size=-32768", kSchema}) {
    if (auto done = store->exec(sql); !done)
      return std::unexpected(fmt::format("can't open {}: {}", file.string(), done.error()));
  }
  return store;
}

ReplicaStore::~ReplicaStore() {
  // The statements go first: `sqlite3_close` refuses to close a connection that still has
  // unfinalized ones.
  for (auto& [sql, s] : statements_) sqlite3_finalize(s);
  sqlite3_close(db_);
}

// The message belongs to the latest call on the connection, so it has to be read before another
// call replaces it.
std::string ReplicaStore::error() const { return sqlite3_errmsg(db_); }

std::expected<void, std::string> ReplicaStore::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string why = message ? message : error();
    sqlite3_free(message);
    return std::unexpected(why);
  }
  return {};
}

// The cache is keyed by the address of `sql`, not by its characters, so callers have to pass
// string literals; a buffer reused for other SQL would find the wrong statement. The store keeps
// ownership of what it returns. Asking for the same literal again resets that statement, so a
// query must not be started anew from inside its own row callback.
std::expected<sqlite3_stmt*, std::string> ReplicaStore::statement(const char* sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) {
    // SQLite refuses to bind to a statement that is still in mid-run, and old bindings would
    // otherwise carry over into this use.
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  sqlite3_stmt* s = nullptr;
  // A statement that fails to prepare is not cached, so the next call tries again.
  if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) return std::unexpected(error());
  statements_[sql] = s;
  return s;
}

namespace {

// Runs a statement that returns no rows.
template <class Bind>
std::expected<void, std::string> run(std::expected<sqlite3_stmt*, std::string> s, sqlite3* db,
                                     Bind bind_all) {
  // Takes the result of `statement` as it is, so callers can nest the two calls and a failed
  // prepare comes out as the write's own error.
  if (!s) return std::unexpected(s.error());
  bind_all(*s);
  const int rc = sqlite3_step(*s);
  sqlite3_reset(*s);
  if (rc != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(db)));
  return {};
}

// Runs a query of `domain`, its only parameter, and hands each row to `row`.
template <class Row>
std::expected<void, std::string> rows(std::expected<sqlite3_stmt*, std::string> s, sqlite3* db,
                                      std::string_view domain, Row row) {
  if (!s) return std::unexpected(s.error());
  // Parameters count from 1, while the columns read by the callbacks count from 0.
  bind_text(*s, 1, domain);
  int rc;
  while ((rc = sqlite3_step(*s)) == SQLITE_ROW) row(*s);
  sqlite3_reset(*s);
  // Any end but SQLITE_DONE is an error, even after some rows were handed over; callers then drop
  // what they gathered.
  if (rc != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(db)));
  return {};
}

// Binds two texts, a statement's only parameters.
auto texts(std::string_view first, std::string_view second) {
  // Captures views, not copies, so the binder must be used while the caller's texts are alive, as
  // it is when passed straight to `run`.
  return [first, second](sqlite3_stmt* s) {
    bind_text(s, 1, first);
    bind_text(s, 2, second);
  };
}

}  // namespace

std::expected<void, std::string> ReplicaStore::put(std::string_view domain, const Record& r) {
  // A row with the same domain and id is replaced whole, so `r` has to carry every field and not
  // just the changed ones. The columns here, the numbers below and the SELECT in `records` have to
  // change together: `ino` is parameter 10 here and column 8 there.
  return run(statement("INSERT OR REPLACE INTO records(domain, id, parent, name, dir, "
                       "content_version, metadata_version, size, placeholder, ino, file_size, "
                       "mtime) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
             db_, [&](sqlite3_stmt* s) {
               bind_text(s, 1, domain);
               bind_text(s, 2, r.id);
               bind_text(s, 3, r.parent);
               bind_text(s, 4, r.name);
               sqlite3_bind_int(s, 5, r.dir ? 1 : 0);
               bind_text(s, 6, r.contentVersion);
               bind_text(s, 7, r.metadataVersion);
               sqlite3_bind_int64(s, 8, r.size);
               sqlite3_bind_int(s, 9, r.placeholder ? 1 : 0);
               // SQLite integers are signed. An inode above the signed range is stored as a
               // negative number, and the cast back in `records` restores it: 2^64-1 is kept as
               // -1.
               sqlite3_bind_int64(s, 10, static_cast<std::int64_t>(r.ino));
               sqlite3_bind_int64(s, 11, r.fileSize);
               sqlite3_bind_int64(s, 12, r.mtime);
             });
}

std::expected<void, std::string> ReplicaStore::erase(std::string_view domain, std::string_view id) {
  // Deleting a row that isn't there succeeds too. Children of the item keep their rows and their
  // parent id.
  return run(statement("DELETE FROM records WHERE domain = ? AND id = ?"), db_,
             texts(domain, id));
}

std::expected<void, std::string> ReplicaStore::reparent(std::string_view domain,
                                                        std::string_view from,
                                                        std::string_view to) {
  // Only direct children change; deeper items name their own parent by id and so move along
  // untouched. `to` is bound first because SET comes before WHERE.
  return run(statement("UPDATE records SET parent = ? WHERE domain = ? AND parent = ?"), db_,
             [&](sqlite3_stmt* s) {
               bind_text(s, 1, to);
               bind_text(s, 2, domain);
               bind_text(s, 3, from);
             });
}

std::expected<void, std::string> ReplicaStore::set_anchor(
    std::string_view domain, const std::optional<std::string>& anchor) {
  // For a domain without a row this changes nothing and still succeeds.
  return run(statement("UPDATE domains SET anchor = ? WHERE domain = ?"), db_,
             [&](sqlite3_stmt* s) {
               if (anchor) {
                 bind_text(s, 1, *anchor);
               } else {
                 // No anchor is stored as NULL, which `domains` tells apart from an empty one.
                 sqlite3_bind_null(s, 1);
               }
               bind_text(s, 2, domain);
             });
}

std::expected<void, std::string> ReplicaStore::claim_folder(std::string_view domain,
                                                            std::string_view folder) {
  // The conflict clause covers the domain key alone, so a folder held by another domain still
  // breaks UNIQUE and gives an error. INSERT OR REPLACE would instead delete that other domain's
  // row, and would also lose this domain's anchor, which the update leaves as it is.
  return run(statement("INSERT INTO domains(domain, folder) VALUES(?, ?) "
                       "ON CONFLICT(domain) DO UPDATE SET folder = excluded.folder"),
             db_, texts(domain, folder));
}

std::expected<std::vector<Record>, std::string> ReplicaStore::records(std::string_view domain) {
  std::vector<Record> out;
  // Without ORDER BY the order of the records is not promised, so a parent may come after its
  // children.
  auto done = rows(statement("SELECT id, parent, name, dir, content_version, metadata_version, "
                             "size, placeholder, ino, file_size, mtime FROM records "
                             "WHERE domain = ?"),
                   db_, domain, [&](sqlite3_stmt* s) {
                     Record r;
                     r.id = text(s, 0);
                     r.parent = text(s, 1);
                     r.name = text(s, 2);
                     r.dir = sqlite3_column_int(s, 3) != 0;
                     r.contentVersion = text(s, 4);
                     r.metadataVersion = text(s, 5);
                     r.size = sqlite3_column_int64(s, 6);
                     r.placeholder = sqlite3_column_int(s, 7) != 0;
                     r.ino = static_cast<std::uint64_t>(sqlite3_column_int64(s, 8));
                     r.fileSize = sqlite3_column_int64(s, 9);
                     r.mtime = sqlite3_column_int64(s, 10);
                     out.push_back(std::move(r));
                   });
  if (!done) return std::unexpected(done.error());
  return out;
}

std::expected<void, std::string> ReplicaStore::put_deleted_away(std::string_view domain,
                                                                const Fingerprint& fp) {
  // One row per inode in a domain: a later fingerprint of the same inode replaces the size and
  // time of the earlier one.
  return run(statement("INSERT OR REPLACE INTO deleted_away(domain, ino, file_size, mtime) "
                       "VALUES(?, ?, ?, ?)"),
             db_, [&](sqlite3_stmt* s) {
               bind_text(s, 1, domain);
               sqlite3_bind_int64(s, 2, static_cast<std::int64_t>(fp.ino));
               sqlite3_bind_int64(s, 3, fp.size);
               sqlite3_bind_int64(s, 4, fp.mtime_ns);
             });
}

std::expected<void, std::string> ReplicaStore::erase_deleted_away(std::string_view domain,
                                                                  std::uint64_t ino) {
  // The inode alone picks the row, whatever size and time were stored with it.
  return run(statement("DELETE FROM deleted_away WHERE domain = ? AND ino = ?"), db_,
             [&](sqlite3_stmt* s) {
               bind_text(s, 1, domain);
               sqlite3_bind_int64(s, 2, static_cast<std::int64_t>(ino));
             });
}

std::expected<std::vector<Fingerprint>, std::string> ReplicaStore::deleted_away(
    std::string_view domain) {
  std::vector<Fingerprint> out;
  auto done = rows(statement("SELECT ino, file_size, mtime FROM deleted_away WHERE domain = ?"),
                   db_, domain, [&](sqlite3_stmt* s) {
                     // The columns are selected in the order of the fields of `Fingerprint`, which
                     // this initializer relies on.
                     out.push_back({static_cast<std::uint64_t>(sqlite3_column_int64(s, 0)),
                                    sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2)});
                   });
  if (!done) return std::unexpected(done.error());
  return out;
}

std::expected<void, std::string> ReplicaStore::put_held(std::string_view domain,
                                                        std::string_view id) {
  // Holding an item that is already held leaves its row alone and succeeds.
  return run(statement("INSERT OR IGNORE INTO held(domain, id) VALUES(?, ?)"), db_,
             texts(domain, id));
}

std::expected<void, std::string> ReplicaStore::erase_held(std::string_view domain,
                                                          std::string_view id) {
  return run(statement("DELETE FROM held WHERE domain = ? AND id = ?"), db_,
             texts(domain, id));
}

std::expected<std::vector<std::string>, std::string> ReplicaStore::held(std::string_view domain) {
  std::vector<std::string> out;
  auto done = rows(statement("SELECT id FROM held WHERE domain = ?"), db_, domain,
                   [&](sqlite3_stmt* s) { out.push_back(text(s, 0)); });
  if (!done) return std::unexpected(done.error());
  return out;
}

std::expected<std::map<std::string, ReplicaStore::DomainRow>, std::string>
ReplicaStore::domains() {
  // Steps by itself because `rows` binds a domain, and this query has no parameter.
  auto s = statement("SELECT domain, folder, anchor FROM domains");
  if (!s) return std::unexpected(s.error());
  std::map<std::string, DomainRow> out;
  int rc;
  while ((rc = sqlite3_step(*s)) == SQLITE_ROW) {
    DomainRow row{text(*s, 1), std::nullopt};
    // The type is checked before `text`, which would turn NULL into an empty anchor.
    if (sqlite3_column_type(*s, 2) != SQLITE_NULL) row.anchor = text(*s, 2);
    out[text(*s, 0)] = std::move(row);
  }
  sqlite3_reset(*s);
  if (rc != SQLITE_DONE) return std::unexpected(error());
  return out;
}

ReplicaStore::Transaction::Transaction(ReplicaStore& s) : s_(s) {
  // The first savepoint starts a transaction and later ones nest in it. All share one name, which
  // SQLite takes to mean the newest, so transactions have to end in the reverse order of their
  // making. If this fails, `open_` stays false and `commit` reports an error.
  open_ = s_.exec("SAVEPOINT change").has_value();
}

ReplicaStore::Transaction::~Transaction() {
  // ROLLBACK TO undoes the writes but leaves the savepoint in place; without the RELEASE the
  // transaction would stay open and take in later writes.
  if (open_) (void)s_.exec("ROLLBACK TO change; RELEASE change");
}

std::expected<void, std::string> ReplicaStore::Transaction::commit() {
  if (!open_) return std::unexpected(s_.error());
  open_ = false;
  // Releasing an inner savepoint only hands its writes to the enclosing one, whose rollback still
  // undoes them. Releasing the outermost commits.
  return s_.exec("RELEASE change");
}

}  // namespace vesk::driver
