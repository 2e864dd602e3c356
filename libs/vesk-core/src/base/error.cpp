/*
 * Turns a CoreError, which holds one of several alternatives in v_, into what callers report: an
 * optional HTTP status and a line of text. Both are computed on demand from the alternative held.
 * Network errors can be built through a helper that strips URLs first, because the text stored in
 * the error is later printed unchanged.
 */
#include "vesk/core/error.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "vesk/types/json.hpp"

namespace vesk::core::error {
namespace {

// Gathers the call operators of several lambdas in one object, so that std::visit picks by the
// alternative's type; an alternative that no lambda accepts does not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string_view debug_text(PlanBlock b) {
  // Whatever is not Inactive reads as "StorageFull", so a further PlanBlock value would need its
  // own branch here and in message().
  return b == PlanBlock::Inactive ? "Inactive" : "StorageFull";
}

std::optional<std::uint16_t> CoreError::http_status() const {
  if (auto* a = get<Api>()) return a->http_status;
  if (auto* p = get<Plan>()) return p->http_status;
  if (auto* s = get<Storage>()) return s->http_status;
  // The other alternatives, Network and Unexpected among them, carry no status to return.
  return std::nullopt;
}

std::string CoreError::message() const {
  return std::visit(
      Overload{
          [](const Db& e) { return fmt::format("local state database: {}", e.error.message); },
          [](const Io& e) {
            // A zero code means there is no system error to name, so the stored text is used.
            // Otherwise the code alone speaks and e.text is left out: ENOENT ends in "(os error
            // 2)".
            if (!e.code) return fmt::format("local file: {}", e.text);
            return fmt::format("local file: {} (os error {})", e.code.message(), e.code.value());
          },
          [](const Network& e) { return fmt::format("network: {}", e.text); },
          [](const Api& e) {
            return fmt::format("API answered HTTP {} {}/{}: {}", e.http_status,
                               types::display(e.status), types::display(e.code),
                               e.message);
          },
          [](const Plan& e) {
            std::string s = e.block == PlanBlock::Inactive ? "the organisation has no active plan"
                                                           : "the organisation's storage is full";
            // An empty detail adds nothing, which avoids a dangling colon.
            if (!e.detail.empty()) s += ": " + e.detail;
            return s;
          },
          [](const Storage& e) {
            return fmt::format("object storage answered HTTP {}", e.http_status);
          },
          [](const NotSignedIn& e) { return fmt::format("not signed in: {}", e.text); },
          [](const Integrity& e) { return fmt::format("integrity check failed: {}", e.text); },
          [](const NotFound& e) { return fmt::format("not found: {}", e.text); },
          [](const Invalid& e) { return fmt::format("invalid: {}", e.text); },
          [](const StaleCursor& e) {
            return fmt::format("change cursor for workspace {} is unusable; re-list the workspace",
                               e.workspace_id);
          },
          [](const Unexpected& e) { return fmt::format("unexpected API response: {}", e.text); },
          [](const SignInFailed& e) { return e.text; },
          [](const Fault& e) { return fmt::format("injected fault at {}", e.point.debug_text()); },
      },
      v_);
}

CoreError redact_network(std::string_view description, std::string_view url) {
  return CoreError::Network{text::without_urls(description, url)};
}

}  // namespace vesk::core::error
