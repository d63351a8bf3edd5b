// JSON values of the development server's wire format.
#pragma once

#include <nlohmann/json.hpp>

namespace devserver {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
} // namespace devserver
