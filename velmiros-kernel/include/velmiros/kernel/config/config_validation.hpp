// Advisory warnings about a loaded configuration: chat channels whose credential variable is
// not set, a web-search provider chosen without its key or URL, and the privacy notice of
// conversation telemetry. The configuration is used as it is whatever the warnings say; boot
// logs them and the detailed health report lists them.
#pragma once

#include <string>
#include <vector>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::kernel {

// The warnings in a fixed order: channels (in the platform order of the check table), then web
// search, then telemetry. A variable counts as set when `env` holds it with a non-empty UTF-8
// value; blanks are not trimmed.
std::vector<std::string> validate_config(const types::KernelConfig& config,
                                         const base::EnvMap& env = base::process_env());

}  // namespace velmiros::kernel
