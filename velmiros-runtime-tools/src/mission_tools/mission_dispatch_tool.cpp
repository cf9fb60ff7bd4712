// mission_dispatch: the runnable features of a mission, cut into conflict-free batches, and the
// first batch handed to worker agents through the coordination tool.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "tools/tool_input.hpp"
#include "velmiros/runtime/kernel_handle.hpp"
#include "velmiros/runtime/mission_tools/mission_call.hpp"
#include "velmiros/runtime/mission_tools/mission_tool_handlers.hpp"
#include "velmiros/runtime/orchestration/mission_attribution.hpp"
#include "velmiros/runtime/orchestration/orchestration_access.hpp"
#include "velmiros/runtime/tools/agents/agent_tools.hpp"
#include "vesk/mission/feature_graph.hpp"

namespace velmiros::runtime::mission {
namespace {

namespace vmi = vesk::mission;
using nlohmann::json;

constexpr std::uint64_t kDefaultParallelism = 4;
constexpr std::uint64_t kDefaultTaskSecs = 300;

std::string refusal_text(json object) {
  return tools::compact_json(object);
}

// Worker spawning is checked against the call depth limit before anything else is done. The value
// returned is the refusal, so nullopt means the dispatch may go on. The test is depth + 2 < limit:
// with a limit of 5, depth 2 gives 4 and passes, while depth 3 gives 5 and is refused. A call with
// no recorded depth counts as depth 0.
std::optional<std::string> depth_refusal() {
  const std::uint32_t depth = current_call_depth().value_or(0);
  const std::uint32_t limit = current_call_depth_limit();
  // The sum is taken in 64 bits, so a depth near the 32-bit maximum cannot wrap to a small number
  // and pass the test.
  const std::uint64_t needed = std::uint64_t(depth) + 2;
  if (needed < limit) return std::nullopt;
  return refusal_text({{"ok", false},
                       {"error_kind", "agent_call_depth_exceeded"},
                       {"current_depth", depth},
                       {"max_agent_call_depth", limit},
                       {"message",
                        "mission_dispatch refused: spawning workers would exceed "
                        "max_agent_call_depth"}});
}

// The features that wait for nobody: pending or in progress, with every precondition completed,
// and not with a worker of a dispatch that is running now. The dispatch writes no status, so a
// restart in the middle of one leaves nothing behind that would keep a feature from running.
std::vector<vmi::Feature> runnable_features(const std::vector<vmi::Feature>& features,
                                            const std::string& owner,
                                            const std::string& mission_id) {
  // An id that no loaded feature carries gives nullopt, which never equals Completed, so a
  // precondition naming an unknown feature keeps its dependent waiting.
  auto status_of = [&](const std::string& id) -> std::optional<vmi::FeatureStatus> {
    for (const auto& f : features) {
      if (f.feature_id == id) return f.status;
    }
    return std::nullopt;
  };
  std::vector<vmi::Feature> out;
  for (const auto& feature : features) {
    if (feature.status != vmi::FeatureStatus::Pending &&
        feature.status != vmi::FeatureStatus::InProgress) {
      continue;
    }
    // A feature without preconditions is ready at once, since all_of is true for an empty list.
    // With preconditions A (Completed) and B (InProgress) the result is false until B is
    // completed, which mission_handoff_record does when the hand-off for B is stored.
    const bool ready = std::ranges::all_of(feature.preconditions, [&](const std::string& id) {
      return status_of(id) == vmi::FeatureStatus::Completed;
    });
    // This check only filters the plan. The claim itself is made later in DispatchScope, so a
    // feature that passes here can still be lost to another dispatch.
    if (ready && !feature_in_dispatch(owner, mission_id, feature.feature_id)) {
      out.push_back(feature);
    }
  }
  return out;
}

std::vector<std::string> ids_of(const std::vector<vmi::Feature>& features) {
  std::vector<std::string> ids;
  for (const auto& f : features) ids.push_back(f.feature_id);
  return ids;
}

bool dispatchable(vmi::MissionState state) {
  return state != vmi::MissionState::Paused && state != vmi::MissionState::Cancelled &&
         state != vmi::MissionState::Completed;
}

// Everything a dispatch sets up for its workers, in memory only and taken down when the call
// ends however it ends (a stop of the turn included): the attribution entry and the workers'
// assignments. A feature another dispatch of the mission has claimed meanwhile is left out.
class DispatchScope {
 public:
  // Claims come first and the attribution entry after them. Both are undone by the destructor, so
  // the object has to stay alive for the whole coordination call.
  DispatchScope(std::string caller, std::string mission_id, std::string worker,
                const std::vector<std::string>& features)
      : caller_(std::move(caller)), mission_id_(std::move(mission_id)), worker_(std::move(worker)) {
    for (const auto& id : features) {
      // Only ids whose claim succeeded are remembered. The destructor therefore never releases an
      // assignment that belongs to another dispatch.
      if (claim_feature_for_worker(worker_, id, {caller_, mission_id_})) claimed_.push_back(id);
    }
    register_mission_attribution(caller_, mission_id_, std::nullopt);
  }
  ~DispatchScope() {
    clear_mission_attribution(caller_);
    for (const auto& id : claimed_) release_feature_assignment(worker_, id);
  }
  // A copy would release the same claims a second time when it is destroyed, possibly after
  // someone else has taken them.
  DispatchScope(const DispatchScope&) = delete;
  DispatchScope& operator=(const DispatchScope&) = delete;

