// JSON for every module: nlohmann's json (keys sorted) and ordered_json (insertion order).
#pragma once

#include <nlohmann/json.hpp>

namespace zindo::core {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
}  // namespace zindo::core
