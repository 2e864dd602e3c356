#include "vesk/core/state.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <random>

#include "vesk/core/log.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/types/utf8.hpp"

namespace vesk::core::state {
namespace {

// Nothing is evicted: the first 128 distinct texts stay until the connection closes, and later
// ones are compiled on each use. Bind values instead of formatting them into the SQL, or the cache
// fills with texts used once.
constexpr std::size_t kStatementCacheCapacity = 128;

// Code 0 is SQLITE_OK, which no SQLite failure carries, so it marks errors raised by this wrapper
// itself.
CoreError usage_error(std::string message) { return CoreError::db(DbError{0, std::move(message)}); }

// Call it before anything else touches the connection, since another call can replace the message.
CoreError error_of(sqlite3* db, int rc) {
  // The connection's message belongs to its last call; fall back to the code's own text.
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  // With no error recorded, sqlite3_errmsg would say "not an error", which hides the failure in
  // rc.
  if (!msg || (db && sqlite3_errcode(db) == SQLITE_OK)) msg = sqlite3_errstr(rc);
  return CoreError::db(DbError{rc, msg});
}

std::string_view type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// SQLite returns null when it runs out of memory, and a std::string must not be built from null.
std::string column_name(sqlite3_stmt* s, int col) {
  const char* n = sqlite3_column_name(s, col);
  return n ? n : "?";
}

CoreError invalid_type(sqlite3_stmt* s, int col) {
  return usage_error(fmt::format("invalid column type {} at index {}, name {}",
                                 type_name(sqlite3_column_type(s, col)), col, column_name(s, col)));
}

CoreError conversion(sqlite3_stmt* s, int col, std::string_view why) {
  return usage_error(fmt::format("conversion error from type {} at index {}, name {}: {}",
                                 type_name(sqlite3_column_type(s, col)), col, column_name(s, col),
                                 why));
}

// The view points into SQLite's own memory and ends with the next step, reset or finalize. The
// text is fetched before its length so that the length counts UTF-8 bytes.
std::string_view column_text(sqlite3_stmt* s, int col) {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

// Reads one non-null column value.
template <class T>
Result<T> read_value(sqlite3_stmt* s, int col) {
  // The type is read before the value, because SQLite's accessors may convert the value and leave
  // its type undefined. A mismatch is an error here, whereas SQLite itself would read the text
  // 'abc' as the integer 0.
  int t = sqlite3_column_type(s, col);
  if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, int> ||
                std::is_same_v<T, bool>) {
    if (t != SQLITE_INTEGER) return std::unexpected(invalid_type(s, col));
    std::int64_t v = sqlite3_column_int64(s, col);
    if constexpr (std::is_same_v<T, int>) {
      // 3000000000 is above 2147483647 and gives an error; a bare cast would turn it into a
      // negative number.
      if (v < INT32_MIN || v > INT32_MAX) {
        return std::unexpected(conversion(s, col, fmt::format("{} is out of range", v)));
      }
      return static_cast<int>(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      return v != 0;
    } else {
      return v;
    }
  } else if constexpr (std::is_same_v<T, double>) {
    // Integers are accepted because SQLite can hand back a whole number as one: 3 reads as 3.0.
    if (t == SQLITE_FLOAT || t == SQLITE_INTEGER) return sqlite3_column_double(s, col);
    return std::unexpected(invalid_type(s, col));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (t != SQLITE_TEXT) return std::unexpected(invalid_type(s, col));
    auto text = column_text(s, col);
    // SQLite stores text without checking its encoding, so the check happens on the way out.
    if (!types::utf8::valid(text)) return std::unexpected(conversion(s, col, "invalid UTF-8"));
    return std::string(text);
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    // The borrowed form takes text or blob and skips the UTF-8 check. Copy it before the statement
    // moves on.
    if (t == SQLITE_TEXT) return column_text(s, col);
    if (t != SQLITE_BLOB) return std::unexpected(invalid_type(s, col));
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s, col));
    // SQLite gives a null pointer for a blob of length zero.
    return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
  } else {
    static_assert(std::is_same_v<T, Id>);
    if (t != SQLITE_TEXT) return std::unexpected(invalid_type(s, col));
    auto id = types::Uuid::parse(column_text(s, col));
    if (!id) return std::unexpected(conversion(s, col, id.error()));
    return *id;
  }
}

// Lets Row::get tell at compile time whether the caller accepts null, and which inner type to
// read.
template <class T>
struct Optional : std::false_type {};
template <class T>
struct Optional<std::optional<T>> : std::true_type {
  using Inner = T;
};

}  // namespace

