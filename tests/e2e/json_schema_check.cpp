/*
 * Walks a schema and a document together, depth first, and gathers each violation as text in one
 * shared list. The walk starts at path "$"; each level tests one value against one schema node,
 * then descends into members and items with a longer path. It goes on after a violation, so one
 * call can report several.
 */
#include "e2e/json_schema_check.h"

#include <algorithm>
#include <regex>
#include <set>

namespace e2e {

namespace {

using Json = nlohmann::ordered_json;

// "$schema", "title" and "description" are accepted but never tested. A keyword added here without
// a test in check() would pass silently.
const std::set<std::string> KNOWN = {"$schema",  "title",      "description",          "type",  "const",    "enum",
                                     "required", "properties", "additionalProperties", "items", "minItems", "minimum",
                                     "pattern"};

bool has_type(const Json& v, const std::string& type) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  // Goes by how the number was parsed: 1 is an integer, 1.0 is not.
  if (type == "integer") return v.is_number_integer();
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_boolean();
  if (type == "null") return v.is_null();
  // An unknown type name matches no value, so check() reports it as a type violation.
  return false;
}

void check(const Json& schema, const Json& v, const std::string& at, std::vector<std::string>& out) {
  for (const auto& [keyword, value] : schema.items())
    if (!KNOWN.count(keyword)) out.push_back(at + ": schema keyword not checked: " + keyword);
  if (auto t = schema.find("type"); t != schema.end()) {
    const std::vector<std::string> types =
        t->is_array() ? t->get<std::vector<std::string>>() : std::vector<std::string>{t->get<std::string>()};
    if (std::none_of(types.begin(), types.end(), [&](const std::string& ty) { return has_type(v, ty); }))
      out.push_back(at + ": not of type " + t->dump() + ": " + v.dump());
  }
  if (auto c = schema.find("const"); c != schema.end() && *c != v) out.push_back(at + ": not " + c->dump());
  if (auto e = schema.find("enum"); e != schema.end() && std::find(e->begin(), e->end(), v) == e->end())
    out.push_back(at + ": not one of " + e->dump() + ": " + v.dump());
  // Applies to numbers only: a string under "minimum" passes here, and only "type" can reject it.
  if (auto m = schema.find("minimum"); m != schema.end() && v.is_number() && v.get<double>() < m->get<double>())
    out.push_back(at + ": below " + m->dump());
  // The search is unanchored: "b+" accepts "abc" unless the schema writes ^ and $.
  if (auto p = schema.find("pattern");
      p != schema.end() && v.is_string() && !std::regex_search(v.get<std::string>(), std::regex(p->get<std::string>())))
    out.push_back(at + ": does not match " + p->dump());
  if (v.is_object()) {
    if (auto r = schema.find("required"); r != schema.end())
      for (const Json& name : *r)
        if (!v.contains(name.get<std::string>())) out.push_back(at + ": missing " + name.dump());
    const Json props = schema.value("properties", Json::object());
    for (const auto& [name, member] : v.items()) {
      // The contains() test must come first, since operator[] on a const object needs an existing
      // key. Without "additionalProperties", extra members pass.
      if (props.contains(name))
        check(props[name], member, at + "." + name, out);
      else if (schema.value("additionalProperties", true) == false)
        out.push_back(at + ": member not in the schema: " + name);
    }
  }
  if (v.is_array()) {
    if (auto m = schema.find("minItems"); m != schema.end() && v.size() < m->get<size_t>())
      out.push_back(at + ": fewer than " + m->dump() + " items");
    // Items extend the path by index, as in "$.a[0]".
    if (auto items = schema.find("items"); items != schema.end())
      for (size_t i = 0; i < v.size(); ++i) check(*items, v[i], at + "[" + std::to_string(i) + "]", out);
  }
}

}  // namespace

std::vector<std::string> schema_violations(const Json& schema, const Json& doc) {
  std::vector<std::string> out;
  check(schema, doc, "$", out);
  return out;
}

}  // namespace e2e
