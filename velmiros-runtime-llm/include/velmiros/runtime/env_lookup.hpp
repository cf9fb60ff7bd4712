// How driver creation, media selection and the catalog read environment variables. They take
// the lookup as an argument so that the kernel can pass its guarded environment map and tests
// a table of their own; the process environment is the default.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmiros::runtime {

// The value of a variable, or nullopt when it is unset or its value is not valid UTF-8. An
// empty value counts as set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the guarded process environment map (velmiros/base/env/env_map.hpp).
const EnvLookup& process_env();

// A lookup that finds nothing: used where no variable may be consulted.
const EnvLookup& empty_env();

}  // namespace velmiros::runtime
