// Looking up an agent manifest's metadata by a key given as a view.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::types {

// The entry of `metadata` under `key`, or null. Most keys looked up at every turn are too long
// for a string's own buffer and the map's find takes only a std::string: a probe kept by the
// thread is filled instead of a new string made (and freed) at each look-up.
const nlohmann::json* find_metadata(const std::map<std::string, nlohmann::json>& metadata,
                                    std::string_view key);

}  // namespace velmiros::types
