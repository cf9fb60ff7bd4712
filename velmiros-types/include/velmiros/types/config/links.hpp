// The `links` section: link understanding, which points an agent to the web links a user's message
// contains.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct LinkConfig {
  bool enabled = false;
  std::uint64_t max_links = 3;
  std::uint64_t max_content_bytes = 102400;
  std::uint64_t timeout_secs = 10;

  bool operator==(const LinkConfig&) const = default;
};
VELMIROS_RECORD(LinkConfig, enabled, max_links, max_content_bytes, timeout_secs)
inline RecordRules velmiros_record_rules(const LinkConfig*) {
  return {.usize_fields = {"max_links", "max_content_bytes"}};
}
VELMIROS_RECORD_CODEC(LinkConfig)

std::expected<LinkConfig, ReadError> read_link_config(const Value& value);

}  // namespace velmiros::types
