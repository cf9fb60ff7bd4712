// The keys of config.toml that the reading of the configuration skips.
#include "velmiros/types/config/unknown_config_keys.hpp"

#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::types {

// The records of the configuration whose readers are their own (other forms, other keys).
using OwnReadings = boost::mp11::mp_list<ExecPolicy, BindingMatchRule, McpTransportEntry>;

std::vector<document::UnknownKey> unknown_kernel_config_keys(const document::Value& value) {
  return document::unknown_record_keys<KernelConfig, OwnReadings>(value);
}

}  // namespace velmiros::types
