#pragma once

// Content types: a type is named by a reverse-DNS identifier and conforms to itself and to
// every type above it in a small fixed tree, e.g.
//
//   item ── data ── text ── plain-text (txt)
//        │       ├─ image ── png, jpeg …
//        │       └─ alias-file
//        ├─ directory ── folder
//        └─ symbolic-link
//
// Files are typed by their name's extension (case-insensitive). An extension the table
// doesn't know gets a dynamic type ("dyn.ext.<extension>") that conforms to the type the
// caller asked for, as the system does for extensions nobody declared.

#include <optional>
#include <string>
#include <string_view>

namespace vesk::platform {

class UTType {
 public:
  static UTType item();
  static UTType data();
  static UTType directory();
  static UTType folder();
  static UTType symbolicLink();
  static UTType aliasFile();
  static UTType text();
  static UTType plainText();

  // The type the table declares under `identifier`, or none.
  static std::optional<UTType> withIdentifier(std::string_view identifier);
  // The type of files with extension `extension` (without its dot) that conforms to
  // `supertype`: the declared type when it conforms, none when it doesn't; for an undeclared
  // extension a dynamic type conforming to `supertype`; none for an empty extension.
  static std::optional<UTType> withFilenameExtension(std::string_view extension,
                                                     const UTType& supertype);

  const std::string& identifier() const { return identifier_; }
  // The extension files of this type usually carry, or none.
  std::optional<std::string> preferredFilenameExtension() const;
  // True when this type is `other` or lies below it.
  bool conformsTo(const UTType& other) const;

  friend bool operator==(const UTType&, const UTType&) = default;

 private:
  UTType(std::string identifier, std::string dynamicSupertype = {})
      : identifier_(std::move(identifier)), dynamicSupertype_(std::move(dynamicSupertype)) {}

  std::string identifier_;
  std::string dynamicSupertype_;  // a dynamic type's supertype; empty for declared types
};

// The extension of the last component of `path` as the system's path functions compute it:
// the text after its last dot; empty when there is no dot, when the dot is the component's
// first or last character, or when the text after it holds a space.
std::string pathExtension(std::string_view path);

}  // namespace vesk::platform
