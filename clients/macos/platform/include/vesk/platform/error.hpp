#pragma once

// Error values as the frameworks hand them around: a domain, a code within it and a table of
// user information (texts under keys). Two domains matter to the extension: the file-provider
// framework's own and the system's general one, whose codes are listed here as far as they are
// used. Errors compare by value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk::platform {

// The file-provider framework's error domain and the system's general one.
inline constexpr std::string_view fileProviderErrorDomain = "NSFileProviderErrorDomain";
inline constexpr std::string_view cocoaErrorDomain = "NSCocoaErrorDomain";
// Errors of the C library, coded by errno.
inline constexpr std::string_view posixErrorDomain = "NSPOSIXErrorDomain";

// The user-information key of the text shown to the user.
inline constexpr std::string_view localizedDescriptionKey = "NSLocalizedDescription";

// Codes of the file-provider domain.
enum class FileProviderErrorCode : std::int64_t {
  NotAuthenticated = -1000,
  FilenameCollision = -1001,
  SyncAnchorExpired = -1002,
  InsufficientQuota = -1003,
  ServerUnreachable = -1004,
  NoSuchItem = -1005,
  CannotSynchronize = -2005,
};

// Codes of the system's general domain.
enum class CocoaErrorCode : std::int64_t {
  FileWriteUnknown = 512,
  FileWriteNoPermission = 513,
  FeatureUnsupported = 3328,
};

using UserInfo = std::map<std::string, std::string, std::less<>>;

struct Error {
  std::string domain;
  std::int64_t code = 0;
  UserInfo userInfo;

  // An error of the file-provider domain; of the system's general domain.
  static Error fileProvider(FileProviderErrorCode code, UserInfo userInfo = {});
  static Error cocoa(CocoaErrorCode code, UserInfo userInfo = {});
  // An error of the C library (its errno as code).
  static Error posix(std::error_code error);

  bool is(std::string_view inDomain, std::int64_t withCode) const {
    return domain == inDomain && code == withCode;
  }
  bool is(FileProviderErrorCode c) const {
    return is(fileProviderErrorDomain, static_cast<std::int64_t>(c));
  }
  bool is(CocoaErrorCode c) const { return is(cocoaErrorDomain, static_cast<std::int64_t>(c)); }

  // The text under localizedDescriptionKey, or none.
  std::optional<std::string> localizedDescription() const;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace vesk::platform
