// The query of GET /api/secrets/catalog: which tool or agent the catalog is wanted for.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct SecretsCatalogQuery {
  std::optional<std::string> for_tool;
  std::optional<std::string> for_agent;

  bool operator==(const SecretsCatalogQuery&) const = default;
};
VELMIROS_RECORD(SecretsCatalogQuery, for_tool, for_agent)
VELMIROS_RECORD_CODEC(SecretsCatalogQuery)

// Reads the query string (without the "?"), decoded as an HTML form: "+" is a blank and "%XX" a
// byte. Other parameters are ignored; one given twice fails with "duplicate field `for_tool`".
std::expected<SecretsCatalogQuery, ReadError> read_secrets_catalog_query(std::string_view query);

// Decodes one form-encoded component. A "%" not followed by two hexadecimal digits stays as it
// is, and bytes that are not UTF-8 become U+FFFD.
std::string decode_form_component(std::string_view component);

}  // namespace velmiros::types
