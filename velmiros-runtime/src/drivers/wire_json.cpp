#include "velmiros/runtime/drivers/wire_json.hpp"

#include <cmath>

namespace velmiros::runtime {

nlohmann::ordered_json wire_float(float value) {
  if (!std::isfinite(value)) return nullptr;
  return types::detail::float_as_shortest_double(value);
}

}  // namespace velmiros::runtime