// --- ids and time ----------------------------------------------------------------------

Id new_v7() {
  // Builds a version 7 UUID: random bytes first, then the time over bytes 0 to 5 and the fixed
  // bits over parts of bytes 6 and 8. Ids sort by millisecond; within the same millisecond their
  // order is random.
  Id id;
  if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) {
    // OpenSSL's generator failed: the kernel's is as good for identifiers.
    std::random_device rd;
    for (auto& b : id.bytes) b = static_cast<std::uint8_t>(rd());
  }
  auto ms = static_cast<std::uint64_t>(now_ms());
  // Highest byte first, so that byte order is time order: the shift runs from 40 down to 0, and
  // 0x0123456789AB is stored as 01 23 45 67 89 AB.
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  // The high four bits become version 7 and the low four stay random: 0x5C becomes 0x7C.
  id.bytes[6] = static_cast<std::uint8_t>(0x70 | (id.bytes[6] & 0x0F));
  // The top two bits become the variant 10 and six stay random: 0xFF becomes 0xBF.
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | (id.bytes[8] & 0x3F));
  return id;
}

// If this clock steps back, ids made afterwards sort before earlier ones.
std::int64_t now_ms() { return runtime::system_clock()->now_ms(); }

// --- rows and statements -----------------------------------------------------------------

template <class T>
Result<T> Row::get(int col) const {
  // Reading a column outside the row is undefined in SQLite, so the index is checked first.
  if (col < 0 || col >= sqlite3_column_count(s_)) {
    return std::unexpected(usage_error(fmt::format("invalid column index {}", col)));
  }
  if constexpr (Optional<T>::value) {
    // Null is accepted only for optional types; for the others read_value reports it as an invalid
    // column type.
    if (sqlite3_column_type(s_, col) == SQLITE_NULL) return T();
    auto v = read_value<typename Optional<T>::Inner>(s_, col);
    if (!v) return std::unexpected(std::move(v.error()));
    return T(std::move(*v));
  } else {
    return read_value<T>(s_, col);
  }
}

// The template's body is visible in this source file only, so a type missing from this list fails
// at link time elsewhere. A new base type also needs a branch in read_value.
template Result<std::int64_t> Row::get<std::int64_t>(int) const;
template Result<int> Row::get<int>(int) const;
template Result<bool> Row::get<bool>(int) const;
template Result<double> Row::get<double>(int) const;
template Result<std::string> Row::get<std::string>(int) const;
template Result<std::string_view> Row::get<std::string_view>(int) const;
template Result<Id> Row::get<Id>(int) const;
template Result<std::optional<std::int64_t>> Row::get<std::optional<std::int64_t>>(int) const;
template Result<std::optional<int>> Row::get<std::optional<int>>(int) const;
template Result<std::optional<bool>> Row::get<std::optional<bool>>(int) const;
template Result<std::optional<double>> Row::get<std::optional<double>>(int) const;
template Result<std::optional<std::string>> Row::get<std::optional<std::string>>(int) const;
template Result<std::optional<Id>> Row::get<std::optional<Id>>(int) const;

// A null s_ means there is nothing to hand back.
Statement::~Statement() {
  if (s_) conn_->give_back(lent_, s_);
}

// SQLite reads an unbound parameter as null without complaint, so a wrong count must be caught
// here. The count is the highest parameter index: "a = ?1 or b = ?1" expects one.
Result<void> Statement::check_parameter_count(int given) const {
  int expected = sqlite3_bind_parameter_count(s_);
  if (given != expected) {
    return std::unexpected(usage_error(fmt::format(
        "wrong number of parameters: the statement has {}, {} given", expected, given)));
  }
  return {};
}

// Returns from the enclosing method on both paths, so nothing after it would run.
#define VESK_BIND(call)                                                      \
  do {                                                                       \
    int rc = (call);                                                         \
    if (rc != SQLITE_OK) return std::unexpected(error_of(conn_->raw(), rc)); \
    return {};                                                               \
  } while (0)

