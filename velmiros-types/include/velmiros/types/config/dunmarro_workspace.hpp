// The `dunmarro_workspace` section: the skills workspace shared with the Dunmarro agent runtime,
// into which agents' learnings are exported and from which pending ones are counted.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct DunmarroWorkspaceConfig {
  bool enabled = true;
  // Also written as `skills_workspace_path`; giving both names is an error.
  std::optional<std::filesystem::path> workspace_path;
  bool run_export_on_startup = true;
  bool show_pending_in_tray = true;

  bool operator==(const DunmarroWorkspaceConfig&) const = default;
};
VELMIROS_RECORD(DunmarroWorkspaceConfig, enabled, workspace_path, run_export_on_startup,
                show_pending_in_tray)
inline RecordRules velmiros_record_rules(const DunmarroWorkspaceConfig*) {
  return {.aliases = {{"skills_workspace_path", "workspace_path"}}};
}
VELMIROS_RECORD_CODEC(DunmarroWorkspaceConfig)

std::expected<DunmarroWorkspaceConfig, ReadError> read_dunmarro_workspace_config(
    const Value& value);

}  // namespace velmiros::types
