// Resolving a mission route's agent and opening its graph database.
#include "routes/missions/mission_access.hpp"

#include <system_error>

#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"

namespace velmiros::api::missions {

// Serialises compactly (indent -1). The `replace` handler turns invalid UTF-8 into the replacement
// character where the default would throw, which matters because replies echo request text such as
// an agent reference or a mission id.
Response mission_reply(unsigned status, const nlohmann::json& body) {
  return Response::json(status,
                        body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::expected<MissionAgent, Response> resolve_agent_ref(const std::shared_ptr<AppState>& state,
                                                        std::string_view reference) {
  // Shared by both failure paths below, so a kernel that is gone and an unknown reference give the
  // same 404.
  auto not_found = [&] {
    return std::unexpected(
        mission_reply(404, {{"ok", false},
                            {"error", "agent_not_found"},
                            {"message", "No agent registered for " + std::string(reference)}}));
  };
  // The pointer taken here moves into the returned MissionAgent, which keeps the kernel alive for
  // as long as the route holds that agent.
  auto core = state->kernel->core.lock();
  if (!core) return not_found();
  auto& registry = core->agents().registry();
  std::optional<base::Uuid> id;
  // An id counts only when it is registered. A reference that parses as a UUID but matches no
  // entry still falls through to the name lookup, so an agent whose name looks like a UUID can be
  // found.
  if (auto parsed = base::parse_uuid_any_form(reference);
      parsed && registry.agent_entry_snapshot(*parsed)) {
    id = *parsed;
  } else if (auto entry = registry.find_agent_entry_by_name(reference)) {
    id = entry->id;
  }
  if (!id) return not_found();
  // Copied out before the return, because the first initialiser there moves `core` away.
  const std::filesystem::path home = core->config().home_dir;
  return MissionAgent{std::move(core), *id, base::to_string(*id), home};
}

std::expected<MissionAgent, Response> agent_from_query(const std::shared_ptr<AppState>& state,
                                                       const Request& request) {
  // Every mission route works on one agent's graph, named by the query's agent_id (an empty
  // one is a name like any other, which no agent has).
  auto query = read_query<AgentIdQuery>(request.query());
  // A query that cannot be read is answered in plain text, unlike the JSON 404 of an unknown
  // agent.
  if (!query) return std::unexpected(Response::text(400, query.error().text()));
  return resolve_agent_ref(state, query->agent_id);
}

std::filesystem::path agent_graph_path(const MissionAgent& agent) {
  // Built from the canonical id text, so a request naming the agent by name or by another UUID
  // form reaches the same database.
  return vesk::memory::graph_database_path(agent.home, agent.id_text);
}

vesk::memory::StoreResult<vesk::memory::GraphMemoryStore> open_agent_graph(
    const MissionAgent& agent) {
  const auto path = agent_graph_path(agent);
  std::error_code ignored;  // the open below reports what is wrong
  std::filesystem::create_directories(path.parent_path(), ignored);
  return vesk::memory::GraphMemoryStore::open(path);
}

std::expected<vesk::memory::GraphMemoryStore, Response> open_agent_graph_store(
    const MissionAgent& agent) {
  auto store = open_agent_graph(agent);
  if (!store) {
    return std::unexpected(mission_reply(
        500, {{"ok", false}, {"error", "graph_open"}, {"message", store.error().text()}}));
  }
  // Moves the store out of the result, so the caller becomes its owner.
  return std::move(*store);
}

const std::string& mission_id_param(const Request& request) {
  // Static so that the returned reference stays valid when the route has no `id`. Otherwise the
  // reference points into `request.path_params` and must not outlive the request.
  static const std::string kNone;
  auto it = request.path_params.find("id");
  return it == request.path_params.end() ? kNone : it->second;
}

}  // namespace velmiros::api::missions