// Parameter indexes start at 1, while column indexes start at 0.
Result<void> Statement::bind_null(int i) { VESK_BIND(sqlite3_bind_null(s_, i)); }
Result<void> Statement::bind_int(int i, std::int64_t v) { VESK_BIND(sqlite3_bind_int64(s_, i, v)); }
Result<void> Statement::bind_double(int i, double v) { VESK_BIND(sqlite3_bind_double(s_, i, v)); }
// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go away
// before the statement runs.
Result<void> Statement::bind_text(int i, std::string_view v) {
  VESK_BIND(sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<void> Statement::bind_id(int i, const Id& v) {
  // Exactly the 36 characters of the hyphenated form, with no terminator; the length is passed
  // instead. The buffer is local, so SQLite has to copy it.
  char buf[36];
  v.write_to(buf);
  VESK_BIND(sqlite3_bind_text(s_, i, buf, 36, SQLITE_TRANSIENT));
}
#undef VESK_BIND

Result<bool> Statement::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(conn_->raw(), rc));
}

// Steps to the end, dropping any rows, because a statement takes full effect only once it is done.
Result<std::int64_t> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  // Counts rows changed directly, not those changed by triggers or cascades: inserting one entry
  // gives 1 although the feed triggers update more. A statement that is no insert, update or
  // delete leaves the previous count in place.
  return static_cast<std::int64_t>(sqlite3_changes64(conn_->raw()));
}

// --- the connection ----------------------------------------------------------------------

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path, int flags) {
  const std::string& native = path.native();
  // c_str() would end at the nul and open a different file.
  if (native.find('\0') != std::string::npos) {
    return std::unexpected(usage_error("the database path contains a nul byte"));
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(native.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The error is read before the close, because SQLite can return a handle even when opening
    // fails, and that handle holds the message and must still be closed.
    auto err = error_of(db, rc);
    sqlite3_close(db);
    return std::unexpected(std::move(err));
  }
  // Gives specific codes, such as SQLITE_CONSTRAINT_UNIQUE instead of plain SQLITE_CONSTRAINT.
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  // sqlite3_close refuses to close while statements remain, so they are finalized first, including
  // any still lent out.
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.s);
  sqlite3_close(db_);
}

// Lends the cached statement for this exact text if it is free, and otherwise compiles a new one.
// A nested use of the same text gets its own statement, so it cannot disturb the outer one's
// position or bindings.
Result<Statement> Connection::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.lent) {
    it->second.lent = true;
    return Statement(this, &it->second.lent, it->second.s);
  }
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  // Blank or comment-only text compiles without error but yields no statement.
  if (!s) return std::unexpected(usage_error("the statement text is empty"));
  // SQLite compiles only the first statement and points tail at the rest. "select 1; " passes,
  // while "select 1; select 2" is refused instead of losing its second half. A trailing comment is
  // refused too.
  for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      sqlite3_finalize(s);
      return std::unexpected(usage_error("more than one statement in the text"));
    }
  }
  // Kept for the next use, unless the text is kept already (this is a nested use) or the
  // cache is full.
  if (it == cache_.end() && cache_.size() < kStatementCacheCapacity) {
    // The Statement keeps the address of this entry's lent flag, so cache_ must be a container
    // whose elements stay put as others are added.
    auto [at, added] = cache_.emplace(std::string(sql), Cached{s, true});
    return Statement(this, &at->second.lent, s);
  }
  // The null flag tells give_back to finalize the statement instead of keeping it.
  return Statement(this, nullptr, s);
}

void Connection::give_back(bool* lent, sqlite3_stmt* s) {
  if (!lent) {
    sqlite3_finalize(s);
    return;
  }
  // The reset ends the statement's hold on its read position and locks. It keeps bindings, so they
  // are cleared separately, or the next borrower would inherit old values. The result of the reset
  // only repeats an error that step has already returned.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  *lent = false;
}

// Runs each statement in the text and drops any rows. It stops at the first failure without
// undoing the earlier statements, so a caller that needs all or nothing opens a transaction first,
// as migrate does.
Result<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a view does not promise.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    DbError e{sqlite3_extended_errcode(db_), msg ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return std::unexpected(CoreError::db(std::move(e)));
  }
  return {};
}

