// `[canvas]`: the HTML canvas that agents present.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct CanvasConfig {
  bool enabled = false;
  std::uint64_t max_html_bytes = 524288;
  std::vector<std::string> allowed_tags;

  bool operator==(const CanvasConfig&) const = default;
};
VELMIROS_RECORD(CanvasConfig, enabled, max_html_bytes, allowed_tags)
inline RecordRules velmiros_record_rules(const CanvasConfig*) {
  return {.usize_fields = {"max_html_bytes"}};
}
VELMIROS_RECORD_CODEC(CanvasConfig)

std::expected<CanvasConfig, ReadError> read_canvas_config(const Value& value);

}  // namespace velmiros::types
