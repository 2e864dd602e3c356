#pragma once

// The organisation's plan as the engine remembers it: the entitlement as last read, the two
// holds placed when the service refused a change (or the entitlement said it would), and two
// flags learned from reads. From them follow the plan state shown to the user and the verdict
// for each journal operation: pass, defer until a hold's time is up, or go through as the one
// probe of a pass once it is.
//
//   auto gate = db.read([](state::Connection& c) { return plan::load(c); });   // at opening
//   PlanState s = gate->state();
//   GateVerdict v = gate->gate(/*adds_bytes=*/true, state::now_ms());
//   db.tx([&](state::Connection& c) { return plan::save(c, HoldKind::Quota, "full", until); });
//
// PlanGate's rules are pure and take no lock. The engine keeps its gate in a SharedGate: an
// ordinary mutex held only for field reads and writes, never across a database call, a wait
// or a request, and never while the state database's lock is held. The holds persist in
// `plan_holds`, one row per present hold; after a restart they come back with `until` 0, so
// the first pass probes at once.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vesk/core/error.hpp"
#include "vesk/core/state.hpp"
#include "vesk/types/error.hpp"
#include "vesk/types/json.hpp"

namespace vesk::core::plan {

// --- entitlement ---------------------------------------------------------------------------

// The state the service declares for the organisation: one of the known words, or any other
// word kept exactly as received (the empty text included).
class EntitlementState {
 public:
  using Known = types::EntitlementState;

  EntitlementState(Known k) : v_(k) {}  // NOLINT(google-explicit-constructor)
  // "full", "read_only", "locked", "scheduled_deletion", "none" (exactly, case-sensitive);
  // anything else is kept as an other state.
  static EntitlementState from_word(std::string word);

  std::optional<Known> known() const;
  bool is(Known k) const { return known() == k; }
  // The known state's word, or the other text as received.
  std::string_view word() const;

  friend bool operator==(const EntitlementState&, const EntitlementState&) = default;

 private:
  explicit EntitlementState(std::string other) : v_(std::move(other)) {}
  std::variant<Known, std::string> v_;
};

// The organisation's plan as the entitlement call describes it, read leniently: several
// spellings of some keys, an envelope, and optional members of the wrong type as absent.
// (Every field has an initializer, so designated initialisation naming only some of them
// stays free of warnings.)
struct Entitlement {
  std::optional<std::int64_t> quota_bytes{};
  std::optional<std::int64_t> used_bytes{};
  std::optional<std::string> plan{};
  std::optional<std::string> read_only_since{};  // as received; dates are not parsed
  std::optional<std::string> deletion_at{};      // as received
  EntitlementState state = EntitlementState::Known::None;
  std::optional<bool> can_read{};
  std::optional<bool> can_write{};

  // Reads the whole answer body. Only a missing or non-text "state" fails:
  // CoreError::Unexpected "entitlement without a state".
  static Result<Entitlement> from_json(const types::json::Value& answer);

  // The state that governs writing: full when `can_write` is true, read_only when it is false
  // and `can_read` is true, else the declared state.
  EntitlementState effective_state() const;

  friend bool operator==(const Entitlement&, const Entitlement&) = default;
};

// --- plan state and holds ------------------------------------------------------------------

// Words "active", "read_only", "inactive", "storage_full".
enum class PlanState : std::uint8_t { Active, ReadOnly, Inactive, StorageFull };
std::string_view word(PlanState s);
// The text a held journal entry carries as its last error: "active" for Active, else
// "paused: the plan has ended, files are read-only", "paused: no active plan",
// "paused: storage full".
std::string_view pause_text(PlanState s);

// Stored as "inactive" (holds back every operation) and "quota" (holds back the operations
// that add bytes: create_file and write).
enum class HoldKind : std::uint8_t { Inactive, Quota };
std::string_view word(HoldKind k);
std::optional<HoldKind> parse_hold_kind(std::string_view word);

struct Hold {
  std::string message{};   // the service's explanation or the engine's own; may be empty
  std::int64_t until = 0;  // ms since the epoch: defers before, lets a probe through from then

  friend bool operator==(const Hold&, const Hold&) = default;
};

// The gate's answer for one operation.
struct GateVerdict {
  enum class Kind : std::uint8_t { Pass, Probe, Defer };
  Kind kind = Kind::Pass;
  std::int64_t until = 0;  // Defer only

  static constexpr GateVerdict pass() { return {Kind::Pass, 0}; }
  static constexpr GateVerdict probe() { return {Kind::Probe, 0}; }
  static constexpr GateVerdict defer(std::int64_t until) { return {Kind::Defer, until}; }
  friend bool operator==(const GateVerdict&, const GateVerdict&) = default;
};

struct PlanGate {
  std::optional<std::int64_t> refreshed_at{};  // when the entitlement was last asked for (ms)
  std::optional<Entitlement> entitlement{};    // the last one read
  std::optional<Hold> inactive{};
  std::optional<Hold> quota{};
  bool reads_refused = false;  // a read was refused because the plan is inactive
  // None until the first answer; false when this client may not read the entitlement.
  std::optional<bool> entitlement_readable{};

  std::optional<Hold>& hold(HoldKind k) { return k == HoldKind::Inactive ? inactive : quota; }
  const std::optional<Hold>& hold(HoldKind k) const {
    return k == HoldKind::Inactive ? inactive : quota;
  }

  // The entitlement's effective state first (read_only; locked, scheduled_deletion and none
  // are inactive), then the inactive hold or refused reads (inactive when reads are refused,
  // else read_only), then the quota hold (storage_full), else active.
  PlanState state() const;
  // Looks at the inactive hold and, for an operation that adds bytes, the quota hold: the
  // first whose time is not up defers to its `until`; else any present one gives Probe; none
  // gives Pass.
  GateVerdict gate(bool adds_bytes, std::int64_t now) const;
  // The first present hold's message (inactive before quota) unless it is empty.
  std::optional<std::string> message() const;
  // The latest `until` of the present holds.
  std::optional<std::int64_t> retry_at() const;
};

// A PlanGate behind an ordinary mutex. The guard gives the gate; hold it for field reads and
// writes only.
class SharedGate {
 public:
  class Locked {
   public:
    PlanGate& operator*() const { return *gate_; }
    PlanGate* operator->() const { return gate_; }

   private:
    friend class SharedGate;
    Locked(std::mutex& m, PlanGate* g) : lock_(m), gate_(g) {}
    std::unique_lock<std::mutex> lock_;
    PlanGate* gate_;
  };

  explicit SharedGate(PlanGate gate) : gate_(std::move(gate)) {}
  SharedGate(const SharedGate&) = delete;
  SharedGate& operator=(const SharedGate&) = delete;

  Locked lock() const { return Locked(mu_, &gate_); }

 private:
  mutable std::mutex mu_;
  mutable PlanGate gate_;
};

// --- persisted holds -----------------------------------------------------------------------
// Over the connection of the caller's StateDb::read or StateDb::tx; they never lock.

// A fresh gate holding the persisted holds with their messages and `until` 0; a row of an
// unknown kind is skipped.
Result<PlanGate> load(state::Connection& c);
// Writes one hold, replacing a stored one of the same kind.
Result<void> save(state::Connection& c, HoldKind kind, std::string_view message,
                  std::int64_t until);
// Deletes the hold of one kind (nothing when it is absent).
Result<void> clear(state::Connection& c, HoldKind kind);

}  // namespace vesk::core::plan
