// Reading token usage from JSON.
#include "velmiros/types/models/token_usage.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::types {

// Reads token usage either from JSON text or from an already parsed value; both ways return a
// ReadError when reading fails.
std::expected<TokenUsage, ReadError> read_token_usage_json(std::string_view text) {
  return read_json_text<TokenUsage>(text);
}

std::expected<TokenUsage, ReadError> read_token_usage_value(const Value& value) {
  return read_value<TokenUsage>(value, kTextReading);
}

VELMIROS_RECORD_CODEC_DEFINITION(TokenUsage)

}  // namespace velmiros::types
