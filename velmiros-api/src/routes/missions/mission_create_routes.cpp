// POST /api/missions: a new mission written into its agent's graph; GET /api/missions: the
// agent's active missions with their progress.
#include <system_error>

#include <nlohmann/json.hpp>

#include "routes/missions/mission_access.hpp"
#include "routes/missions/mission_stats.hpp"
#include "velmiros/api/routes/api_records.hpp"
#include "velmiros/api/routes/missions/mission_routes.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/memory/session_goal.hpp"
#include "vesk/mission/milestones.hpp"

namespace velmiros::api {

// The body of POST /api/missions.
struct CreateMissionRequest {
  std::string agent_id;
  std::string objective_md;
  // Absent or blank means that the route generates a UUID.
  std::optional<std::string> mission_id;
  std::vector<vesk::mission::CreateFeatureRequest> features;
  // Whether the mission API may switch the agent's missions on when they are off.
  bool auto_enable = true;
  // Passed on to create_mission as given; when absent, the reply shows null.
  std::optional<std::string> visibility;
  std::optional<std::uint32_t> expected_tool_calls;
};
VELMIROS_RECORD(CreateMissionRequest, agent_id, objective_md, mission_id, features, auto_enable,
                visibility, expected_tool_calls)
inline RecordRules velmiros_record_rules(const CreateMissionRequest*) {
  // The other fields may be left out. An objective that is present but blank is turned away later
  // by the route itself, with its own error code.
  return {.required = {"agent_id", "objective_md"}};
}

namespace {

namespace vmi = vesk::mission;
using missions::mission_reply;

// Text made only of white space counts as blank, the same as empty text.
bool blank(std::string_view text) {
  return text::trim_white_space(text).empty();
}

// Keeps the order of first appearance: features with milestones A, B, none, A give [A, B]. The
// linear search preserves that order without a second container.
std::vector<std::string> distinct_milestones(const std::vector<vmi::Feature>& features) {
  std::vector<std::string> out;
  for (const auto& feature : features) {
    if (!feature.milestone) continue;
    if (std::ranges::find(out, *feature.milestone) == out.end()) out.push_back(*feature.milestone);
  }
  return out;
}

// Builds the mission in memory only; nothing is stored until create_mission. The milestone list is
// derived from the features, so the caller must pass the same features here and to create_mission.
vmi::Mission new_mission(const CreateMissionRequest& body, std::string mission_id,
                         const std::vector<vmi::Feature>& features,
                         std::optional<std::filesystem::path> root) {
  vmi::Mission mission;
  mission.mission_id = std::move(mission_id);
  mission.objective_md = body.objective_md;
  mission.state = vmi::MissionState::AwaitingInput;
  mission.milestone_ids = distinct_milestones(features);
  // An empty workspace path is treated like a missing one and leaves `mission_root` unset.
  if (root && !root->empty()) mission.mission_root = std::move(*root);
  mission.created_at = std::chrono::system_clock::now();
  mission.expected_tool_calls = body.expected_tool_calls;
  return mission;
}

}  // namespace

// Checks run from cheap to costly: body, agent, objective, then folder, database and duplicate id.
// Nothing is written to the graph before the duplicate check has passed, and missions are switched
// on only after the mission is stored.
Response post_api_missions(const std::shared_ptr<AppState>& state, Request& request) {
  auto body =
      read_api_body<CreateMissionRequest>(request.headers.first("content-type"), request.body);
  if (!body) return Response::text(body.error().status, body.error().text);
  auto agent = missions::resolve_agent_ref(state, body->agent_id);
  if (!agent) return std::move(agent.error());
  if (blank(body->objective_md)) {
    return mission_reply(400, {{"ok", false}, {"error", "missing_objective"}});
  }
  // A given id is used exactly as sent; the blank test trims only for the comparison, so
  // surrounding spaces stay part of the id.
  std::string mission_id = body->mission_id && !blank(*body->mission_id)
                               ? *body->mission_id
                               : base::to_string(base::new_uuid_v4());
  std::vector<vmi::Feature> features;
  features.reserve(body->features.size());
  for (const auto& entry : body->features) features.push_back(vmi::feature_from_request(entry));
  // The registry is read again for the workspace. If the agent has no entry by now, the mission is
  // created without a root.
  auto entry = agent->core->agents().registry().agent_entry_snapshot(agent->id);
  // `mission_id` is copied in, not moved, because the duplicate check and the reply still need it.
  vmi::Mission mission =
      new_mission(*body, mission_id, features, entry ? entry->manifest.workspace : std::nullopt);

  // Unlike the reading routes, creation reports a graph folder it cannot make: the open that
  // follows would only say that the file cannot be opened.
  std::error_code folder_error;
  std::filesystem::create_directories(missions::agent_graph_path(*agent).parent_path(),
                                      folder_error);
  if (folder_error) {
    return mission_reply(
        500, {{"ok", false}, {"error", "write_graph"}, {"message", folder_error.message()}});
  }
  auto store = missions::open_agent_graph(*agent);
  if (!store) {
    return mission_reply(
        500, {{"ok", false}, {"error", "write_graph"}, {"message", store.error().text()}});
  }
  // Routes, tools and the prompt find a mission by its id: a second mission under the same id
  // would hide the first one's features behind the newer node.
  auto exists = vmi::mission_exists(*store, agent->id_text, mission_id);
  // A lookup that fails is not the same as "no such mission". Going on here could create the
  // duplicate that the check exists to prevent.
  if (!exists) {
    return mission_reply(
        500, {{"ok", false}, {"error", "write_graph"}, {"message", exists.error().text()}});
  }
  if (*exists) {
    return mission_reply(409, {{"ok", false},
                               {"error", "mission_exists"},
                               {"message", "mission already exists: " + mission_id}});
  }
  if (auto created =
          vmi::create_mission(*store, agent->id_text, mission, features, body->visibility);
      !created) {
    return mission_reply(
        500, {{"ok", false}, {"error", "write_graph"}, {"message", created.error().text()}});
  }
  // Stays false when the caller opted out, when enabling fails and when the call itself returns
  // false. The mission is already stored by then, so a failure to enable does not turn the reply
  // into an error.
  bool auto_enabled = false;
  if (body->auto_enable) {
    auto enabled = agent->core->agents().enable_agent_missions(agent->id);
    auto_enabled = enabled && *enabled;
  }
  nlohmann::json reply = {{"ok", true},
                          {"mission_id", mission_id},
                          {"agent_id", agent->id_text},
                          {"visibility", nullptr},
                          {"state", vmi::mission_state_name(mission.state)},
                          {"feature_count", features.size()},
                          {"auto_enabled", auto_enabled}};
  // The key is preset to null above and only overwritten here, so clients find it in every 201
  // reply.
  if (body->visibility) reply["visibility"] = *body->visibility;
  return mission_reply(201, reply);
}

Response get_api_missions(const std::shared_ptr<AppState>& state, Request& request) {
  auto agent = missions::agent_from_query(state, request);
  if (!agent) return std::move(agent.error());
  auto store = missions::open_agent_graph_store(*agent);
  if (!store) return std::move(store.error());
  auto active = vesk::memory::load_active_missions(*store, agent->id_text);
  nlohmann::json list = nlohmann::json::array();
  // If the active missions cannot be loaded, the loop runs over an empty list and the reply is
  // still 200. The conditional yields a temporary, which the range-for keeps alive until the loop
  // ends.
  for (const auto& summary : active ? *active : decltype(active)::value_type{}) {
    nlohmann::json entry = {{"mission_id", summary.mission_id},
                            {"state", summary.state},
                            {"objective_preview", summary.objective_preview},
                            {"milestone_count", summary.milestone_count}};
    // A mission whose subgraph does not load stays in the list, just without `progress`. Each
    // listed mission costs one subgraph load.
    if (auto subgraph = vmi::load_mission_subgraph(*store, agent->id_text, summary.mission_id)) {
      auto progress = vmi::mission_progress_json(
          vmi::mission_progress(subgraph->features, subgraph->assertions));
      // The list carries only the overall figures; the per-milestone breakdown is left to the
      // detail route, which sends the same JSON without this removal.
      progress.erase("milestones");
      entry["progress"] = std::move(progress);
    }
    list.push_back(std::move(entry));
  }
  return mission_reply(200, {{"ok", true}, {"agent_id", agent->id_text}, {"missions", list}});
}

}  // namespace velmiros::api
