// Reading of one `mcp_servers` element.
#include "velmiros/types/config/mcp_server.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(McpServerConfigEntry)

std::expected<McpServerConfigEntry, ReadError> read_mcp_server_config_entry(const Value& value) {
  return read_value<McpServerConfigEntry>(value, kConfigReading);
}

}  // namespace velmiros::types
