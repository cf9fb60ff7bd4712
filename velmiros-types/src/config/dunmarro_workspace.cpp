// Reading of the `dunmarro_workspace` section.
#include "velmiros/types/config/dunmarro_workspace.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(DunmarroWorkspaceConfig)

std::expected<DunmarroWorkspaceConfig, ReadError> read_dunmarro_workspace_config(
    const Value& value) {
  // Callers cannot choose the reading options here: the section is read as part of config.toml,
  // and errors are returned.
  return read_value<DunmarroWorkspaceConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
