// One element of `mcp_servers`: an MCP server the system connects to, how it is reached, and
// its limits.
//
// `config_env` and `headers` may hold credentials (API keys, bearer tokens). They are never
// logged, and a reading error about them names only the kind of the faulty value.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/mcp_transport.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct McpServerConfigEntry {
  std::string name;
  McpTransportEntry transport;
  // Wall-clock limit of one tool call on this server.
  std::uint64_t timeout_secs = 30;
  // Environment variables the server needs. Before connecting, a name the environment does not
  // hold is filled from `config_env`, else from the stored credentials.
  std::vector<std::string> env;
  // Values for the names in `env`, name to value.
  std::map<std::string, std::string> config_env;
  // Header lines sent to the server, each "Name: value".
  std::vector<std::string> headers;
  // A longer tool response is truncated.
  std::uint64_t max_tool_response_bytes = 4194304;  // usize
  // The connection is renewed after this idle time or this age; 0 never renews it.
  std::uint64_t max_idle_secs = 0;
  std::uint64_t max_server_lifetime_secs = 0;

  bool operator==(const McpServerConfigEntry&) const = default;
};
VELMIROS_RECORD(McpServerConfigEntry, name, transport, timeout_secs, env, config_env, headers,
                max_tool_response_bytes, max_idle_secs, max_server_lifetime_secs)
inline RecordRules velmiros_record_rules(const McpServerConfigEntry*) {
  return {.required = {"name", "transport"},
          .usize_fields = {"max_tool_response_bytes"},
          .secret_fields = {"config_env", "headers"}};
}
VELMIROS_RECORD_CODEC(McpServerConfigEntry)

// Reads one element of `mcp_servers` (a table, or an array by position).
std::expected<McpServerConfigEntry, ReadError> read_mcp_server_config_entry(const Value& value);

}  // namespace velmiros::types
