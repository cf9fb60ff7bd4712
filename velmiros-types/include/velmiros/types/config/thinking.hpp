// `[thinking]`: the models' thinking output. An optional section: absent means no record.
#pragma once

#include <cstdint>
#include <expected>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct ThinkingConfig {
  std::uint32_t budget_tokens = 10000;
  bool stream_thinking = false;

  bool operator==(const ThinkingConfig&) const = default;
};
VELMIROS_RECORD(ThinkingConfig, budget_tokens, stream_thinking)
VELMIROS_RECORD_CODEC(ThinkingConfig)

std::expected<ThinkingConfig, ReadError> read_thinking_config(const Value& value);

}  // namespace velmiros::types
