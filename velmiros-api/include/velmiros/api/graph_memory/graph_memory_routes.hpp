// The graph memory API: the routes under /api/graph-memory, /api/trajectories and the
// per-agent side files beside each agent's `vesk_memory.db` (controls, snapshots, audit log).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "velmiros/api/api_op_error.hpp"
#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

class RouteTable;
void register_graph_memory_routes(RouteTable& table);
// The prompt accounting reports and the compression project profiles.
void register_graph_memory_report_routes(RouteTable& table);
// The improvement-proposal list, submit, validate and adopt routes.
void register_improvement_proposal_routes(RouteTable& table);

// The agent id every path and lock uses: trimmed, ASCII letters, digits, '-' and '_' only.
std::expected<std::string, ApiOpError> validate_graph_agent_id(std::string_view raw);
// "agent_private", "workspace_shared" or "org_shared".
std::expected<std::string, ApiOpError> parse_memory_scope(std::string_view raw);
// A plain file name inside the snapshot folder.
std::expected<std::string, ApiOpError> validate_snapshot_id(std::string_view raw);
// ASCII letters, digits, '-' and '_' of the label; "snapshot" when none is left.
std::string sanitize_snapshot_label(std::string_view label);

std::filesystem::path graph_memory_state_dir(const std::filesystem::path& home,
                                             std::string_view agent_id);
std::filesystem::path graph_memory_snapshots_dir(const std::filesystem::path& home,
                                                 std::string_view agent_id);
std::filesystem::path graph_memory_audit_file(const std::filesystem::path& home,
                                              std::string_view agent_id);

// Appends one line to the agent's audit log; the error text on failure.
std::expected<void, ApiOpError> append_graph_memory_audit(const std::filesystem::path& home,
                                                          std::string_view agent_id,
                                                          std::string_view action,
                                                          const std::string& detail_json);

}  // namespace velmiros::api
