/*
 * Builds errors from a domain, a number and a dictionary of details, and reads the description
 * back from that dictionary.
 */
#include "vesk/platform/error.hpp"

namespace vesk::platform {

Error Error::fileProvider(FileProviderErrorCode code, UserInfo userInfo) {
  return Error{std::string(fileProviderErrorDomain), static_cast<std::int64_t>(code),
               std::move(userInfo)};
}

Error Error::cocoa(CocoaErrorCode code, UserInfo userInfo) {
  return Error{std::string(cocoaErrorDomain), static_cast<std::int64_t>(code), std::move(userInfo)};
}

// Only the number is kept, not the error's category; the category's message goes into the details
// as the description.
Error Error::posix(std::error_code error) {
  return Error{std::string(posixErrorDomain), error.value(),
               UserInfo{{std::string(localizedDescriptionKey), error.message()}}};
}

std::optional<std::string> Error::localizedDescription() const {
  if (auto it = userInfo.find(localizedDescriptionKey); it != userInfo.end()) return it->second;
  return std::nullopt;
}

}  // namespace vesk::platform
