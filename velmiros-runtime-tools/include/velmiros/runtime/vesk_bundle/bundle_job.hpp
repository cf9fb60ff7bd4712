// The bundle around a scheduled program run: the run's child pointed at the agent's bundle, and
// the export after a successful run, with the language package's own exporter as the fallback
// when the in-process export fails.
#pragma once

#include <filesystem>
#include <string_view>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/runtime/tools/process/subprocess_governor.hpp"

namespace velmiros::runtime {

// VESK_BUNDLE_PATH and VESK_AGENT_ID set on the child's environment when the bundle exists.
void preseed_graph_store_from_bundle(base::EnvMap::Values& environment,
                                     const std::filesystem::path& home, std::string_view agent_id);

// The governed runner's defaults with the four settings that change them (whole seconds for the
// wall clock, VESK_BUNDLE_EXPORT_TIMEOUT_SECS over VELMIROS_SUBPROCESS_WALL_SECS).
tools::SubprocessLimits bundle_export_subprocess_limits();

// The export, else the fallback exporter as a child under its limits; every outcome is logged,
// none is returned. Blocks.
void run_bundle_export_job(const std::filesystem::path& home, std::string_view agent_id);

}  // namespace velmiros::runtime
