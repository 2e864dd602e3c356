// Fault points: the slot armed at opening, checked and emptied in one step under its mutex,
// and the engine's three questions to it. Moves no journal state and takes no lock but the
// slot's own.

#include "vesk/core/fault.hpp"

#include <fmt/format.h>

#include <utility>

#include "engine/inner.hpp"

namespace vesk::core::fault {

std::string FaultPoint::debug_text() const {
  switch (kind) {
    case Kind::AfterBeginBeforeRecord:
      return "AfterBeginBeforeRecord";
    case Kind::AfterUploadBeforeCommit:
      return "AfterUploadBeforeCommit";
    case Kind::AfterParts:
      return fmt::format("AfterParts({})", parts);
    case Kind::AfterCommitBeforeRecord:
      return "AfterCommitBeforeRecord";
  }
  return "?";
}

bool FaultSlot::fire(const FaultPoint& point) {
  std::lock_guard lock(mu_);
  if (!armed_ || armed_->kind != point.kind) return false;
  if (point.kind == FaultPoint::Kind::AfterParts && armed_->parts != point.parts) return false;
  armed_.reset();
  return true;
}

std::optional<FaultPoint> FaultSlot::fire_after_parts(std::uint32_t count) {
  std::lock_guard lock(mu_);
  if (!armed_ || armed_->kind != FaultPoint::Kind::AfterParts || count < armed_->parts) {
    return std::nullopt;
  }
  return std::exchange(armed_, std::nullopt);
}

bool FaultSlot::armed() const {
  std::lock_guard lock(mu_);
  return armed_.has_value();
}

}  // namespace vesk::core::fault

namespace vesk::core::engine {

Result<void> Engine::fault(const FaultPoint& point) const {
  if (inner_->fault.fire(point)) return std::unexpected(CoreError::Fault{point});
  return {};
}

Result<void> Engine::fault_after_parts(std::uint32_t count) const {
  if (auto fired = inner_->fault.fire_after_parts(count)) {
    return std::unexpected(CoreError::Fault{*fired});
  }
  return {};
}

bool Engine::has_fault() const { return inner_->fault.armed(); }

}  // namespace vesk::core::engine
