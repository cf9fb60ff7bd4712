// Model catalog keys and tiers.
#include "velmiros/types/models/model_catalog_keys.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace velmiros::types {

// Looks up the position of a catalog entry key and reads a model tier from JSON text. The lookup
// is a linear search through twelve names, while the tier is left entirely to read_json_text for
// ModelTier.
std::optional<std::size_t> visit_model_catalog_entry_field(std::string_view key) {
  // The index returned is the place in this list, from 0 for "id" to 11 for "aliases", so the
  // order is part of the result.
  static constexpr std::array<std::string_view, 12> kFields = {"id",
                                                               "display_name",
                                                               "provider",
                                                               "tier",
                                                               "context_window",
                                                               "max_output_tokens",
                                                               "input_cost_per_m",
                                                               "output_cost_per_m",
                                                               "supports_tools",
                                                               "supports_vision",
                                                               "supports_streaming",
                                                               "aliases"};
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i] == key) return i;
  }
  // An empty optional marks an unknown key, so 0 can still mean "id".
  return std::nullopt;
}

std::expected<ModelTier, ReadError> read_model_tier_json(std::string_view text) {
  return read_json_text<ModelTier>(text);
}

}  // namespace velmiros::types
