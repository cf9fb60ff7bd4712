// Reading the members of a tool's JSON input the way every tool does: a member of another type
// than the one asked for counts as absent, and so does any member of an input that is not an
// object.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmiros::runtime::tools {

inline std::optional<std::string> string_member(const nlohmann::json& input, const char* name) {
  if (!input.is_object()) return std::nullopt;
  auto found = input.find(name);
  if (found == input.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A number written as a non-negative integer (10.5, 60.0, -5 and "60" count as missing).
inline std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

inline std::optional<std::uint64_t> non_negative_member(const nlohmann::json& input,
                                                        const char* name) {
  if (!input.is_object()) return std::nullopt;
  auto found = input.find(name);
  if (found == input.end()) return std::nullopt;
  return non_negative_integer(*found);
}

// The one-line JSON text of a tool result; invalid UTF-8 in its texts becomes U+FFFD.
inline std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The string elements of an array member, others skipped.
inline std::vector<std::string> string_elements(const nlohmann::json& input, const char* name) {
  std::vector<std::string> out;
  if (!input.is_object()) return out;
  auto found = input.find(name);
  if (found == input.end() || !found->is_array()) return out;
  for (const auto& element : *found) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// The string-valued entries of an object member, others skipped.
inline std::map<std::string, std::string> string_entries(const nlohmann::json& input,
                                                         const char* name) {
  std::map<std::string, std::string> out;
  if (!input.is_object()) return out;
  auto found = input.find(name);
  if (found == input.end() || !found->is_object()) return out;
  for (const auto& [key, value] : found->items()) {
    if (value.is_string()) out[key] = value.get<std::string>();
  }
  return out;
}

}  // namespace velmiros::runtime::tools
