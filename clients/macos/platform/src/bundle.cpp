/*
 * Loads an information dictionary from a JSON file and answers lookups in it. The running
 * program's own dictionary is read once, on first use, from a file beside the executable.
 */
#include "vesk/platform/bundle.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace vesk::platform {

namespace fs = std::filesystem;

const Bundle& Bundle::main() {
  static const Bundle bundle = [] {
    std::error_code ec;
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Bundle{};
    fs::path file = program;
    // Appends to the whole name, so /opt/app/vesk gives /opt/app/vesk.info.json.
    file += ".info.json";
    if (!fs::exists(file, ec)) return Bundle{};
    auto loaded = load(file);
    // A file that can't be read or parsed ends like a missing one: an empty bundle, with the error
    // text dropped.
    return loaded ? std::move(*loaded) : Bundle{};
  }();
  return bundle;
}

std::expected<Bundle, std::string> Bundle::load(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("can't read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  auto value = types::json::read_value(text.str());
  if (!value) return std::unexpected(file.string() + ": " + value.error().to_string());
  auto* object = value->as_object();
  if (!object) return std::unexpected(file.string() + ": not an object");
  return Bundle(*object);
}

// The pointer refers into this bundle's dictionary and must not outlive it.
const types::json::Value* Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  auto it = info_.find(key);
  return it == info_.end() ? nullptr : &it->second;
}

std::optional<std::string> Bundle::bundleIdentifier() const {
  auto* value = objectForInfoDictionaryKey("CFBundleIdentifier");
  if (!value || !value->as_string()) return std::nullopt;
  return *value->as_string();
}

}  // namespace vesk::platform
