#pragma once

// The state database: one SQLite connection behind one mutex, on which every read and
// every transaction of the core runs; the identifier type as the database stores it; the
// core's clock.
//
//   auto db = state::StateDb::open(dir / "state.sqlite3");
//   auto n = db->read([&](state::Connection& c) {
//     return c.query_value<std::int64_t>("select count(*) from entries where workspace_id = ?1",
//     ws);
//   });
//   auto r = db->tx([&](state::Connection& c) -> Result<void> {
//     auto changed = c.execute("update entries set pinned = ?2 where id = ?1", id, true);
//     if (!changed) return std::unexpected(changed.error());
//     return {};
//   });
//
// Closures are plain synchronous functions that do database work only; they must not call
// StateDb themselves (the mutex is not re-entrant). Statements are prepared once per
// connection and reused; parameters are bound as ?1, ?2, … in argument order.

#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk/core/error.hpp"
#include "vesk/types/uuid.hpp"

namespace vesk::core::state {

// A UUID as the database stores it: TEXT, 36 lower-case hyphenated characters; read back
// from any standard text form.
using Id = types::Uuid;

// A new time-ordered (version 7) UUID: the current Unix time in milliseconds and 74 random
// bits from OpenSSL.
Id new_v7();

// Wall-clock milliseconds since 1970-01-01T00:00:00Z (negative before it): the real clock's
// `now_ms`, for store functions that are given a connection and no clock. Code that holds a
// runtime::Clock reads the time from it.
std::int64_t now_ms();

class Connection;

// The current row of a statement. `get<T>(i)` reads column i: std::int64_t, int, bool,
// double, std::string, Id, or std::optional of one of them (NULL reads as absent). A value
// of another storage class, a NULL where a value is required, text that is not UTF-8 or an
// id that does not parse fails with a conversion error. std::string_view reads the bytes of
// a TEXT or BLOB value where SQLite holds them, unchecked, until the statement steps on.
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  template <class T>
  Result<T> get(int col) const;

 private:
  sqlite3_stmt* s_;
};

// Reads the columns of a row into variables, the way every mapping from rows to records does:
//
//   state::RowReader in(row);
//   in.read(0, e.id).read(1, e.name);
//   if (auto r = std::move(in).result(); !r) return std::unexpected(std::move(r.error()));
//
// Once a read fails the later ones do nothing, so the first broken column is the one reported.
class RowReader {
 public:
  explicit RowReader(const Row& row) : row_(row) {}
  template <class T>
  RowReader& read(int col, T& out) {
    if (!result_) return *this;
    auto v = row_.get<T>(col);
    if (v) {
      out = std::move(*v);
    } else {
      result_ = std::unexpected(std::move(v.error()));
    }
    return *this;
  }
  Result<void> result() && { return std::move(result_); }

 private:
  const Row& row_;
  Result<void> result_;
};

