// The `turn_watchdog` section: how long an agent's turn may stay in one phase before the heartbeat
// monitor reports it stuck.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct TurnWatchdogSettings {
  bool enabled = true;
  std::uint64_t thinking_secs = 900;
  std::uint64_t tool_use_secs = 7200;
  std::uint64_t streaming_secs = 1800;

  bool operator==(const TurnWatchdogSettings&) const = default;
};
VELMIROS_RECORD(TurnWatchdogSettings, enabled, thinking_secs, tool_use_secs, streaming_secs)
VELMIROS_RECORD_CODEC(TurnWatchdogSettings)

std::expected<TurnWatchdogSettings, ReadError> read_turn_watchdog_settings(const Value& value);

}  // namespace velmiros::types
