// Reading and writing model catalog entries and their tiers.
#include "velmiros/types/models/model_catalog_entry.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::types {

// Reads and writes lists of catalog entries as JSON text and supplies the codec for a tier inside
// them. The tier codec takes a string or a one-entry table with a null value, and it puts the
// source range of the value into its errors. The list functions hand the whole vector to the
// shared readers and writers.
std::expected<ModelTier, ReadError> ValueCodec<ModelTier>::read(const Value& v,
                                                                const ReadOptions&) {
  std::string name;
  if (v.is_string()) {
    name = v.as_string();
  } else if (v.is_table() && v.as_table().size() == 1 && v.as_table().front().second.is_null()) {
    name = v.as_table().front().first;
  } else {
    ReadError error = read_errors::invalid_type(v, "enum ModelTier");
    // The error is built without a place in the text, so the value's begin and end are copied in
    // here.
    error.position = v.begin;
    error.end_position = v.end;
    return std::unexpected(std::move(error));
  }
  if (auto tier = parse_written_name<ModelTier>(name)) return *tier;
  ReadError error = read_errors::unknown_variant(name, written_names<ModelTier>());
  error.position = v.begin;
  error.end_position = v.end;
  return std::unexpected(std::move(error));
}

std::expected<std::vector<ModelCatalogEntry>, ReadError> read_model_catalog_entries(
    std::string_view json_text) {
  return read_json_text<std::vector<ModelCatalogEntry>>(json_text, kTextReading);
}

std::string write_model_catalog_entries(const std::vector<ModelCatalogEntry>& entries) {
  // Ordered JSON keeps the members in written order, and dump(2) indents each level by two spaces.
  return to_ordered_json(write_value(entries, kJsonWriting)).dump(2);
}

VELMIROS_RECORD_CODEC_DEFINITION(ModelCatalogEntry)

}  // namespace velmiros::types
