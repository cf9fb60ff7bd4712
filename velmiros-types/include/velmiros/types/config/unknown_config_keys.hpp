// The sections and keys of config.toml that no setting reads.
#pragma once

#include <vector>

#include "velmiros/document/unknown_keys.hpp"
#include "velmiros/document/value.hpp"

namespace velmiros::types {

// The keys of a root table that reading it as the configuration skips (whole sections among
// them), followed into every section read by key; sections with a reading of their own are not
// entered.
std::vector<document::UnknownKey> unknown_kernel_config_keys(const document::Value& value);

}  // namespace velmiros::types
