// A small JSON Schema check for the tests: the keywords our documented
// schemas use (type, const, enum, required, properties,
// additionalProperties: false, items, minItems, minimum, pattern).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace e2e {

// Every place where `doc` breaks `schema`, as "path: what"; empty when it
// conforms. A keyword outside the list above is itself reported, so a
// schema cannot silently ask for more than is checked.
std::vector<std::string> schema_violations(const nlohmann::ordered_json& schema, const nlohmann::ordered_json& doc);

}  // namespace e2e
