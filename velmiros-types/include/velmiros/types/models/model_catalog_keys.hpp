// The keys of a model catalog entry and the tier names, as the catalog is read from JSON text.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "velmiros/document/read_error.hpp"
#include "velmiros/types/models/model_catalog_entry.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

// The field number (0 to 11) of a ModelCatalogEntry key, or nullopt for a key to skip.
std::optional<std::size_t> visit_model_catalog_entry_field(std::string_view key);

// A tier from JSON text: its name as a string, or an object of one member, the name, set to null.
std::expected<ModelTier, ReadError> read_model_tier_json(std::string_view text);

}  // namespace velmiros::types
