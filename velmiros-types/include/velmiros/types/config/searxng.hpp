// `[web.searxng]`: where the SearXNG metasearch instance lives. An empty `url` means none is
// configured.
#pragma once

#include <expected>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct SearxngSearchConfig {
  std::string url;

  bool operator==(const SearxngSearchConfig&) const = default;
};
VELMIROS_RECORD(SearxngSearchConfig, url)
VELMIROS_RECORD_CODEC(SearxngSearchConfig)

std::expected<SearxngSearchConfig, ReadError> read_searxng_search_config(const Value& value);

}  // namespace velmiros::types
