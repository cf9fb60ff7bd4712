// One element of the root list `fallback_providers`: a further LLM provider for the kernel's chain
// of fallback drivers.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct FallbackProviderConfig {
  std::string provider;
  std::string model;
  // The variable holding the API key; empty: the one the kernel associates with the
  // provider.
  std::string api_key_env;
  // Absent: the provider's default endpoint.
  std::optional<std::string> base_url;

  bool operator==(const FallbackProviderConfig&) const = default;
};
VELMIROS_RECORD(FallbackProviderConfig, provider, model, api_key_env, base_url)
inline RecordRules velmiros_record_rules(const FallbackProviderConfig*) {
  return {.required = {"provider", "model"}};
}
VELMIROS_RECORD_CODEC(FallbackProviderConfig)

std::expected<FallbackProviderConfig, ReadError> read_fallback_provider_config(const Value& value);

}  // namespace velmiros::types