// A prepared statement lent by the connection's cache; reset and given back when destroyed.
class Statement {
 public:
  Statement(Statement&& o) noexcept
      : conn_(std::exchange(o.conn_, nullptr)),
        lent_(std::exchange(o.lent_, nullptr)),
        s_(std::exchange(o.s_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binds the arguments as ?1, ?2, …; fails when their number is not the statement's
  // parameter count. Integers (unsigned ones saturate at the largest signed 64-bit value),
  // bool as 0/1, floating point, text, Id as text, std::nullopt/nullptr and std::optional.
  template <class... A>
  Result<void> bind(const A&... args) {
    if (auto r = check_parameter_count(sizeof...(A)); !r) return r;
    int i = 0;
    Result<void> r;
    ((r = r ? bind_arg(++i, args) : r), ...);
    return r;
  }

  // Advances to the next row: true when one is ready, false when the statement is done.
  Result<bool> step();
  Row row() const { return Row(s_); }
  // Steps to the end; the number of rows changed.
  Result<std::int64_t> run();

  sqlite3_stmt* raw() const { return s_; }

 private:
  friend class Connection;
  Statement(Connection* c, bool* lent, sqlite3_stmt* s) : conn_(c), lent_(lent), s_(s) {}

  Result<void> check_parameter_count(int given) const;
  Result<void> bind_null(int i);
  Result<void> bind_int(int i, std::int64_t v);
  Result<void> bind_double(int i, double v);
  Result<void> bind_text(int i, std::string_view v);
  Result<void> bind_id(int i, const Id& v);

  template <class T>
  Result<void> bind_arg(int i, const T& v) {
    if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
      return bind_null(i);
    } else if constexpr (std::is_same_v<T, bool>) {
      return bind_int(i, v ? 1 : 0);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      return bind_int(i, static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
      constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
      return bind_int(i,
                      static_cast<std::int64_t>(static_cast<std::uint64_t>(v) > kMax ? kMax : v));
    } else if constexpr (std::is_floating_point_v<T>) {
      return bind_double(i, static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, Id>) {
      return bind_id(i, v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return bind_text(i, std::string_view(v));
    } else {
      // std::optional<U>
      if (!v) return bind_null(i);
      return bind_arg(i, *v);
    }
  }

  Connection* conn_;
  bool* lent_;  // the cache's mark that it is lent out; null when the cache doesn't keep it
  sqlite3_stmt* s_;
};

// The open connection, as closures see it.
class Connection {
 public:
  // Read-write, create, URI file names, no SQLite-internal mutex.
  static constexpr int kOpenFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

  // Opens (creating) the file; no pragma is applied.
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path,
                                                  int flags = kOpenFlags);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* raw() const { return db_; }

  // A prepared statement for one SQL statement, from the cache when it was prepared before.
  Result<Statement> prepare(std::string_view sql);
  // Runs a batch of statements (not cached): migrations and pragma batches.
  Result<void> execute_batch(std::string_view sql);

  // A prepared statement with the arguments bound.
  template <class... A>
  Result<Statement> prepare_bound(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return st;
    if (auto b = st->bind(args...); !b) return std::unexpected(std::move(b.error()));
    return st;
  }

  // Runs one statement with the given parameters; the number of rows changed.
  template <class... A>
  Result<std::int64_t> execute(std::string_view sql, const A&... args) {
    auto st = prepare_bound(sql, args...);
    if (!st) return std::unexpected(std::move(st.error()));
    return st->run();
  }

  // Runs one statement with the given parameters, for writes whose row count nobody reads.
  template <class... A>
  Result<void> run(std::string_view sql, const A&... args) {
    auto n = execute(sql, args...);
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  }

  // The first row mapped by `map` (a function from const Row& to Result<T>); no row is a
  // usage error ("query returned no rows").
  template <class F, class... A>
  auto query_row(std::string_view sql, F&& map, const A&... args)
      -> std::invoke_result_t<F&, const Row&> {
    using R = std::invoke_result_t<F&, const Row&>;
    auto o = query_optional(sql, map, args...);
    if (!o) return R(std::unexpect, std::move(o.error()));
    if (!*o) return R(std::unexpect, no_rows());
    return std::move(**o);
  }

  // The first row mapped by `map`, or nothing.
  template <class F, class... A>
  auto query_optional(std::string_view sql, F&& map, const A&... args)
      -> Result<std::optional<typename std::invoke_result_t<F&, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const Row&>::value_type;
    auto st = prepare_bound(sql, args...);
    if (!st) return std::unexpected(std::move(st.error()));
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::optional<T>();
    auto v = map(st->row());
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }

  // Every row mapped by `map`, in order.
  template <class F, class... A>
  auto query_all(std::string_view sql, F&& map, const A&... args)
      -> Result<std::vector<typename std::invoke_result_t<F&, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const Row&>::value_type;
    auto st = prepare_bound(sql, args...);
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<T> out;
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return out;
      auto v = map(st->row());
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
  }

  // Column 0 of the first row.
  template <class T, class... A>
  Result<T> query_value(std::string_view sql, const A&... args) {
    return query_row(
        sql, [](const Row& r) { return r.get<T>(0); }, args...);
  }

  // True while a transaction is open (SQLite is not in autocommit mode).
  bool in_transaction() const;
  // Rolls back an open transaction; its own failure is dropped.
  void rollback_if_open();
  std::int64_t last_insert_rowid() const;
  // The connection's last error as a DbError.
  DbError last_error() const;
  // How many prepared statements the cache holds (for tests and diagnostics).
  std::size_t cached_statements() const { return cache_.size(); }

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  static CoreError no_rows();
  void give_back(bool* lent, sqlite3_stmt* s);

  // Looked up by the statement's text without copying it.
  struct TextHash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  struct Cached {
    sqlite3_stmt* s;
    bool lent;  // in use: a nested use of the same text gets a statement of its own
  };

  sqlite3* db_;
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
};

// Runs the migrations the database lacks, counted by "pragma user_version"; each in its
// own transaction. A version above the last migration is left alone.
Result<void> migrate(Connection& c);
// The same with a given list of migration texts, numbered from 1.
Result<void> migrate(Connection& c, std::span<const std::string_view> texts);
// The schema's migrations, numbered from 1.
std::span<const std::string_view> migrations();

// The handle of the state database; copies share the one connection, which closes with
// the last of them.
class StateDb {
 public:
  // Opens `path`: busy timeout 5 s, write-ahead logging, synchronous "normal", foreign keys
  // on, then the migrations.
  static Result<StateDb> open(const std::filesystem::path& path);
  // Applies the connection's pragmas.
  static Result<void> init(Connection& c);

