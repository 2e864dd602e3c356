/*
 * Reduces the core's many errors to the few kinds that callers of the exported interface can act
 * on, and parses their id texts. FfiError::from takes the message from the core error and the kind
 * from kind_of, which looks further into HTTP statuses and plan blocks where the error has them.
 */
#include "vesk/ffi/records.hpp"

namespace vesk::ffi {
namespace {

using core::CoreError;
using types::Status;
using Kind = FfiError::Kind;

// 408, 429 and 500 and above: worth retrying, reported as offline.
bool transient(std::uint16_t http_status) {
  return http_status == 408 || http_status == 429 || http_status >= 500;
}

// The HTTP status is tested first, so a 503 is Offline whatever status the body named.
Kind api_kind(const CoreError::Api& e) {
  if (transient(e.http_status)) return Kind::Offline;
  switch (e.status) {
    case Status::NotFound:
      return Kind::NotFound;
    case Status::Forbidden:
      return Kind::Forbidden;
    case Status::NameConflict:
      return Kind::NameTaken;
    case Status::InvalidName:
    case Status::InvalidMove:
    case Status::InvalidRequest:
      return Kind::Invalid;
    default:
      return Kind::Other;
  }
}

// Each get is dereferenced unchecked, relying on kind() having named that alternative.
Kind kind_of(const CoreError& e) {
  switch (e.kind()) {
    case CoreError::Kind::Network:
    case CoreError::Kind::Integrity:
      return Kind::Offline;
    case CoreError::Kind::Api:
      return api_kind(*e.get<CoreError::Api>());
    case CoreError::Kind::Plan:
      return e.get<CoreError::Plan>()->block == core::PlanBlock::StorageFull ? Kind::StorageFull
                                                                             : Kind::NoActivePlan;
    case CoreError::Kind::Storage:
      // Storage failures carry only an HTTP status: 429 gives Offline, 403 gives Other.
      return transient(e.get<CoreError::Storage>()->http_status) ? Kind::Offline : Kind::Other;
    case CoreError::Kind::NotSignedIn:
    case CoreError::Kind::SignInFailed:
      return Kind::NotSignedIn;
    case CoreError::Kind::NotFound:
      return Kind::NotFound;
    case CoreError::Kind::Invalid:
      return Kind::Invalid;
    case CoreError::Kind::Db:
    case CoreError::Kind::Io:
    case CoreError::Kind::StaleCursor:
    case CoreError::Kind::Unexpected:
    case CoreError::Kind::Fault:
      return Kind::Other;
  }
  return Kind::Other;
}

}  // namespace

FfiError FfiError::from(const CoreError& e) {
  std::string message = e.message();
  return {kind_of(e), std::move(message)};
}

FfiError other(std::string_view text) { return {Kind::Other, std::string(text)}; }

// The rejected text is repeated in the message.
std::expected<types::Uuid, FfiError> parse_id(std::string_view text) {
  auto id = types::Uuid::parse(text);
  if (!id) return std::unexpected(FfiError{Kind::Invalid, fmt::format("not an id: {}", text)});
  return *id;
}

}  // namespace vesk::ffi
