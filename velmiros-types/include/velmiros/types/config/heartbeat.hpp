// `[heartbeat]`: the timeouts of the heartbeat monitor that watches agents for inactivity.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct HeartbeatSettings {
  std::uint64_t default_timeout_secs = 180;
  // Absent: agents on a reactive schedule are not checked for inactivity at all.
  std::optional<std::uint64_t> reactive_idle_timeout_secs;

  bool operator==(const HeartbeatSettings&) const = default;
};
VELMIROS_RECORD(HeartbeatSettings, default_timeout_secs, reactive_idle_timeout_secs)
VELMIROS_RECORD_CODEC(HeartbeatSettings)

std::expected<HeartbeatSettings, ReadError> read_heartbeat_settings(const Value& value);

}  // namespace velmiros::types
