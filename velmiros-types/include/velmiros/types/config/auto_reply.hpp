// The `auto_reply` section: whether automatic replies are sent, how many run at once, how long
// one may take, and which message patterns suppress them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct AutoReplyConfig {
  bool enabled = false;
  std::uint64_t max_concurrent = 3;  // usize
  std::uint64_t timeout_secs = 120;
  // A list given in the file replaces these two whole.
  std::vector<std::string> suppress_patterns = {"/stop", "/pause"};

  bool operator==(const AutoReplyConfig&) const = default;
};
VELMIROS_RECORD(AutoReplyConfig, enabled, max_concurrent, timeout_secs, suppress_patterns)
inline RecordRules velmiros_record_rules(const AutoReplyConfig*) {
  return {.usize_fields = {"max_concurrent"}};
}
VELMIROS_RECORD_CODEC(AutoReplyConfig)

std::expected<AutoReplyConfig, ReadError> read_auto_reply_config(const Value& value);

}  // namespace velmiros::types
