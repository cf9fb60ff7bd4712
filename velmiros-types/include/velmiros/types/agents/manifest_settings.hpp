// An agent's own switches for the operator terminal and for mission work.
#pragma once

#include <optional>
#include <string>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

// The `terminal` table. Both keys tell "not set" apart from a value; `mode` is free text that
// the operator terminal gives its meaning.
struct TerminalManifestConfig {
  std::optional<bool> enabled;
  std::optional<std::string> mode;

  bool operator==(const TerminalManifestConfig&) const = default;
};
VELMIROS_RECORD(TerminalManifestConfig, enabled, mode)

// The `mission` table.
struct MissionManifestConfig {
  bool enabled = false;

  bool operator==(const MissionManifestConfig&) const = default;
};
VELMIROS_RECORD(MissionManifestConfig, enabled)

}  // namespace velmiros::types
