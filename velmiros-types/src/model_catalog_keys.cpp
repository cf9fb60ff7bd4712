// Model catalog keys and tiers.
#include "velmiros/types/model_catalog_keys.hpp"

#include "velmiros/types/json_text.hpp"

namespace velmiros::types {

// Looks up the position of a catalog entry key and reads a model tier from JSON text. The tier
// reader parses the text first, then takes a name either from a plain string or from a one-entry
// object whose value is null, and matches that name against the written names of ModelTier. Parse
// errors, wrong shapes and unknown names each leave by their own error.
std::optional<std::size_t> visit_model_catalog_entry_field(std::string_view key) {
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
  // An unknown key gives an empty result, not an index.
  return std::nullopt;
}

std::expected<ModelTier, ReadError> read_model_tier_json(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error());
  // This points into the parsed value and copies nothing, so value must stay alive until the name
  // has been matched.
  const std::string* name = nullptr;
  if (value->is_string()) {
    name = &value->as_string();
  } else if (value->is_table() && value->as_table().size() == 1 &&
             value->as_table().front().second.is_null()) {
    // The object form carries the tier in its key: {"x":null} is read just like "x".
    name = &value->as_table().front().first;
  } else if (value->is_table() && value->as_table().size() == 1) {
    // One entry with a value other than null has the right shape but a payload no tier takes, so
    // the error describes that payload and not the object.
    return std::unexpected(
        read_errors::invalid_type(value->as_table().front().second, "unit variant"));
  } else {
    return std::unexpected(read_errors::invalid_type(*value, "enum ModelTier"));
  }
  if (auto tier = parse_written_name<ModelTier>(*name)) return *tier;
  return std::unexpected(read_errors::unknown_variant(*name, written_names<ModelTier>()));
}

}  // namespace velmiros::types
