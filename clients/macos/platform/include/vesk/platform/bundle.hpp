#pragma once

// The running program's bundle information: a small JSON file beside the program, named
// like the program with ".info.json" appended ("vesk-provider" reads
// "vesk-provider.info.json"). Its top level is an object of information keys
// ("CFBundleIdentifier", "CFBundleShortVersionString", "VeskAppGroup" …) with values of
// any JSON kind. A program without such a file has an empty bundle: every key is absent
// and there is no identifier.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/types/json.hpp"

namespace vesk::platform {

class Bundle {
 public:
  Bundle() = default;
  explicit Bundle(types::json::Object info) : info_(std::move(info)) {}

  // The running program's bundle, read once per process on first use.
  static const Bundle& main();
  // Reads a bundle information file; a missing file, unreadable JSON or a top level that
  // is not an object fails with a description.
  static std::expected<Bundle, std::string> load(const std::filesystem::path& file);

  // The value under an information key, or none.
  const types::json::Value* objectForInfoDictionaryKey(std::string_view key) const;
  // The "CFBundleIdentifier" value when it is a string.
  std::optional<std::string> bundleIdentifier() const;

 private:
  types::json::Object info_;
};

}  // namespace vesk::platform
