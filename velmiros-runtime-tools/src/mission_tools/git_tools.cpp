// git_snapshot and git_rollback: a stash commit of the workspace's uncommitted changes, and its
// re-application, which pauses the agent's running missions when it does not apply cleanly.
// Both act only on a repository inside the calling agent's workspace.
#include <nlohmann/json.hpp>

#include "tools/tool_input.hpp"
#include "velmiros/base/files/path_confine.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/runtime/mission_tools/mission_call.hpp"
#include "velmiros/runtime/mission_tools/mission_tool_handlers.hpp"
#include "vesk/mission/mission_graph.hpp"

namespace velmiros::runtime::mission {
namespace {

namespace vm = vesk::memory;
namespace vmi = vesk::mission;
using nlohmann::json;

// Exposes stash snapshots and their re-application as tools bound to the calling agent's
// workspace. Both tools first pass the capability gate, then resolve the workspace root, and run
// the stash commands only after the repository's resolved top has been compared with that root. A
// snapshot leaves as JSON and comes back later as an argument, so the rollback checks its fields
// anew. When the stash does not apply cleanly, control moves on to the agent's mission graph,
// where running missions are set to paused.
std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// Compares whole path components, not characters: /work/app2 does not lie within /work/app, though
// the text begins alike. The root itself counts as inside. Both paths must be resolved beforehand,
// since a ".." or a symbolic link would be compared by its name only.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The agent's workspace, resolved; git never runs for an agent without one.
std::expected<std::filesystem::path, std::string> agent_workspace_root(
    const tools::ToolContext& context, const std::string& agent) {
  auto workspace = context.kernel->agent_workspace(agent);
  if (!workspace) return std::unexpected(std::string("the git tools need the agent's workspace"));
  auto resolved = resolved_path(*workspace);
  if (!resolved) {
    return std::unexpected("the agent's workspace " + workspace->string() + " does not exist");
  }
  return *resolved;
}

// The directory a snapshot is taken of: the workspace, or a path inside it.
std::expected<std::filesystem::path, std::string> snapshot_directory(
    const std::filesystem::path& root, const std::optional<std::string>& given) {
  if (!given) return root;
  const std::filesystem::path path(*given);
  if (path.is_absolute()) {
    // An absolute path has to exist, because it is judged by its resolved form: a link inside the
    // workspace that leads outside is refused. A relative path is left to confine_path, and a
    // refusal on either way ends in the same message.
    auto resolved = resolved_path(path);
    if (resolved && lies_within(*resolved, root)) return *resolved;
  } else if (auto confined = base::confine_path(root, *given)) {
    return *confined;
  }
  return std::unexpected("path " + *given + " lies outside the agent's workspace");
}

std::expected<types::FeatureSnapshot, std::string> read_snapshot_argument(const json& input) {
  // An absent argument, or an input that is not an object, becomes a null value and goes through
  // the same reader, so there is only one place where a bad snapshot is reported.
  const json value =
      input.is_object() && input.contains("snapshot") ? input.at("snapshot") : json();
  auto snapshot = vmi::read_mission_value<types::FeatureSnapshot>(document::from_json(value));
  if (!snapshot) return std::unexpected("invalid snapshot: " + snapshot.error().json_text());
  return std::move(*snapshot);
}

// The snapshot's repository lies inside the workspace and names its stash by a commit id.
std::optional<std::string> snapshot_fault(const types::FeatureSnapshot& snapshot,
                                          const std::filesystem::path& root) {
  if (!is_commit_id(snapshot.stash_sha)) {
    return "invalid snapshot: stash_sha must be a hexadecimal commit id";
  }
  // The path is resolved again and not taken as written in the snapshot; a repository that has
  // since been removed no longer resolves and is refused with the same message.
  auto top = resolved_path(snapshot.repo_toplevel);
  if (!top || !lies_within(*top, root)) {
    return "invalid snapshot: repo_toplevel lies outside the agent's workspace";
  }
  return std::nullopt;
}

// Sets the agent's running missions to paused and returns their ids. Missions in other states are
// left as they are, except that one in OrchestratorTurn ends the call with the transition's error.
std::expected<std::vector<std::string>, std::string> pause_running_missions(
    const tools::ToolContext& context, const std::string& agent) {
  auto store = open_mission_graph_store(context, agent);
  if (!store) return std::unexpected(store.error().text());
  auto nodes = vmi::mission_nodes(*store, agent);
  if (!nodes) return std::unexpected(nodes.error().text());
  std::vector<std::string> paused;
  for (auto& [node, mission] : *nodes) {
    if (mission.state == vmi::MissionState::OrchestratorTurn) {
      return std::unexpected(vmi::MissionTransitionError{
          vmi::MissionTransitionError::Kind::InvalidTransition, vmi::MissionState::OrchestratorTurn,
          vmi::MissionState::Paused}
                                 .text());
    }
    if (mission.state != vmi::MissionState::Running) continue;
    mission.state = vmi::MissionState::Paused;
    // The node holds the mission in its written form, so the changed state has to be put back into
    // the node before it is stored.
    node.node_type = vm::MissionPayload{vmi::mission_value(mission)};
    if (auto written = store->write_node(node); !written)
      return std::unexpected(written.error().text());
    // The id is added only after the write has succeeded, so the list names no mission whose pause
    // was not stored.
    paused.push_back(mission.mission_id);
  }
  return paused;
}

}  // namespace

tools::ToolResult git_snapshot(const json& input, const tools::ToolContext& context) {
  auto caller = mission_capability_gate(context);
  if (!caller) return std::unexpected(caller.error().text());
  auto root = agent_workspace_root(context, *caller);
  if (!root) return std::unexpected(root.error());
  auto dir = snapshot_directory(*root, tools::string_member(input, "path"));
  if (!dir) return std::unexpected(dir.error());
  const auto git = system_git_runner(context.stop);
  // The workspace may be a subdirectory of a larger repository. With the workspace at /r/sub and
  // the repository at /r, the top lies outside the root, and a stash would take in changes from
  // the whole of /r.
  auto top = git_repo_toplevel(git, *dir);
  // A failed probe is not reported here: git_stash_snapshot makes the same probe first and returns
  // its error.
  if (top) {
    auto resolved = resolved_path(*top);
    if (!resolved || !lies_within(*resolved, *root)) {
      return std::unexpected("the repository at " + top->string() +
                             " reaches outside the agent's workspace");
    }
  }
  auto snapshot = git_stash_snapshot(git, *dir);
  if (!snapshot) return std::unexpected(snapshot.error().text());
  std::string out;
  if (auto written = types::write_feature_snapshot_json(*snapshot, out); !written) {
    return std::unexpected(written.error().message);
  }
  return out;
}

tools::ToolResult git_rollback(const json& input, const tools::ToolContext& context) {
  auto caller = mission_capability_gate(context);
  if (!caller) return std::unexpected(caller.error().text());
  auto snapshot = read_snapshot_argument(input);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto root = agent_workspace_root(context, *caller);
  if (!root) return std::unexpected(root.error());
  // This has to come before the stash is applied, as the directory git runs in and the commit it
  // applies are both taken from the call's input.
  if (auto fault = snapshot_fault(*snapshot, *root)) return std::unexpected(*fault);
  auto applied = git_stash_apply(system_git_runner(context.stop), *snapshot);
  if (!applied) return std::unexpected(applied.error().text());
  if (applied->clean) {
    return tools::compact_json(
        {{"applied", true}, {"applied_stash_sha", snapshot->stash_sha}, {"ok", true}});
  }
  // The conflicts are the main result here, so an error while pausing is not returned: the id list
  // stays empty and the conflicts are still reported.
  auto paused = pause_running_missions(context, *caller);
  const std::vector<std::string> ids = paused ? *paused : std::vector<std::string>{};
  // The ok member says that the tool did its work, and applied says whether the stash went in; a
  // conflict therefore gives ok true with applied false.
  return tools::compact_json({{"applied", false},
                              {"conflicts", applied->conflicts},
                              {"mission_paused", !ids.empty()},
                              {"ok", true},
                              {"paused_mission_ids", ids}});
}

}  // namespace velmiros::runtime::mission
