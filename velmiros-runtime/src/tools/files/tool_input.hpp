// Reading the members of a tool's JSON input the way every workspace tool does: a member of
// another type than the one asked for counts as absent, and so does any member of an input
// that is not an object.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmiros::runtime::tools {

inline std::optional<std::string> string_member(const nlohmann::json& input, const char* name) {
  if (!input.is_object()) return std::nullopt;
  auto found = input.find(name);
  if (found == input.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace velmiros::runtime::tools
