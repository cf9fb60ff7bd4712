#include "velmiros/runtime/env_lookup.hpp"

#include <cstdlib>

#include "velmiros/runtime/text_case.hpp"

namespace velmiros::runtime {

const EnvLookup& process_env() {
  static const EnvLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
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
