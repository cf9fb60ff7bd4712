// `[llm]`: how the LLM driver factory shares drivers, the time limits of the HTTP client every
// driver uses, and the size of the driver cache. Values are kept as written; the factory
// normalises them (unknown isolation texts mean "shared", zero and oversized limits are
// replaced) when it uses them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct LlmConfig {
  std::string driver_isolation = "shared";
  std::uint64_t client_timeout_ms = 120000;
  std::uint64_t connect_timeout_ms = 10000;
  std::uint64_t max_cached_drivers = 64;

  bool operator==(const LlmConfig&) const = default;
};
VELMIROS_RECORD(LlmConfig, driver_isolation, client_timeout_ms, connect_timeout_ms,
                max_cached_drivers)
inline RecordRules velmiros_record_rules(const LlmConfig*) {
  return {.usize_fields = {"max_cached_drivers"}};
}
VELMIROS_RECORD_CODEC(LlmConfig)

std::expected<LlmConfig, ReadError> read_llm_config(const Value& value);

}  // namespace velmiros::types
