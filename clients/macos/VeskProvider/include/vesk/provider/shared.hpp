#pragma once

// The state the extension shares with the host application through their application-group
// container, and the notifications with which each tells the other to look again.
//
// Layout of the container:
//
//   settings.json      VeskShared::Settings       host writes, extension reads
//   session            the device session token   host writes (via session.tmp, 0600)
//   status.json        VeskShared::Status         extension writes, host reads
//   acknowledge.json   AcknowledgeRequest         host writes, extension takes and deletes
//   accounts/<userId>-<orgId>/                    the core's state directory
//   logs/provider.log                             the core's log file
//
// The JSON files are compact objects with lowerCamelCase keys; an absent optional field is
// left out when writing, and a missing key or null reads as absent. Dates are written as
// "2024-05-01T10:00:00Z" (whole seconds, UTC); when read, a numeric zone offset is also
// accepted but fractional seconds are not. Every file is replaced in one step, so a reader
// sees either the old or the new contents; when two writers race, the last one wins.
//
// Nothing here holds state except the version string, the logger and the table of
// notification handlers; the group identifier and the container are looked up on every
// call. None of the file operations locks: they may run on any thread, in either program.
//
// Usage from the extension:
//
//   auto settings = VeskShared::loadSettings();   // none: not signed in
//   auto dir = VeskShared::stateDir(*settings);    // accounts/<user>-<org>, created
//   VeskShared::observe(VeskShared::Signal::syncNow, [client] { client.syncNow(); });
//   VeskShared::saveStatus(status);
//   VeskShared::post(VeskShared::Signal::statusChanged);
//
// Lock order: a caller's own lock may be held while it calls observe (which takes the
// handler table's lock); the delivery of a notification takes the table's lock alone and
// runs the handler after releasing it, on the notification delivery thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/platform/bundle.hpp"
#include "vesk/platform/log.hpp"
#include "vesk/platform/process_info.hpp"
#include "vesk/types/json.hpp"

namespace vesk::provider {

struct VeskShared {
  VeskShared() = delete;

  // ---------------------------------------------------------------------------------------
  // Records of the shared files

  // A date of the shared files: an instant in whole seconds.
  struct Date {
    std::chrono::sys_seconds time{};

    // "YYYY-MM-DDTHH:MM:SSZ".
    std::string text() const;
    // That form, or with "+HH:MM"/"-HH:MM" in place of "Z"; nothing else.
    static std::optional<Date> parse(std::string_view text);

    friend bool operator==(const Date&, const Date&) = default;
    friend bool read_field(types::json::Reader& r, Date& d);
    friend void write_field(std::string& out, const Date& d);
  };

  // settings.json
  struct Settings {
    std::string webURL;
    std::string apiURL;
    std::optional<std::string> userId;
    std::optional<std::string> orgId;
    std::optional<bool> paused;  // absent counts as false

    static constexpr auto json() {
      namespace j = types::json;
      using R = Settings;
      return j::record<R>(
          "Settings", j::field("webURL", &R::webURL), j::field("apiURL", &R::apiURL),
          j::field_omit_absent("userId", &R::userId), j::field_omit_absent("orgId", &R::orgId),
          j::field_omit_absent("paused", &R::paused));
    }
    friend bool operator==(const Settings&, const Settings&) = default;
  };

  // One element of Status::conflicts: a change that ended as a branch for review.
  struct ConflictInfo {
    std::string journalId;
    std::string workspaceId;
    std::optional<std::string> name;
    std::optional<std::string> conflictId;

    static constexpr auto json() {
      namespace j = types::json;
      using R = ConflictInfo;
      return j::record<R>("ConflictInfo", j::field("journalId", &R::journalId),
                          j::field("workspaceId", &R::workspaceId),
                          j::field_omit_absent("name", &R::name),
                          j::field_omit_absent("conflictId", &R::conflictId));
    }
    friend bool operator==(const ConflictInfo&, const ConflictInfo&) = default;
  };

  // The organisation's plan as the status shows it.
  struct PlanInfo {
    std::string state;  // "active", "read_only", "inactive" or "storage_full"
    std::string headline;
    std::optional<std::string> message;
    std::uint64_t held = 0;
    std::optional<std::string> deletionAt;  // as the core gives it
    std::string billingURL;

    bool active() const { return state == "active"; }

    static constexpr auto json() {
      namespace j = types::json;
      using R = PlanInfo;
      return j::record<R>("PlanInfo", j::field("state", &R::state),
                          j::field("headline", &R::headline),
                          j::field_omit_absent("message", &R::message), j::field("held", &R::held),
                          j::field_omit_absent("deletionAt", &R::deletionAt),
                          j::field("billingURL", &R::billingURL));
    }
    friend bool operator==(const PlanInfo&, const PlanInfo&) = default;
  };

  // status.json
  struct Status {
    std::string state;  // "paused", "ok", "syncing", "plan", "offline" or "signin"
    std::optional<std::string> reason;
    std::uint64_t queued = 0;
    std::uint64_t failed = 0;
    std::vector<ConflictInfo> conflicts;
    std::uint64_t cacheBytes = 0;
    std::uint64_t cacheMaxBytes = 0;
    Date updatedAt;
    std::optional<PlanInfo> plan;

