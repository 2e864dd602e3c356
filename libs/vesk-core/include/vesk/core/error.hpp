#pragma once

// The core's one error type. Every operation of the store, the API client, the engine and
// the sync loop returns its result or a CoreError; the rendered message (`message()`, or
// fmt's "{}") is the only text the core shows for a failure.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include "vesk/core/fault.hpp"
#include "vesk/types/error.hpp"
#include "vesk/types/uuid.hpp"

namespace vesk::core::error {

// Why the organisation's plan refused a change.
enum class PlanBlock : std::uint8_t { Inactive, StorageFull };
std::string_view debug_text(PlanBlock b);  // "Inactive" / "StorageFull"

// The engine's test fault point (fault.hpp), carried by CoreError::Fault.
using fault::FaultPoint;

// A failure of the state database: a SQLite result code with its message, or a usage error
// of our own (no row where one was needed, a value that does not convert, a wrong number of
// parameters), which carries code 0.
struct DbError {
  int code = 0;  // SQLite extended result code; 0 for a usage error
  std::string message;
  friend bool operator==(const DbError&, const DbError&) = default;
};

class CoreError {
 public:
  struct Db {
    DbError error;
  };
  // An operating-system error, or a text where there is none (a failed blocking task).
  struct Io {
    std::error_code code;
    std::string text;
  };
  struct Network {
    std::string text;
  };
  struct Api {
    std::uint16_t http_status = 0;
    types::Status status = types::Status::Internal;
    std::optional<types::ErrorCode> code;
    std::string message;
    std::optional<types::Uuid> existing_entry_id;
  };
  struct Plan {
    PlanBlock block = PlanBlock::Inactive;
    std::string detail;
    std::uint16_t http_status = 0;
    std::optional<types::ErrorCode> code;
  };
  struct Storage {
    std::uint16_t http_status = 0;
  };
  struct NotSignedIn {
    std::string text;
  };
  struct Integrity {
    std::string text;
  };
  struct NotFound {
    std::string text;
  };
  struct Invalid {
    std::string text;
  };
  struct StaleCursor {
    types::Uuid workspace_id;
  };
  struct Unexpected {
    std::string text;
  };
  struct SignInFailed {
    std::string text;
  };
  struct Fault {
    FaultPoint point;
  };

  // The kinds in declaration order; `kind()` is the index of the alternative.
  enum class Kind : std::uint8_t {
    Db,
    Io,
    Network,
    Api,
    Plan,
    Storage,
    NotSignedIn,
    Integrity,
    NotFound,
    Invalid,
    StaleCursor,
    Unexpected,
    SignInFailed,
    Fault,
  };
  using Variant = std::variant<Db, Io, Network, Api, Plan, Storage, NotSignedIn, Integrity,
                               NotFound, Invalid, StaleCursor, Unexpected, SignInFailed, Fault>;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> CoreError(T&& v)
      : v_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  // Conversions where a lower layer fails.
  static CoreError db(DbError e) { return Db{std::move(e)}; }
  static CoreError io(std::error_code ec) { return Io{ec, {}}; }
  static CoreError io_errno(int err) { return io(std::error_code(err, std::system_category())); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const { return v_; }

  // The HTTP status carried by Api, Plan and Storage.
  std::optional<std::uint16_t> http_status() const;

  // The rendered message, e.g. "not found: journal op …".
  std::string message() const;

 private:
  Variant v_;
};

template <class T>
using Result = std::expected<T, CoreError>;

// Turns a failure of the HTTP client into CoreError::Network whose text holds no URL: every
// occurrence of `url` and every other "scheme://…" token in `description` is removed.
CoreError redact_network(std::string_view description, std::string_view url = {});

}  // namespace vesk::core::error

namespace vesk::core {
using error::CoreError;
using error::DbError;
using error::PlanBlock;
using error::Result;
}  // namespace vesk::core

template <>
struct fmt::formatter<vesk::core::error::CoreError> : fmt::formatter<std::string_view> {
  auto format(const vesk::core::error::CoreError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
