// The environment of every child the tools start, built from scratch: a short list of host
// variables, the names the agent's manifest lets through, and PATH with the media tools of
// the data home in front when they are installed. Nothing else of the daemon's environment
// (provider keys, secrets.env values, vault entries) reaches a child.
#pragma once

#include <string>
#include <vector>

#include "velmiros/base/env/env_map.hpp"

namespace velmiros::runtime::tools {

// The directory whose `ffmpeg.exe` puts it at the front of a child's PATH.
std::string media_tools_dir(const base::EnvMap& host);

base::EnvMap::Values subprocess_base_env(const base::EnvMap& host,
                                         const std::vector<std::string>& extra_names);

}  // namespace velmiros::runtime::tools
