// What the product report tells of an installation's day besides its own keys: command-line
// and wizard use from the JSON-lines logs in `product_telemetry`, the configured MCP servers,
// the daemon's lifecycle counters and the agent language's strict-mode switch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::types {
struct McpServerConfigEntry;
}

namespace velmiros::api {

// The longest value a histogram counts, in bytes.
inline constexpr std::size_t kHistogramValueLimit = 64;

// Per text value of `key`, the number of the file's lines (JSON objects) whose `day` is `day`.
// Empty when the file cannot be read; lines that do not fit are skipped.
std::map<std::string, std::uint64_t> jsonl_day_histogram(const std::filesystem::path& path,
                                                         std::string_view day,
                                                         std::string_view key);

// The seven keys: cli_command_histogram, cli_exit_ok_err_by_bucket, wizard_step_histogram,
// mcp_transport_counts, mcp_host_kind_counts, daemon_lifecycle_counters,
// vesk_strict_env_bucket. Never fails.
nlohmann::json product_daily_properties(const std::filesystem::path& home, std::string_view day,
                                        const std::vector<types::McpServerConfigEntry>& servers);

}  // namespace velmiros::api