  class Guard {
   public:
    Connection& conn() const { return *conn_; }
    Connection* operator->() const { return conn_; }

   private:
    friend class StateDb;
    Guard(std::mutex& m, Connection* c) : lock_(m), conn_(c) {}
    std::unique_lock<std::mutex> lock_;
    Connection* conn_;
  };

  // Takes the mutex; the guard hands out the connection.
  Guard lock() const { return Guard(inner_->mutex, inner_->conn.get()); }

  // Runs `f(Connection&)` under the lock, without a transaction; returns its result.
  template <class F>
  auto read(F&& f) const -> std::invoke_result_t<F&, Connection&> {
    auto g = lock();
    return f(g.conn());
  }

  // Runs `f(Connection&)` (returning Result<T>) between "BEGIN IMMEDIATE" and "COMMIT", or
  // rolls back when it or the commit fails.
  template <class F>
  auto tx(F&& f) const -> std::invoke_result_t<F&, Connection&> {
    auto g = lock();
    return run_tx(g.conn(), f);
  }

  // Like tx, with "pragma synchronous = full" for this one transaction and "normal"
  // restored afterwards in every case. When the transaction committed but the restore
  // fails, the change is stored: the call succeeds and the failure is logged as a warning.
  template <class F>
  auto tx_durable(F&& f) const -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    auto g = lock();
    if (auto s = set_synchronous(g.conn(), true); !s) return R(std::unexpect, std::move(s.error()));
    // Should the closure throw, the connection still leaves in synchronous mode "normal".
    OnUnwind restore{[&] { restore_synchronous(g.conn(), false); }};
    R r = run_tx(g.conn(), f);
    restore.armed = false;
    restore_synchronous(g.conn(), r.has_value());
    return r;
  }

 private:
  struct Inner {
    std::mutex mutex;
    std::unique_ptr<Connection> conn;
  };
  explicit StateDb(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  template <class Fn>
  struct OnUnwind {
    Fn fn;
    bool armed = true;
    ~OnUnwind() {
      if (armed) fn();
    }
  };

  template <class F>
  static auto run_tx(Connection& c, F& f) -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    if (auto b = c.execute("BEGIN IMMEDIATE"); !b) return R(std::unexpect, std::move(b.error()));
    // A closure that throws leaves no open transaction behind for the next caller.
    OnUnwind rollback{[&] { c.rollback_if_open(); }};
    R r = f(c);
    rollback.armed = false;
    if (r) {
      auto commit = c.execute("COMMIT");
      if (commit) return r;
      c.rollback_if_open();
      return R(std::unexpect, std::move(commit.error()));
    }
    c.rollback_if_open();
    return r;
  }

  static Result<void> set_synchronous(Connection& c, bool full);
  static void restore_synchronous(Connection& c, bool committed);

  std::shared_ptr<Inner> inner_;
};

}  // namespace vesk::core::state

namespace vesk::core {
using state::StateDb;
}  // namespace vesk::core