  // May be shorter than the list given to the constructor, or empty. Tasks must be built from this
  // list and not from the planned batch.
  const std::vector<std::string>& claimed() const { return claimed_; }

 private:
  std::string caller_;
  std::string mission_id_;
  std::string worker_;
  std::vector<std::string> claimed_;
};

// The worker as the kernel knows it (its id text), or why it may not get the tasks.
std::expected<std::string, std::string> checked_worker(const tools::ToolContext& context,
                                                       const std::string& caller,
                                                       const std::string& given) {
  auto id = context.kernel->resolve_agent(given);
  if (!id) return std::unexpected("worker_agent: " + id.error().text());
  const std::string text = base::to_string(*id);
  // An agent may always hand tasks to itself; the messaging permission is asked for only when the
  // worker is a different agent. The comparison uses the resolved id, so a caller that names
  // itself in another form the kernel resolves is still recognised.
  if (text != caller && !context.kernel->may_message_agent(text)) {
    return std::unexpected("worker_agent " + given +
                           " is not an agent this agent may message (capabilities.agent_message)");
  }
  return text;
}

// The answer for every call that ends without handing out work, which is why "dispatched" is fixed
// to false. It serves dry runs, missions with nothing runnable, and batches that other dispatches
// claimed first.
json plan_report(const std::string& mission_id, bool dry_run,
                 const std::vector<vmi::Feature>& runnable,
                 const std::vector<std::vector<std::string>>& batches,
                 const std::vector<std::string>& injected) {
  return {{"ok", true},
          {"dry_run", dry_run},
          {"mission_id", mission_id},
          {"runnable_features", ids_of(runnable)},
          {"parallel_batches", batches},
          {"dispatched", false},
          {"injected_validation_features", injected}};
}

struct Dispatch {
  std::string caller;
  std::string mission_id;
  std::uint64_t timeout_per_task = kDefaultTaskSecs;
  std::vector<std::string> injected;
};

// Turns one planned batch into tasks for a single worker, runs them through agent_coordinate and
// wraps its answer. Claims are held only inside the inner block, so they are gone again before the
// answer is parsed or an error is returned.
tools::ToolResult dispatch_batch(const tools::ToolContext& context,
                                 const std::vector<vmi::Feature>& runnable,
                                 const std::vector<std::string>& batch, const std::string& worker,
                                 const Dispatch& call) {
  std::vector<std::string> wanted;
  for (const auto& id : batch) {
    if (std::ranges::find(runnable, id, &vmi::Feature::feature_id) != runnable.end()) {
      wanted.push_back(id);
    }
  }
  // Looked up before the scope is opened, so a missing tool ends the call without any feature
  // having been claimed.
  auto coordinate = tools::find_agent_tool("agent_coordinate");
  if (!coordinate) return std::unexpected(std::string("agent_coordinate is not available"));
  const auto workspace = workspace_or_current_dir(context, call.caller);
  const auto git = system_git_runner(context.stop);
  // Declared outside the block so that the result outlives the scope that guards the claims.
  tools::ToolResult outcome;
  {
    DispatchScope scope(call.caller, call.mission_id, worker, wanted);
    json tasks = json::array();
    for (const auto& id : scope.claimed()) {
      // Dereferenced without an end check because claimed ids come from the wanted list, and that
      // list was filtered against runnable above.
      const auto& feature = *std::ranges::find(runnable, id, &vmi::Feature::feature_id);
      const auto prompt =
          worker_task_prompt(mission_worker_context(git, feature, workspace), feature);
      // The feature id doubles as the task id. Dependencies stay empty because each feature in the
      // batch already has its preconditions completed, so no task has to wait for another.
      tasks.push_back({{"id", id},
                       {"agent", worker},
                       {"mission_id", call.mission_id},
                       {"feature_id", id},
                       {"prompt", prompt},
                       {"depends_on", json::array()}});
    }
    if (tasks.empty()) {
      // Another dispatch of this mission took the whole batch between the plan and now.
      return tools::compact_json(plan_report(call.mission_id, false, {}, {}, call.injected));
    }
    const json request = {{"tasks", std::move(tasks)},
                          {"timeout_per_task", call.timeout_per_task},
                          {"mission_id", call.mission_id}};
    // The tasks carry limits of their own; the call's own limit would cut them off.
    if (context.hold_time_limit) context.hold_time_limit();
    outcome = coordinate(request, context);
    // Runs before the outcome is looked at, so the limit is restarted after a failed coordination
    // as well.
    if (context.restart_time_limit) context.restart_time_limit();
  }
  if (!outcome) return std::unexpected(outcome.error());
  // With exceptions switched off, text that is not JSON yields a discarded value instead of a
  // throw. It is then kept under "raw", so an answer of plain text such as done becomes
  // {"raw":"done"}.
  json parsed = json::parse(*outcome, nullptr, false);
  if (parsed.is_discarded()) parsed = json{{"raw", *outcome}};
  // Here "ok" says that the coordination call returned an answer; how the single tasks went has to
  // be read from "coordinate".
  return tools::compact_json(
      {{"ok", true},
       {"mission_id", call.mission_id},
       {"dispatched", true},
       {"batch_size", batch.size()},
       {"coordinate", std::move(parsed)},
       {"worker_bootstrap", true},
       {"workspace", workspace_or_current_dir(context, call.caller).string()},
       {"injected_validation_features", call.injected}});
}

}  // namespace

// The order is gate, input, depth, graph, plan, then hand-over. Each step returns early with its
// own error, and nothing is claimed until dispatch_batch opens its scope. One call hands out one
// batch at most, so a mission with several batches needs further calls.
tools::ToolResult mission_dispatch(const json& input, const tools::ToolContext& context) {
  auto caller = mission_capability_gate(context);
  if (!caller) return std::unexpected(caller.error().text());
  auto mission_id = tools::string_member(input, "mission_id");
  if (!mission_id) return std::unexpected(std::string("Missing required field: mission_id"));
  // Only the JSON boolean true asks for a dry run; the string "true" or the number 1 does not.
  const bool dry_run = input.is_object() && input.value("dry_run", json()) == json(true);
  if (auto refused = depth_refusal()) return std::unexpected(*refused);
  auto store = open_mission_graph_store(context, *caller);
  if (!store) return std::unexpected(store.error().text());
  auto subgraph = vmi::load_mission_subgraph(*store, *caller, *mission_id);
  if (!subgraph) return std::unexpected("load mission subgraph: " + subgraph.error().text());
  Dispatch call{*caller, *mission_id};
  // A failure to add the review tasks is dropped on purpose of the condition: the dispatch goes on
  // with the features already loaded and reports no injected ones.
  if (auto added = add_milestone_review_tasks(*store, *caller, *subgraph); added) {
    call.injected = std::move(*added);
  }
  // The loaded subgraph does not know the features just added. Without the reload, validation and
  // planning would work on the old list.
  if (!call.injected.empty()) {
    subgraph = vmi::load_mission_subgraph(*store, *caller, *mission_id);
    if (!subgraph) {
      return std::unexpected("reload mission subgraph after validation inject: " +
                             subgraph.error().text());
    }
  }
  // Has to come before runnable_features: in a cycle each feature waits for another, so the
  // mission would look as if it merely had nothing to run. The error names the cycle instead.
  if (auto valid = vmi::validate_feature_dag(subgraph->features); !valid) {
    if (valid.error().kind == vmi::FeatureDagError::Kind::Cycle) {
      return std::unexpected(refusal_text(
          {{"ok", false}, {"error_kind", "dag_cycle"}, {"cycle", valid.error().detail}}));
    }
    return std::unexpected(refusal_text(
        {{"ok", false}, {"error_kind", "dag_validation"}, {"message", valid.error().text()}}));
  }
  const auto runnable = runnable_features(subgraph->features, *caller, *mission_id);
  // Without the field the value is 4, and 0 is raised to 1, so the planner is never asked for
  // batches with no room in them.
  const std::uint64_t parallelism = std::max<std::uint64_t>(
      1, tools::non_negative_member(input, "max_parallelism").value_or(kDefaultParallelism));
  std::vector<std::vector<std::string>> batches;
  if (!runnable.empty()) {
    auto planned = vmi::assign_conflict_slots(runnable, parallelism);
    if (!planned) return std::unexpected(planned.error().text());
    batches = std::move(*planned);
  }
  // Answered before the mission's state and the worker are checked, so the plan of a paused
  // mission can still be viewed with a dry run. Past this point there is at least one batch, which
  // batches.front() below relies on.
  if (dry_run || batches.empty()) {
    return tools::compact_json(plan_report(*mission_id, dry_run, runnable, batches, call.injected));
  }
  if (!dispatchable(subgraph->mission.state)) {
    return std::unexpected(refusal_text(
        {{"ok", false},
         {"error_kind", "mission_not_dispatchable"},
         {"mission_state", vmi::mission_state_name(subgraph->mission.state)},
         {"message", "mission " + *mission_id + " is " +
                         std::string(vmi::mission_state_name(subgraph->mission.state)) +
                         ": its features are not dispatched"}}));
  }
  // Without worker_agent the caller is its own worker, a case checked_worker accepts without the
  // messaging permission.
  auto worker = checked_worker(context, *caller,
                               tools::string_member(input, "worker_agent").value_or(*caller));
  if (!worker) return std::unexpected(worker.error());
  call.timeout_per_task =
      tools::non_negative_member(input, "timeout_per_task").value_or(kDefaultTaskSecs);
  return dispatch_batch(context, runnable, batches.front(), *worker, call);
}

}  // namespace velmiros::runtime::mission
