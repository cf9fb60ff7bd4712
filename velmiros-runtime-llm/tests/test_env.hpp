// An environment lookup over a fixed table, for tests that vary the variables a function sees.
#pragma once

#include <map>
#include <string>

#include "velmiros/runtime/env_lookup.hpp"

namespace velmiros::runtime {

inline EnvLookup test_env(std::map<std::string, std::string, std::less<>> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    if (auto it = variables.find(name); it != variables.end()) return it->second;
    return std::nullopt;
  };
}

}  // namespace velmiros::runtime
