// The read-only views of agents working together: recorded orchestration traces (their list,
// entries, delegation tree, cost and live snapshot) and the quota tree of an agent's spawn
// subtree. Their failures answer {"error": text} alone.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"
#include "velmiros/types/events/event_payload.hpp"

namespace velmiros::kernel {
class AgentTable;
}

namespace velmiros::api {

Response get_api_orchestration_traces(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_orchestration_traces_id(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_orchestration_traces_id_tree(const std::shared_ptr<AppState>& state,
                                              Request& request);
Response get_api_orchestration_traces_id_cost(const std::shared_ptr<AppState>& state,
                                              Request& request);
Response get_api_orchestration_traces_id_live(const std::shared_ptr<AppState>& state,
                                              Request& request);
Response get_api_orchestration_quota_tree_id(const std::shared_ptr<AppState>& state,
                                             Request& request);

// One summary per trace, newest last event first (stable), at most `limit`.
nlohmann::ordered_json list_trace_summaries(std::span<const types::OrchestrationTraceEntry> entries,
                                            std::size_t limit);
// The delegation tree rooted at the orchestrator of the trace's earliest entry; none without
// entries. An agent met again below itself is shown once more as a leaf.
std::optional<nlohmann::ordered_json> build_trace_tree(
    std::span<const types::OrchestrationTraceEntry> entries, std::string_view trace_id);
// The quota node of a registered agent with those of its registered children; none otherwise.
std::optional<nlohmann::ordered_json> quota_tree(const kernel::AgentTable& agents,
                                                 const base::Uuid& id);

}  // namespace velmiros::api
