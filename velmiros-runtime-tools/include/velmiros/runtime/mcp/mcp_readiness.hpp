// Which kinds of MCP tools are connected at this moment: calendar tools and repository
// intelligence (code search, symbol context, change impact). Computed from the tools of the
// live connections every time it is needed; nothing is kept between uses. Word tests fold only
// A to Z to small letters and look for plain substrings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::runtime {

// One tool of one connected server.
struct McpToolRow {
  std::string server_name;
  std::string tool_name;    // agent-visible
  std::string description;  // "[MCP:<server>] ..."

  bool operator==(const McpToolRow&) const = default;
};

enum class RepoIntelClass { Query, Context, Impact, DetectChanges, Cypher };
enum class RepoIntelState { Ready, Degraded, Absent };

struct RepoIntelligenceProfile {
  std::uint32_t schema_version = 1;
  RepoIntelState state = RepoIntelState::Absent;
  std::vector<RepoIntelClass> classes_present;
  std::optional<std::string> note;
};

bool classify_repo_intel_tool(std::string_view tool_name, std::string_view description,
                              RepoIntelClass repo_class);
RepoIntelligenceProfile detect_repo_intelligence_tools(const std::vector<McpToolRow>& rows);
std::vector<std::pair<std::string, RepoIntelligenceProfile>> repo_intelligence_by_server(
    const std::vector<McpToolRow>& rows);
nlohmann::json repo_intelligence_json(const RepoIntelligenceProfile& profile);

struct CalendarProviderHints {
  bool google_like_server_connected = false;
  bool apple_like_server_connected = false;
  bool caldav_like_server_connected = false;
};

struct McpReadinessCheck {
  std::string id;
  std::optional<std::string> label;
  bool ready = false;
  std::string severity;
  std::optional<std::string> missing_reason;
  std::vector<std::string> matched_servers;
  std::vector<std::string> matched_tools;
  CalendarProviderHints provider_hints;
  std::string remediation;
};

struct McpReadinessSnapshot {
  std::uint32_t version = 1;
  std::map<std::string, McpReadinessCheck> checks;
};

struct McpReadinessReport {
  bool ready = false;
  std::vector<std::string> connected_servers_with_calendar_tools;
  std::vector<std::string> calendar_tool_names;
  CalendarProviderHints provider_hints;
  std::optional<std::string> missing_reason;
  McpReadinessSnapshot snapshot;
};

bool is_calendar_tool(const McpToolRow& row);
// "calendar" and/or "repo_intelligence".
std::set<std::string> mcp_tool_tags(std::string_view server_name, std::string_view tool_name,
                                    std::string_view description);
McpReadinessReport mcp_readiness_snapshot(const std::vector<McpToolRow>& rows);
// The prompt block headed "## MCP tool readiness (host snapshot)", cut to `budget` bytes.
std::string render_mcp_readiness(const McpReadinessSnapshot& snapshot, std::size_t budget);
// {"v":1,"checks":[...ids],"ready":{id: bool}}
nlohmann::json mcp_readiness_flags(const McpReadinessSnapshot& snapshot);
nlohmann::json mcp_readiness_to_json(const McpReadinessSnapshot& snapshot);
// The calendar summary: ready, connected servers and tools, hints, missing reason.
nlohmann::json mcp_readiness_report_json(const McpReadinessReport& report);

}  // namespace velmiros::runtime
