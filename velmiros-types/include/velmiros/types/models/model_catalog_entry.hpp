// One language model as the model catalog knows it, and its class. The JSON form is the one of
// `custom_models.json` and of the model routes: twelve keys in field order, "aliases" optional.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

enum class ModelTier : std::uint8_t { Frontier, Smart, Balanced, Fast, Local, Custom };

template <>
struct EnumTraits<ModelTier> {
  static constexpr std::string_view name = "ModelTier";
  static constexpr std::array<EnumEntry<ModelTier>, 6> entries{{
      {ModelTier::Frontier, "frontier"},
      {ModelTier::Smart, "smart"},
      {ModelTier::Balanced, "balanced"},
      {ModelTier::Fast, "fast"},
      {ModelTier::Local, "local"},
      {ModelTier::Custom, "custom"},
  }};
};

// A tier is a string, or an object whose one member names the tier and holds null.
template <>
struct ValueCodec<ModelTier> {
  static std::expected<ModelTier, ReadError> read(const Value& v, const ReadOptions& options);
  static Value write(ModelTier tier, const WriteOptions&) { return Value(written_name(tier)); }
};

struct ModelCatalogEntry {
  std::string id;  // the model name sent to the provider
  std::string display_name;
  std::string provider;  // the id of the provider that serves it, compared byte for byte
  ModelTier tier = ModelTier::Balanced;
  std::uint64_t context_window = 0;
  std::uint64_t max_output_tokens = 0;
  double input_cost_per_m = 0;  // US dollars per million tokens
  double output_cost_per_m = 0;
  bool supports_tools = false;
  bool supports_vision = false;
  bool supports_streaming = false;
  std::vector<std::string> aliases;

  friend bool operator==(const ModelCatalogEntry&, const ModelCatalogEntry&) = default;
};

VELMIROS_RECORD(ModelCatalogEntry, id, display_name, provider, tier, context_window,
                max_output_tokens, input_cost_per_m, output_cost_per_m, supports_tools,
                supports_vision, supports_streaming, aliases)
VELMIROS_RECORD_CODEC(ModelCatalogEntry)

inline RecordRules velmiros_record_rules(const ModelCatalogEntry*) {
  return {.required = {"id", "display_name", "provider", "tier", "context_window",
                       "max_output_tokens", "input_cost_per_m", "output_cost_per_m",
                       "supports_tools", "supports_vision", "supports_streaming"}};
}

// A JSON array of entries; one bad entry fails the whole list.
std::expected<std::vector<ModelCatalogEntry>, ReadError> read_model_catalog_entries(
    std::string_view json_text);

// The entries as a JSON array with two-space indentation, keys in field order; a price that is
// not finite is written as null.
std::string write_model_catalog_entries(const std::vector<ModelCatalogEntry>& entries);

}  // namespace velmiros::types
