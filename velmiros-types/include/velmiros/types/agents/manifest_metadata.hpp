// The type of an agent manifest's metadata.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::types {

// An agent's free-form metadata. Looked up by a key given as any text: a view or a literal finds
// its entry without a std::string made for it (most keys looked up at each turn are too long for
// a string's own buffer).
using ManifestMetadata = std::map<std::string, nlohmann::json, std::less<>>;

}  // namespace velmiros::types
