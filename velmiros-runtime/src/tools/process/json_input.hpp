// Lenient reading of tool inputs: a member of another JSON type than the one asked for counts
// as missing.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace velmiros::runtime::tools {

inline std::optional<std::string> string_member(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A number written as a non-negative integer (10.5, 60.0, -5 and "60" count as missing).
inline std::optional<std::uint64_t> non_negative_member(const nlohmann::json& input,
                                                        const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace velmiros::runtime::tools
