/*
 * Reads and writes the small files kept in the app group container: settings, session token,
 * status and acknowledge requests. Each operation starts from container(), so without a container
 * loads give nothing and the saves report failure. JSON records go through loadRecord(), decode()
 * and saveRecord(), which limit the size, insist on objects and write atomically; the session is
 * plain text and has its own stricter path. An acknowledge request is a one-time message, written
 * by requestAcknowledge() and removed by takeAcknowledgeRequest(). The rest supplies the identity
 * strings, the date format and the logger.
 */
#include "vesk/provider/shared.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include <cstdio>
#include <system_error>

#include "vesk/domain/text.hpp"
#include "vesk/platform/file_manager.hpp"
#include "vesk/types/time.hpp"
#include "vesk/types/uuid.hpp"

namespace vesk::provider {

namespace fs = std::filesystem;
namespace json = types::json;
using std::chrono::system_clock;

namespace {

constexpr std::string_view kDefaultAppGroup = "sh.vesk.desktop";
constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kSessionFile = "session";
// Lives in the same directory as the session file it replaces, so the swap stays within one
// volume.
constexpr std::string_view kSessionTempFile = "session.tmp";
constexpr std::string_view kStatusFile = "status.json";
constexpr std::string_view kAcknowledgeFile = "acknowledge.json";

// Does no bounds check: the caller must know that from + count lies within the text. Only ASCII
// digits pass, whatever the locale.
bool isDigits(std::string_view text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The most any shared file may hold; a larger one is not read at all.
constexpr std::size_t kMaxSharedFileBytes = 8 * 1024 * 1024;

std::optional<std::string> readWholeFile(const fs::path& file) {
  return platform::readWholeFile(file, kMaxSharedFileBytes);
}

// The record reader also takes a record written as an array of its values; the shared
// files are objects only, so every place that holds a record must hold an object.
bool recordsAreObjects(const json::Value& top, const json::Value* nestedObject,
                       const json::Value* listOfObjects) {
  // A null nested value passes as absent. A list that is missing or is not an array also passes
  // here, and judging it is left to the typed read that follows in decode().
  if (!top.as_object()) return false;
  if (nestedObject && !nestedObject->is_null() && !nestedObject->as_object()) return false;
  if (auto* list = listOfObjects ? listOfObjects->as_array() : nullptr) {
    for (const auto& element : *list) {
      if (!element.as_object()) return false;
    }
  }
  return true;
}

// Parses twice: once into a generic value to check the shape, then into T. Only Status has nested
// records, so only its "plan" and "conflicts" are looked at; another record type that gains nested
// records needs its own case here, or their array form would be accepted.
template <class T>
std::optional<T> decode(std::string_view bytes) {
  auto shape = json::read_value(bytes);
  if (!shape) return std::nullopt;
  bool objects = std::is_same_v<T, VeskShared::Status>
                     ? recordsAreObjects(*shape, shape->find("plan"), shape->find("conflicts"))
                     : recordsAreObjects(*shape, nullptr, nullptr);
  if (!objects) return std::nullopt;
  auto value = json::read<T>(bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A missing container, an unreadable file and malformed contents all come back as nullopt, so
// callers can't tell them apart.
template <class T>
std::optional<T> loadRecord(std::string_view name) {
  auto container = VeskShared::container();
  if (!container) return std::nullopt;
  auto bytes = readWholeFile(*container / name);
  if (!bytes) return std::nullopt;
  return decode<T>(*bytes);
}

// The atomic write means a reader sees the old file or the new one, not a half-written mix. Writes
// are flushed durably unless the caller asks otherwise, as saveStatus() does.
template <class T>
std::expected<void, VeskShared::Failure> saveRecord(std::string_view name, const T& record,
                                                   platform::Flush flush = platform::Flush::Durable) {
  auto container = VeskShared::container();
  if (!container) return std::unexpected(container.error());
  fs::path file = *container / name;
  if (auto written = platform::writeAtomically(file, json::write(record), flush); !written) {
    return std::unexpected(VeskShared::Failure{
        fmt::format("can't write {}: {}", file.native(), written.error().message())});
  }
  return {};
}

bool isUuidText(std::string_view text) {
  // The length test admits only the full form of 32 digits and four hyphens, whatever shorter
  // spellings the parser may take.
  return text.size() == 36 && types::Uuid::parse(text).has_value();
}

// One id of the state directory's name: "unknown" when missing, the text itself when it is
// a UUID; anything else could step out of "accounts" and is refused.
std::expected<std::string, VeskShared::Failure> idComponent(const std::optional<std::string>& id,
                                                            std::string_view key) {
  if (!id) return std::string("unknown");
  if (!isUuidText(*id)) {
    // The {:?} format quotes the id and escapes control characters, so a malformed value can't
    // break up the message.
    return std::unexpected(
        VeskShared::Failure{fmt::format("{} in {} is not a UUID: {:?}", key, kSettingsFile, *id)});
  }
  return *id;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Dates

std::string VeskShared::Date::text() const {
  // Rounds down instead of towards zero, so the time of day is not negative before 1970: one
  // second before the epoch gives the previous day and 23:59:59.
  auto day = std::chrono::floor<std::chrono::days>(time);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(time - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::optional<VeskShared::Date> VeskShared::Date::parse(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS then Z or ±HH:MM; the numbers' ranges are checked by the parser.
  bool shape = text.size() >= 20 && isDigits(text, 0, 4) && text[4] == '-' &&
               isDigits(text, 5, 2) && text[7] == '-' && isDigits(text, 8, 2) && text[10] == 'T' &&
               isDigits(text, 11, 2) && text[13] == ':' && isDigits(text, 14, 2) &&
               text[16] == ':' && isDigits(text, 17, 2);
  // The length test comes first in the chain and guards the fixed positions read after it: 19
  // characters up to the seconds and at least one for the zone.
  if (!shape) return std::nullopt;
  std::string_view zone = text.substr(19);
  // A text ending in 10:00:00+02:00 leaves the six-character zone "+02:00" and passes. One ending
  // in 10:00:00.5Z leaves ".5Z" and is refused, so fractions don't get through.
  bool zoneOk = zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
                                isDigits(zone, 1, 2) && zone[3] == ':' && isDigits(zone, 4, 2));
  if (!zoneOk) return std::nullopt;
  auto parsed = types::Timestamp::parse(text);
  // A leap second comes back with a fraction; the files have whole seconds only.
  if (!parsed || parsed->nanos != 0) return std::nullopt;
  // The parser's result counts seconds from the epoch, so an offset is already worked in and
  // text() later writes the same moment with Z.
  return Date{std::chrono::sys_seconds(std::chrono::seconds(parsed->unix_seconds))};
}

// A date that is no text of the accepted form fails the read without a message of its own;
// the loads only tell whether a file could be read.
bool read_field(json::Reader& r, VeskShared::Date& d) {
  std::string text;
  if (!r.read_text(text)) return false;
  // d is assigned only after a successful parse, so a failed read leaves it as it was.
  auto date = VeskShared::Date::parse(text);
  if (!date) return false;
  d = *date;
  return true;
}

void write_field(std::string& out, const VeskShared::Date& d) { json::write_string(out, d.text()); }

// ---------------------------------------------------------------------------------------
// Identity

std::string VeskShared::appGroup(const platform::Bundle& bundle) {
  // A missing entry and one that isn't text both lead to the default group.
  auto* value = bundle.objectForInfoDictionaryKey("VeskAppGroup");
  if (value && value->as_string()) return *value->as_string();
  return std::string(kDefaultAppGroup);
}

std::string VeskShared::appGroup() { return appGroup(platform::Bundle::main()); }

std::string VeskShared::version(const platform::Bundle& bundle) {
  auto* value = bundle.objectForInfoDictionaryKey("CFBundleShortVersionString");
  if (value && value->as_string()) return *value->as_string();
  return "0.0.0";
}

const std::string& VeskShared::version() {
  // Read from the main bundle once, on the first call, with an initialisation that is safe across
  // threads. The returned reference stays valid because the string is static.
  static const std::string v = version(platform::Bundle::main());
  return v;
}

std::string VeskShared::userAgent(std::string_view version, platform::OperatingSystemVersion os) {
  // With the fallback version and an os of 3 and 4 this gives "VeskDesktop/0.0.0 (macOS 3.4)"; a
  // patch number is not included.
  return fmt::format("VeskDesktop/{} (macOS {}.{})", version, os.majorVersion, os.minorVersion);
}

std::string VeskShared::userAgent() {
  return userAgent(version(), platform::operatingSystemVersion());
}

// ---------------------------------------------------------------------------------------
// Files

std::expected<fs::path, VeskShared::Failure> VeskShared::container() {
  // Looked up anew on each call. The group is named in the failure, since a wrong or unsigned
  // group is the likely reason for having no container.
  std::string group = appGroup();
  auto url = platform::containerUrlForGroup(group);
  if (!url) {
    return std::unexpected(Failure{fmt::format(
        "no app group container for {} (is the app signed with its entitlements?)", group)});
  }
  return *url;
}

std::optional<VeskShared::Settings> VeskShared::loadSettings() {
  return loadRecord<Settings>(kSettingsFile);
}

std::expected<void, VeskShared::Failure> VeskShared::saveSettings(const Settings& settings) {
  return saveRecord(kSettingsFile, settings);
}

std::optional<std::string> VeskShared::loadSession() {
  auto container = VeskShared::container();
  if (!container) return std::nullopt;
  auto bytes = readWholeFile(*container / kSessionFile);
  if (!bytes) return std::nullopt;
  // Walks the whole text to reject bytes that aren't valid UTF-8. next() moves pos forward itself,
  // which is why the loop has no step of its own.
  for (std::size_t pos = 0; pos < bytes->size();) {
    bool valid = true;
    domain::text::next(*bytes, pos, valid);
    if (!valid) return std::nullopt;
  }
  // Surrounding white space, such as a final newline, is not part of the token, and a file with
  // nothing else counts as no session. The token is a view into bytes, so it is copied on return.
  std::string_view token = domain::text::trim(*bytes);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

// Writes the token to a temporary file and swaps that in, so the old session stays in place until
// the new one is complete. The order matters: create, write, flush, close, then replace. Swapping
// before the flush could leave an empty session after a crash.
std::expected<void, VeskShared::Failure> VeskShared::saveSession(std::string_view token) {
  auto container = VeskShared::container();
  if (!container) return std::unexpected(container.error());
  fs::path temp = *container / kSessionTempFile;
  fs::path session = *container / kSessionFile;
  std::error_code ignored;
  // Clears what an interrupted save left behind, so the file below is created anew with its own
  // permissions.
  fs::remove(temp, ignored);
  // Created empty and readable by its owner only, so the token is never on disk under wider
  // permissions.
  if (!platform::createFile(temp, {}, 0600)) {
    return std::unexpected(Failure{"can't create " + temp.native()});
  }
  auto failed = [&](std::string_view what, std::error_code ec) {
    return std::unexpected(
        Failure{fmt::format("can't {} {}: {}", what, temp.native(), ec.message())});
  };
  auto handle = platform::FileHandle::forWriting(temp);
  if (!handle) return failed("open", handle.error());
  if (auto r = handle->write(token); !r) return failed("write", r.error());
  if (auto r = handle->synchronize(); !r) return failed("flush", r.error());
  if (auto r = handle->close(); !r) return failed("close", r.error());
  // A failure here or above leaves the temporary file, which the next save removes.
  if (auto r = platform::replaceItem(session, temp); !r) {
    return std::unexpected(
        Failure{fmt::format("can't replace {}: {}", session.native(), r.error().message())});
  }
  return {};
}

void VeskShared::deleteSession() {
  auto container = VeskShared::container();
  if (!container) return;
  // A file that is already gone is fine, and other failures are not reported to the caller.
  std::error_code ignored;
  fs::remove(*container / kSessionFile, ignored);
}

// Gives each pair of user and organisation its own directory and creates it if needed. With
// neither id set the name is "unknown-unknown". Both ids are checked before they become part of
// the path.
std::expected<fs::path, VeskShared::Failure> VeskShared::stateDir(const Settings& settings) {
  auto container = VeskShared::container();
  if (!container) return std::unexpected(container.error());
  auto user = idComponent(settings.userId, "userId");
  if (!user) return std::unexpected(user.error());
  auto org = idComponent(settings.orgId, "orgId");
  if (!org) return std::unexpected(org.error());
  fs::path dir = *container / "accounts" / (*user + "-" + *org);
  std::error_code ec;
  // An existing directory is no error, so repeated calls are harmless.
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(Failure{fmt::format("can't create {}: {}", dir.native(), ec.message())});
  }
  return dir;
}

std::string VeskShared::logFile() {
  auto container = VeskShared::container();
  // An empty string means there is no place for a log. A failure to create the directory is
  // ignored and the path returned all the same, so the caller finds out when opening the file.
  if (!container) return {};
  std::error_code ignored;
  fs::create_directories(*container / "logs", ignored);
  return (*container / "logs" / "provider.log").native();
}

std::optional<VeskShared::Status> VeskShared::loadStatus() {
  return loadRecord<Status>(kStatusFile);
}

// The status is a display, written again on every change and on every opening of the
// client: it is not flushed, as a crash costs at most a status the next publication replaces
// (and a status that can't be read shows as none).
bool VeskShared::saveStatus(const Status& status) {
  // The reason for a failure is dropped; the caller learns only whether the write worked.
  return saveRecord(kStatusFile, status, platform::Flush::Lazy).has_value();
}

bool VeskShared::statusSaved() {
  auto container = VeskShared::container();
  if (!container) return false;
  std::error_code ec;
  // Tells only that the file exists: it may still be unreadable to loadStatus(). An error while
  // checking counts as not saved.
  return fs::exists(*container / kStatusFile, ec);
}

std::expected<void, VeskShared::Failure> VeskShared::requestAcknowledge(
    const std::vector<std::string>& journalIds) {
  // Cut to whole seconds because Date carries no fraction. The file holds one request, so a new
  // one replaces an earlier one not yet taken.
  auto now = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  return saveRecord(kAcknowledgeFile, AcknowledgeRequest{journalIds, Date{now}});
}

// Hands out a pending request at most once. The file is read first and removed before decoding, so
// a malformed, expired or empty request is not looked at again on the next call.
std::optional<std::set<std::string>> VeskShared::takeAcknowledgeRequest(
    system_clock::time_point now) {
  auto container = VeskShared::container();
  if (!container) return std::nullopt;
  fs::path file = *container / kAcknowledgeFile;
  auto bytes = readWholeFile(file);
  if (!bytes) return std::nullopt;
  // Used up from here on, whatever it holds.
  std::error_code ignored;
  fs::remove(file, ignored);
  auto request = decode<AcknowledgeRequest>(*bytes);
  if (!request) return std::nullopt;
  double age = std::chrono::duration<double>(now - request->requestedAt.time).count();
  // A stamp up to 60 seconds ahead of now is tolerated, as clock readings may differ a little: 30
  // seconds ahead gives an age of -30 and passes, 90 ahead gives -90 and is refused.
  if (age < -60 || age > acknowledgeRequestTTL || request->journalIds.empty()) {
    return std::nullopt;
  }
  // The set drops ids that were listed twice.
  return std::set<std::string>(request->journalIds.begin(), request->journalIds.end());
}

const platform::Logger& log() {
  // Built on the first call and shared from then on; the bundle identifier is read only that once,
  // with a fixed name used if there is none.
  static const platform::Logger logger(
      platform::Bundle::main().bundleIdentifier().value_or("sh.vesk.desktop.provider"), "provider");
  return logger;
}

}  // namespace vesk::provider