// Asks SQLite instead of keeping a flag, because some errors make SQLite roll back by itself.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::rollback_if_open() {
  // ROLLBACK fails outside a transaction, hence the test. Its result is dropped so that the caller
  // can report the error that led here.
  if (in_transaction()) (void)execute("ROLLBACK");
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Describes the connection's latest call, so read it before making another.
DbError Connection::last_error() const {
  return DbError{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

CoreError Connection::no_rows() { return usage_error("query returned no rows"); }

// --- migrations ----------------------------------------------------------------------------

Result<void> migrate(Connection& c) { return migrate(c, migrations()); }

// Applies texts in order, each in its own transaction. If one fails, those before it stay
// committed and the next call resumes at the failed one.
Result<void> migrate(Connection& c, std::span<const std::string_view> texts) {
  auto v = c.query_value<std::int64_t>("pragma user_version");
  if (!v) return std::unexpected(std::move(v.error()));
  const auto last = static_cast<std::int64_t>(texts.size());
  // At version 4 with six texts, this runs 5 and 6. At or above the last number nothing runs and
  // the call succeeds; a negative version starts from 1.
  for (std::int64_t n = *v < 0 ? 1 : *v + 1; n <= last; ++n) {
    auto step = [&]() -> Result<void> {
      if (auto r = c.execute_batch("BEGIN DEFERRED"); !r) return r;
      if (auto r = c.execute_batch(texts[static_cast<std::size_t>(n - 1)]); !r) return r;
      if (auto r = c.execute_batch(fmt::format("pragma user_version = {}", n)); !r) return r;
      return c.execute_batch("COMMIT");
    };
    if (auto r = step(); !r) {
      // A failed COMMIT can also leave the transaction open, which would block later use of the
      // connection.
      c.rollback_if_open();
      return r;
    }
  }
  return {};
}

// --- the handle ----------------------------------------------------------------------------

Result<StateDb> StateDb::open(const std::filesystem::path& path) {
  auto conn = Connection::open(path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  Connection& c = **conn;
  // Set first, so that the journal mode switch and the migrations wait up to five seconds for
  // another connection's lock.
  if (int rc = sqlite3_busy_timeout(c.raw(), 5000); rc != SQLITE_OK) {
    return std::unexpected(error_of(c.raw(), rc));
  }
  // Must come before migrate: SQLite ignores a foreign_keys change inside a transaction.
  if (auto r = init(c); !r) return std::unexpected(std::move(r.error()));
  if (auto r = migrate(c); !r) return std::unexpected(std::move(r.error()));
  auto inner = std::make_shared<Inner>();
  inner->conn = std::move(*conn);
  return StateDb(std::move(inner));
}

Result<void> StateDb::init(Connection& c) {
  // The mode is not checked: where write-ahead logging is unavailable the previous journal
  // mode stays in force.
  if (auto mode = c.query_value<std::string>("pragma journal_mode = wal"); !mode) {
    return std::unexpected(std::move(mode.error()));
  }
  // Both settings belong to the connection, not the file, so each open repeats them. SQLite
  // usually has foreign keys off, and then the schema's cascades would do nothing. Under
  // write-ahead logging, normal can lose the latest commits on power loss but does not corrupt the
  // database.
  return c.execute_batch("pragma synchronous = normal; pragma foreign_keys = on;");
}

// Full makes a commit under write-ahead logging reach the disk before it returns. SQLite refuses
// this change inside a transaction, so call it before BEGIN or after the end.
Result<void> StateDb::set_synchronous(Connection& c, bool full) {
  auto r = c.execute(full ? "pragma synchronous = full" : "pragma synchronous = normal");
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// A failure leaves the connection on full, which is slower but no less durable. It is logged only
// after a commit and otherwise dropped.
void StateDb::restore_synchronous(Connection& c, bool committed) {
  auto r = set_synchronous(c, false);
  if (!r && committed) {
    // The change is stored; reporting a failure here would make the caller record it twice.
    log::emit(log::Level::Warn, "vesk_core::state",
              "could not restore synchronous mode after a durable transaction",
              {{"error", r.error().message()}});
  }
}

}  // namespace vesk::core::state
