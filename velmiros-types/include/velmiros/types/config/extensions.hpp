// The `extensions` section: how the kernel checks the MCP servers of installed extensions and
// reconnects one that is down.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct ExtensionsConfig {
  bool auto_reconnect = true;
  std::uint32_t reconnect_max_attempts = 10;
  // The wait is 5 seconds doubled per attempt made (at most ten doublings), capped here.
  std::uint64_t reconnect_max_backoff_secs = 300;
  // 0 switches the periodic check, and the reconnection it drives, off.
  std::uint64_t health_check_interval_secs = 60;

  bool operator==(const ExtensionsConfig&) const = default;
};
VELMIROS_RECORD(ExtensionsConfig, auto_reconnect, reconnect_max_attempts,
                reconnect_max_backoff_secs, health_check_interval_secs)
VELMIROS_RECORD_CODEC(ExtensionsConfig)

std::expected<ExtensionsConfig, ReadError> read_extensions_config(const Value& value);

}  // namespace velmiros::types
