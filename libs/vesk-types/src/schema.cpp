/*
 * Builds JSON schemas as plain JSON objects and gathers them into an OpenAPI document with no
 * paths. make_nullable and describe edit a finished schema in place, in either order, and both
 * need it to hold a JSON object.
 */
#include "vesk/types/schema.hpp"

namespace vesk::types::schema {

Schema reference(std::string_view name) {
  return json::Object{{"$ref", "#/components/schemas/" + std::string(name)}};
}

Schema enumeration(std::span<const std::string_view> words, std::string_view doc) {
  json::Array list;
  for (auto w : words) list.emplace_back(std::string(w));
  Schema s = json::Object{{"type", std::string("string")}, {"enum", std::move(list)}};
  describe(s, doc);
  return s;
}

void make_nullable(Schema& s) {
  auto& obj = std::get<json::Object>(s.v);
  // A reference has no type to widen, so it becomes a choice of null or itself. The assignment
  // replaces the object that obj refers to, hence the immediate return.
  if (obj.contains("$ref")) {
    s = json::Object{
        {"oneOf", json::Array{json::Object{{"type", std::string("null")}}, std::move(s)}}};
    return;
  }
  auto type = obj.find("type");
  if (type != obj.end() && type->second.as_string()) {
    // "string" becomes ["string", "null"]; a schema without a single type name stays as it is.
    type->second = json::Array{std::move(type->second), std::string("null")};
  }
}

void describe(Schema& s, std::string_view doc) {
  if (doc.empty()) return;
  auto& obj = std::get<json::Object>(s.v);
  if (auto choice = obj.find("oneOf"); choice != obj.end()) {
    auto& options = std::get<json::Array>(choice->second.v);
    // make_nullable puts the real schema last, so the text lands there and not on the null option.
    describe(options.back(), doc);
    return;
  }
  obj.insert_or_assign("description", std::string(doc));
}

json::Value openapi_document(std::string_view title, std::string_view version,
                             const Collection& schemas) {
  json::Object components;
  for (const auto& [name, schema] : schemas) components.emplace(name, schema);
  return json::Object{
      {"openapi", std::string("3.1.0")},
      {"info", json::Object{{"title", std::string(title)}, {"version", std::string(version)}}},
      {"paths", json::Object{}},
      {"components", json::Object{{"schemas", std::move(components)}}},
  };
}

}  // namespace vesk::types::schema
