// What the provider wire records share: reading a reply body, trying untagged alternatives, and
// writing 32-bit floats.
#include "velmiros/runtime/drivers/wire_json.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace velmiros::runtime {

std::optional<nlohmann::json> parse_event_json(std::string_view text) {
  auto value = document::parse_json(text);
  if (!value) return std::nullopt;
  return document::to_json(*value);
}

std::optional<std::uint64_t> json_count(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

nlohmann::ordered_json wire_float(float value) {
  if (!std::isfinite(value)) return nullptr;
  return document::detail::float_as_shortest_double(value);
}

}  // namespace velmiros::runtime
