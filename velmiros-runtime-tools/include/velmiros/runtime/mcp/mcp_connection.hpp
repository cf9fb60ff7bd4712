// MCP servers as the agents use them: one live connection per server, created only complete
// (transport open, handshake done, tools listed), its tools offered under "mcp_<server>_<tool>"
// names that the LLM APIs accept, tool calls under a wall-clock limit with a capped answer, and
// a reconnect in place when the connection has been idle or alive past its limits.
//
// No lock is held across a call, a handshake or a reconnect: a connection's own mutex guards
// its fields for the moment they are read or swapped, and a call keeps the client it started
// with alive through its shared pointer, so a hung or dead server never holds up another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/base/process/child_fence.hpp"
#include "velmiros/runtime/mcp/mcp_error.hpp"
#include "velmiros/types/config/mcp_transport.hpp"
#include "velmiros/types/tools/tool.hpp"

namespace velmiros::runtime {

namespace mcp_detail {
class McpClient;
}

// The settings of one server as the client uses them (a configured entry without config_env).
struct McpServerConfig {
  std::string name;
  std::uint64_t timeout_secs = 30;
  types::McpTransportEntry transport;
  // Names of the variables a child process receives.
  std::vector<std::string> env;
  // Values the kernel resolved for those names (configuration, credentials). They go into the
  // child's environment only, never into the daemon's; a name without one here is taken from
  // the daemon's environment.
  std::map<std::string, std::string, std::less<>> env_values;
  // Names the child never takes from the daemon's environment (the daemon's own provider keys,
  // for a server that was not given a value of its own).
  std::vector<std::string> withheld_env;
  std::vector<std::string> headers;
  std::uint64_t max_tool_response_bytes = 4194304;
  std::uint64_t max_idle_secs = 0;
  std::uint64_t max_server_lifetime_secs = 0;
  // The longest one handshake and one page of the tool listing may take, so that a server
  // that accepts and never answers does not hold its caller for ever.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The fence of a child process: a server's tools read and run what its callers name, so
  // the home's protected entries are closed to it as to every other child of the daemon.
  std::optional<base::ChildFence> fence;
};

class McpConnection;

// The output of a tool call together with the server's own verdict on it (`isError`).
struct McpToolOutput {
  std::string text;
  bool is_error = false;
};
using SharedMcpConnection = std::shared_ptr<McpConnection>;

class McpConnection {
 public:
  using Clock = std::chrono::steady_clock;

  const McpServerConfig& config() const { return config_; }
  const std::string& name() const { return config_.name; }
  std::size_t max_response_bytes() const { return max_response_bytes_; }
  std::vector<types::ToolDefinition> tools() const;
  std::optional<std::string> remote_name(std::string_view tool) const;
  Clock::time_point connected_at() const;
  // The process id of a server on standard streams (none over HTTP).
  std::optional<int> child_pid() const;
  Clock::time_point last_used() const;
  // For tests and the freshness check: moves both clock readings.
  void set_clock_readings(Clock::time_point connected_at, Clock::time_point last_used);

 private:
  friend std::expected<SharedMcpConnection, McpError> connect_mcp_server(McpServerConfig,
                                                                         std::stop_token);
  friend std::expected<void, McpError> ensure_mcp_connection(McpConnection&);
  friend std::expected<McpToolOutput, McpError> call_mcp_tool_output(McpConnection&,
                                                                     std::string_view,
                                                                     const nlohmann::json&);
  friend std::expected<std::string, McpError> call_mcp_tool(McpConnection&, std::string_view,
                                                            const nlohmann::json&);
  friend std::expected<nlohmann::json, McpError> mcp_request(McpConnection&, std::string_view,
                                                             const nlohmann::json&,
                                                             std::chrono::milliseconds,
                                                             std::stop_token);
  explicit McpConnection(McpServerConfig config);