    static constexpr auto json() {
      namespace j = types::json;
      using R = Status;
      return j::record<R>(
          "Status", j::field("state", &R::state), j::field_omit_absent("reason", &R::reason),
          j::field("queued", &R::queued), j::field("failed", &R::failed),
          j::field("conflicts", &R::conflicts), j::field("cacheBytes", &R::cacheBytes),
          j::field("cacheMaxBytes", &R::cacheMaxBytes), j::field("updatedAt", &R::updatedAt),
          j::field_omit_absent("plan", &R::plan));
    }
    friend bool operator==(const Status&, const Status&) = default;
  };

  // acknowledge.json: the conflicts the user dismissed, in the host's order.
  struct AcknowledgeRequest {
    std::vector<std::string> journalIds;
    Date requestedAt;

    static constexpr auto json() {
      namespace j = types::json;
      using R = AcknowledgeRequest;
      return j::record<R>("AcknowledgeRequest", j::field("journalIds", &R::journalIds),
                          j::field("requestedAt", &R::requestedAt));
    }
    friend bool operator==(const AcknowledgeRequest&, const AcknowledgeRequest&) = default;
  };

  // The error of the operations that fail.
  struct Failure {
    std::string description;
    friend bool operator==(const Failure&, const Failure&) = default;
  };

  // How long an acknowledge request stays valid, in seconds; one stamped up to 60 s in the
  // future is also taken.
  static constexpr double acknowledgeRequestTTL = 600;

  // ---------------------------------------------------------------------------------------
  // Identity

  // The "VeskAppGroup" information value of the running bundle when it is a string, else
  // "sh.vesk.desktop"; read on every use.
  static std::string appGroup();
  static std::string appGroup(const platform::Bundle& bundle);
  // The bundle's "CFBundleShortVersionString" when it is a string, else "0.0.0"; worked out
  // once per process.
  static const std::string& version();
  static std::string version(const platform::Bundle& bundle);
  // "VeskDesktop/<version> (macOS <major>.<minor>)".
  static std::string userAgent();
  static std::string userAgent(std::string_view version, platform::OperatingSystemVersion os);

  // ---------------------------------------------------------------------------------------
  // Files

  // The group container; fails with "no app group container for <group> (is the app signed
  // with its entitlements?)".
  static std::expected<std::filesystem::path, Failure> container();

  // None for any failure: no container, no file, not JSON, a required key missing or of
  // the wrong kind. Every shared file is read only when it is a regular file (a link in its
  // place is not followed) of at most 8 MiB.
  static std::optional<Settings> loadSettings();
  static std::expected<void, Failure> saveSettings(const Settings& settings);

  // The token without surrounding white space; none when missing, not UTF-8 or blank.
  static std::optional<std::string> loadSession();
  // Writes session.tmp (0600, flushed to disk) and puts it in the place of session in one
  // step. A failure after creating session.tmp leaves it behind; the next save removes it.
  static std::expected<void, Failure> saveSession(std::string_view token);
  // Removes the session file; failures are ignored.
  static void deleteSession();

  // accounts/<userId>-<orgId> in the container ("unknown" for a missing id), created with
  // its parents when missing. An id that is not UUID text fails: it would name a path.
  static std::expected<std::filesystem::path, Failure> stateDir(const Settings& settings);
  // logs/provider.log in the container (logs created, failures ignored), or "" without a
  // container, which tells the core to write no log file.
  static std::string logFile();

  static std::optional<Status> loadStatus();
  // Failures are dropped (the host keeps seeing the previous status); false after one.
  static bool saveStatus(const Status& status);
  // Whether status.json is in the container (it can't be read without one).
  static bool statusSaved();

  // Writes acknowledge.json with the ids and the current time. Posts nothing.
  static std::expected<void, Failure> requestAcknowledge(
      const std::vector<std::string>& journalIds);
  // Reads acknowledge.json and deletes it before looking inside, so a request is used once
  // whatever it holds. Gives the set of its ids when it lists at least one and was stamped
  // at most 600 s before `now` and at most 60 s after it; none otherwise.
  static std::optional<std::set<std::string>> takeAcknowledgeRequest(
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // ---------------------------------------------------------------------------------------
  // Notifications between the two programs

  enum class Signal : std::uint8_t {
    statusChanged,         // extension to host: status.json was rewritten
    pause,                 // host to extension: the "paused" setting may have changed
    resume,                // host to extension: the "paused" setting may have changed
    syncNow,               // host to extension: sync now
    acknowledgeConflicts,  // host to extension: acknowledge.json holds a request
    checkPlan,             // host to extension: re-read the plan, retry held changes
  };
  static constexpr std::array<Signal, 6> allSignals = {
      Signal::statusChanged,        Signal::pause,    Signal::resume, Signal::syncNow,
      Signal::acknowledgeConflicts, Signal::checkPlan};

  // The notification's name, e.g. "sh.vesk.desktop.status-changed".
  static std::string_view rawValue(Signal signal);
  // The signal of exactly that name, or none.
  static std::optional<Signal> signal(std::string_view rawValue);

  // Sends the signal to every process of this user that observes it; never fails, and is
  // lost when nobody observes it.
  static void post(Signal signal);
  // Makes `handler` the one handler of the signal in this process (replacing an earlier
  // one) and starts listening for it. Handlers run on the notification delivery thread,
  // outside the table's lock, so they may observe or post themselves.
  static void observe(Signal signal, std::function<void()> handler);
};

// The extension's system logger: subsystem the bundle identifier (or
// "sh.vesk.desktop.provider"), category "provider"; made once per process.
const platform::Logger& log();

}  // namespace vesk::provider
