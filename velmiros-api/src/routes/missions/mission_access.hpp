// What every mission route starts with: the owning agent from a reference (id or name), that
// agent's graph database opened for the request, the mission loaded from it, and the replies
// of each step's failure. Mission replies are plain JSON objects with `ok` (keys in byte
// order), not the API's common error body.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"
#include "velmiros/base/uuid.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/mission/mission_graph.hpp"

namespace velmiros::kernel {
class Kernel;
}

namespace velmiros::api::missions {

// The agent a mission route works for, with the kernel that knows it.
struct MissionAgent {
  std::shared_ptr<kernel::Kernel> core;
  base::Uuid id;
  std::string id_text;  // canonical
  std::filesystem::path home;
};

Response mission_reply(unsigned status, const nlohmann::json& body);

// A registered id, else an agent's exact name; else 404 {"error":"agent_not_found", "message":
// "No agent registered for <reference>"}.
std::expected<MissionAgent, Response> resolve_agent_ref(const std::shared_ptr<AppState>& state,
                                                        std::string_view reference);
// The `agent_id` query parameter resolved; a request without it is refused with 400.
std::expected<MissionAgent, Response> agent_from_query(const std::shared_ptr<AppState>& state,
                                                       const Request& request);

std::filesystem::path agent_graph_path(const MissionAgent& agent);
// Opens (creating when missing) the agent's graph database, or the open's error.
vesk::memory::StoreResult<vesk::memory::GraphMemoryStore> open_agent_graph(
    const MissionAgent& agent);
// The same with its failure as 500 {"error":"graph_open"}.
std::expected<vesk::memory::GraphMemoryStore, Response> open_agent_graph_store(
    const MissionAgent& agent);

// The path's `{id}`, exactly as sent.
const std::string& mission_id_param(const Request& request);

}  // namespace velmiros::api::missions