  McpServerConfig config_;
  std::size_t max_response_bytes_ = 4194304;
  mutable std::mutex mutex_;  // the fields below
  std::vector<types::ToolDefinition> tools_;
  std::unordered_map<std::string, std::string> remote_names_;
  std::shared_ptr<mcp_detail::McpClient> client_;
  Clock::time_point connected_at_{};
  Clock::time_point last_used_{};
  std::mutex reconnect_mutex_;  // one reconnect of this connection at a time
};

// Opens the transport, runs the handshake and lists the tools; a stop request ends a handshake
// or listing that is still waiting for the server at once.
std::expected<SharedMcpConnection, McpError> connect_mcp_server(McpServerConfig config,
                                                                std::stop_token stop = {});
// Reconnects in place when the idle or lifetime limit is reached; nothing otherwise.
std::expected<void, McpError> ensure_mcp_connection(McpConnection& connection);
// One tool call: the output text, or one line of error text.
std::expected<std::string, McpError> call_mcp_tool(McpConnection& connection,
                                                   std::string_view tool_name,
                                                   const nlohmann::json& arguments);
// The same call, with the verdict kept.
std::expected<McpToolOutput, McpError> call_mcp_tool_output(McpConnection& connection,
                                                            std::string_view tool_name,
                                                            const nlohmann::json& arguments);
// Any other request on the connection after the freshness check (resources, prompts), waiting
// at most `limit` or until `stop`: the caller's bound, not the server's tool-call time-out.
std::expected<nlohmann::json, McpError> mcp_request(McpConnection& connection,
                                                    std::string_view method,
                                                    const nlohmann::json& params,
                                                    std::chrono::milliseconds limit,
                                                    std::stop_token stop = {});

// "mcp_" + the server's name lower-cased with hyphens as underscores (and any character the
// LLM APIs refuse in a tool name as an underscore) + "_".
std::string mcp_tool_prefix(std::string_view server_name);
// The part of a tool name behind the server's prefix, or nothing.
std::optional<std::string> strip_mcp_prefix(std::string_view server_name,
                                            std::string_view tool_name);
// The agent-visible names of a server's tools, in the order given: valid for the LLM APIs
// (letters, digits, "_" and "-", at most 64 bytes) and unique within the server.
std::vector<std::string> mcp_agent_tool_names(std::string_view server_name,
                                              const std::vector<std::string>& remote_names);

// The process-wide MCP counters.
std::uint64_t mcp_tool_call_timeouts_total();
std::uint64_t mcp_tool_response_truncations_total();
std::uint64_t mcp_server_restarts_total();
// {"mcp_server_restarts_total":..,"mcp_tool_call_timeouts_total":..,"mcp_tool_response_truncations_total":..}
nlohmann::json mcp_counters_json();

// The endpoint guard of MCP HTTP servers: nothing when the URL may be used, else the error
// text. Cloud-metadata markers anywhere in the URL, and hosts that resolve to metadata or
// link-local addresses, are refused; loopback and the local network are admitted.
std::optional<std::string> check_mcp_url_ssrf(std::string_view url);
// The header map of configured lines: "Name: value", names lower-cased, later lines winning,
// lines without a colon or with a bad name or value skipped.
std::vector<std::pair<std::string, std::string>> parse_mcp_header_lines(
    const std::vector<std::string>& lines);
// The program to start for a configured command: `npx` and `uvx` are found on PATH and in
// ~/.local/bin; anything else is returned trimmed.
std::string resolve_mcp_command(std::string_view command);
bool mcp_stderr_inherit_enabled();
// The environment of an MCP child: only the named variables (from `values`, else the daemon's
// environment), PATH, the system variables, and the VESK profile default for "vesk".
std::map<std::string, std::string, std::less<>> mcp_child_environment(
    const std::vector<std::string>& env,
    const std::map<std::string, std::string, std::less<>>& values, std::string_view name,
    const std::vector<std::string>& withheld = {});

}  // namespace velmiros::runtime
