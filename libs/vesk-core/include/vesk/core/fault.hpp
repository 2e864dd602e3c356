#pragma once

// Test fault points of the engine. One point may be armed when the engine is opened
// (EngineConfig::fault); when the engine reaches that point it fails the running operation
// with CoreError::Fault, leaving the journal as if the process had stopped there, so that the
// next attempt goes through the resume and repair paths. A point fires at most once: firing
// empties the slot.
//
//   fault::FaultSlot slot(FaultPoint{FaultPoint::Kind::AfterParts, 2});
//   slot.fire_after_parts(1);  // nothing
//   slot.fire_after_parts(2);  // AfterParts(2), and the slot is empty from now on
//
// The slot's mutex makes check-and-empty one step: of several tasks that reach the armed point
// at once, exactly one fails. It is held for that step only, never across a wait, a database
// call or a request.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vesk::core::fault {

// Where a fault is injected.
struct FaultPoint {
  enum class Kind : std::uint8_t {
    AfterBeginBeforeRecord,   // the service created an upload; its id is not yet recorded
    AfterUploadBeforeCommit,  // every byte or chunk was sent; the upload is not committed
    AfterParts,               // `parts` parts or chunks of one sending phase were uploaded
    AfterCommitBeforeRecord,  // the service accepted a commit; the outcome is not recorded
  };
  Kind kind = Kind::AfterBeginBeforeRecord;
  std::uint32_t parts = 0;  // AfterParts only

  static constexpr FaultPoint after_parts(std::uint32_t n) { return {Kind::AfterParts, n}; }

  // "AfterBeginBeforeRecord", ..., "AfterParts(2)".
  std::string debug_text() const;
  friend bool operator==(const FaultPoint&, const FaultPoint&) = default;
};

// The armed point, if any, behind its own mutex.
class FaultSlot {
 public:
  explicit FaultSlot(std::optional<FaultPoint> armed = std::nullopt) : armed_(armed) {}
  FaultSlot(const FaultSlot&) = delete;
  FaultSlot& operator=(const FaultSlot&) = delete;

  // True, and the slot emptied, when exactly `point` is armed (for AfterParts, with the same
  // count).
  bool fire(const FaultPoint& point);
  // With AfterParts(n) armed and `count` >= n: empties the slot and returns that point.
  std::optional<FaultPoint> fire_after_parts(std::uint32_t count);
  bool armed() const;

 private:
  mutable std::mutex mu_;
  std::optional<FaultPoint> armed_;
};

}  // namespace vesk::core::fault

namespace vesk::core {
using fault::FaultPoint;
}  // namespace vesk::core
