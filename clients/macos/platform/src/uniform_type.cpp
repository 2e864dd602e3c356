/*
 * Resolves content types against a constant table that forms a tree, and cuts the extension off a
 * path. A type is either declared, meaning its identifier is in the table, or dynamic, made for an
 * extension the table lacks and carrying the supertype the caller asked for. Conformance follows
 * supertype links upward, starting at the declared type or at a dynamic type's supertype.
 */
#include "vesk/platform/uniform_type.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace vesk::platform {

namespace {

struct Declared {
  std::string_view identifier;
  std::string_view supertype;  // empty for the top of the tree
  // Unused slots are empty views, so a search for an empty extension would match them.
  std::array<std::string_view, 3> extensions;
};

// The declared types, each with its one supertype and the extensions that name it (the
// first is the preferred one).
constexpr Declared kDeclared[] = {
    {"public.item", "", {}},
    {"public.data", "public.item", {}},
    {"public.directory", "public.item", {}},
    {"public.folder", "public.directory", {}},
    {"public.symlink", "public.item", {}},
    {"public.alias-file", "public.data", {}},
    {"public.archive", "public.data", {}},
    {"public.zip-archive", "public.archive", {"zip"}},
    {"public.tar-archive", "public.archive", {"tar"}},
    {"public.gzip", "public.archive", {"gz", "gzip"}},
    {"public.text", "public.data", {}},
    {"public.plain-text", "public.text", {"txt", "text"}},
    {"public.markdown", "public.plain-text", {"md", "markdown"}},
    {"public.comma-separated-values-text", "public.text", {"csv"}},
    {"public.html", "public.text", {"html", "htm"}},
    {"public.xml", "public.text", {"xml"}},
    {"public.json", "public.text", {"json"}},
    {"public.source-code", "public.plain-text", {}},
    {"public.c-source", "public.source-code", {"c"}},
    {"public.c-header", "public.source-code", {"h"}},
    {"public.c-plus-plus-source", "public.source-code", {"cpp", "cc", "cxx"}},
    {"public.python-script", "public.source-code", {"py"}},
    {"public.shell-script", "public.source-code", {"sh"}},
    {"public.composite-content", "public.data", {}},
    {"public.pdf", "public.composite-content", {"pdf"}},
    {"public.image", "public.data", {}},
    {"public.png", "public.image", {"png"}},
    {"public.jpeg", "public.image", {"jpg", "jpeg"}},
    {"public.gif", "public.image", {"gif"}},
    {"public.heic", "public.image", {"heic"}},
    {"public.svg-image", "public.image", {"svg"}},
    {"public.audiovisual-content", "public.data", {}},
    {"public.movie", "public.audiovisual-content", {}},
    {"public.mpeg-4", "public.movie", {"mp4"}},
    {"public.quicktime-movie", "public.movie", {"mov"}},
    {"public.audio", "public.audiovisual-content", {}},
    {"public.mp3", "public.audio", {"mp3"}},
};

// Compares exactly, case included. An empty identifier matches no entry, which is what ends the
// walk up from the top of the tree.
const Declared* find(std::string_view identifier) {
  for (const auto& d : kDeclared) {
    if (d.identifier == identifier) return &d;
  }
  return nullptr;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The character goes through unsigned char because std::tolower is undefined for negative values
  // other than EOF.
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// True when the declared type `identifier` is `ancestor` or lies below it.
bool declaredConforms(std::string_view identifier, std::string_view ancestor) {
  // For public.folder the walk visits public.directory, then public.item, then looks up "" and
  // stops. It ends only because the table has no cycle, so a new entry must not become its own
  // ancestor.
  for (const Declared* d = find(identifier); d; d = find(d->supertype)) {
    if (d->identifier == ancestor) return true;
  }
  return false;
}

constexpr std::string_view kDynamicPrefix = "dyn.ext.";

}  // namespace

UTType UTType::item() { return UTType("public.item"); }
UTType UTType::data() { return UTType("public.data"); }
UTType UTType::directory() { return UTType("public.directory"); }
UTType UTType::folder() { return UTType("public.folder"); }
UTType UTType::symbolicLink() { return UTType("public.symlink"); }
UTType UTType::aliasFile() { return UTType("public.alias-file"); }
UTType UTType::text() { return UTType("public.text"); }
UTType UTType::plainText() { return UTType("public.plain-text"); }

std::optional<UTType> UTType::withIdentifier(std::string_view identifier) {
  // Dynamic identifiers are not in the table, so one such as "dyn.ext.vxq" gives no type here.
  if (const Declared* d = find(identifier)) return UTType(std::string(d->identifier));
  return std::nullopt;
}

std::optional<UTType> UTType::withFilenameExtension(std::string_view extension,
                                                    const UTType& supertype) {
  // Without this check, "" would match the empty slots of the first entry, public.item.
  if (extension.empty()) return std::nullopt;
  const std::string ext = lower(extension);
  for (const auto& d : kDeclared) {
    // The first entry listing the extension decides, so an extension repeated in a later entry
    // would have no effect.
    if (std::ranges::find(d.extensions, ext) != d.extensions.end()) {
      UTType declared{std::string(d.identifier)};
      if (declared.conformsTo(supertype)) return declared;
      // A known extension of the wrong kind gives no type rather than a dynamic one: "png" asked
      // for as text ends here.
      return std::nullopt;
    }
  }
  return UTType(std::string(kDynamicPrefix) + ext, supertype.identifier_);
}

std::optional<std::string> UTType::preferredFilenameExtension() const {
  // A non-empty supertype marks a dynamic type. Its extension is what follows the prefix, in the
  // lower case it was stored in: "dyn.ext.vxq" gives "vxq".
  if (!dynamicSupertype_.empty()) return identifier_.substr(kDynamicPrefix.size());
  if (const Declared* d = find(identifier_); d && !d->extensions[0].empty()) {
    return std::string(d->extensions[0]);
  }
  return std::nullopt;
}

bool UTType::conformsTo(const UTType& other) const {
  // Needed for dynamic types, whose own identifier the walk through the table would not find.
  if (*this == other) return true;
  if (!dynamicSupertype_.empty()) {
    return declaredConforms(dynamicSupertype_, other.identifier_);
  }
  return declaredConforms(identifier_, other.identifier_);
}

// Keeps the case as written and returns an empty string when there is no extension.
std::string pathExtension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  const auto dot = path.rfind('.');
  // Rejects a missing dot, a leading one as in ".bashrc", and a final one as in "trailing." or
  // "..".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == path.size()) return {};
  const std::string_view ext = path.substr(dot + 1);
  // A space means the dot was punctuation: "odd. name" has no extension.
  if (ext.find(' ') != std::string_view::npos) return {};
  return std::string(ext);
}

}  // namespace vesk::platform
