#pragma once
// The names of the JSON types without nlohmann's whole header: headers that
// only name them (in declarations) include this one, so that touching one of
// them does not rebuild every file that parses or writes JSON. The code that
// uses the types includes support/json.hpp.

#include <nlohmann/json_fwd.hpp>

namespace vorlane::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace vorlane::json
