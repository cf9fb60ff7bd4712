/*
 * Turns event text into JSON, giving nullopt when it does not parse, and floats into JSON numbers,
 * giving null for NaN and infinities.
 */
#include "velmiros/runtime/drivers/wire_json.hpp"

#include <cmath>

namespace velmiros::runtime {

std::optional<nlohmann::json> parse_event_json(std::string_view text) {
  auto value = types::parse_json(text);
  if (!value) return std::nullopt;
  return types::to_json(*value);
}

nlohmann::ordered_json wire_float(float value) {
  if (!std::isfinite(value)) return nullptr;
  return types::detail::float_as_shortest_double(value);
}

}  // namespace velmiros::runtime
