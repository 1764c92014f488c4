// The JSON type's name without its definition, for headers that only pass
// JSON values by reference or declare functions on them. The full library
// (common/json.h) is heavy; .cc files that build or read values include it.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace velmora {

using Json = nlohmann::ordered_json;

}  // namespace velmora
