#include "velmiros/runtime/env_lookup.hpp"

#include "velmiros/base/env_map.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {

const EnvLookup& process_env() {
  static const EnvLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    auto value = base::process_env().get(name);
    if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
    return value;
  };
  return lookup;
}

const EnvLookup& empty_env() {
  static const EnvLookup lookup = [](std::string_view) -> std::optional<std::string> {
    return std::nullopt;
  };
  return lookup;
}

}  // namespace velmiros::runtime
