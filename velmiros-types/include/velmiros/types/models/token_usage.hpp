// Token usage of one model call or turn, as the native inference responses carry it in JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost_usd;  // US dollars; null or missing means unknown
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};
VELMIROS_RECORD(TokenUsage, input_tokens, output_tokens, cost_usd)
VELMIROS_RECORD_CODEC(TokenUsage)
inline RecordRules velmiros_record_rules(const TokenUsage*) {
  return {.required = {"input_tokens", "output_tokens"}};
}

// From JSON text: an object (named form) or an array of 2 or 3 elements (positional form).
std::expected<TokenUsage, ReadError> read_token_usage_json(std::string_view text);
// From a JSON value parsed before.
std::expected<TokenUsage, ReadError> read_token_usage_value(const Value& value);

}  // namespace velmiros::types
