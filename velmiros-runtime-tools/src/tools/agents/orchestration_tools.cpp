// Work handed to other agents under an orchestration: a graph of dependent tasks run in waves,
// one prompt mapped over items and reduced, a task supervised under a time limit, and the
// variables an orchestration shares.
#include <algorithm>
#include <map>
#include <set>

#include "agent_tool_support.hpp"
#include "tools/tool_input.hpp"
#include "velmiros/runtime/orchestration/sub_agent_calls.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime::tools::agent_tools {
namespace {

// Turns blank text into an absent value so callers can chain fallbacks with value_or. Text that is
// kept comes back unchanged, with its surrounding spaces.
std::optional<std::string> not_blank(const std::optional<std::string>& text) {
  if (!text || text::is_blank(*text)) return std::nullopt;
  return text;
}

// One node of the graph given to agent_coordinate. The id ties the parts together: it is the key
// in the pending set and the completed map, the name other tasks depend on, and the word inside a
// prompt placeholder.
struct GraphTask {
  std::string id;
  std::string agent;
  std::string prompt;
  // Ids of tasks that must have completed first. An id that belongs to no task can't be met, and
  // agent_coordinate then reports it once nothing else is ready.
  std::vector<std::string> depends_on;
  // The task's own mission if it names one, else the mission of the whole call, else nothing.
  std::optional<std::string> mission_id;
  std::string feature_id;
};

// Reads one element of the tasks array. The id, agent and prompt are required and checked in that
// order, so the error names the first one missing; a blank mission or feature counts as not given.
std::expected<GraphTask, std::string> read_graph_task(const nlohmann::json& element,
                                                      const std::optional<std::string>& mission) {
  GraphTask task;
  auto id = string_member(element, "id");
  if (!id) return std::unexpected(std::string("task missing id"));
  auto agent = string_member(element, "agent");
  if (!agent) return std::unexpected(std::string("task missing agent"));
  auto prompt = string_member(element, "prompt");
  if (!prompt) return std::unexpected(std::string("task missing prompt"));
  task.id = std::move(*id);
  task.agent = std::move(*agent);
  task.prompt = std::move(*prompt);
  task.depends_on = string_elements(element, "depends_on");
  task.mission_id = not_blank(string_member(element, "mission_id"));
  if (!task.mission_id) task.mission_id = mission;
  // The fallback reads task.id, so this has to come after the id has been moved into the task.
  task.feature_id = not_blank(string_member(element, "feature_id")).value_or(task.id);
  return task;
}

// An absent max_parallelism gives no value and leaves the default to the caller. A given one is
// held to 1 through 3: 0 becomes 1 and 10 becomes 3. The lower bound matters because run_map_phase
// advances by this number and would not move on with 0.
std::optional<std::uint64_t> wave_size_of(const nlohmann::json& input) {
  auto given = non_negative_member(input, "max_parallelism");
  if (!given) return std::nullopt;
  return std::clamp<std::uint64_t>(*given, 1, 3);
}

// The pending tasks whose dependencies have all completed, in the order given.
std::vector<const GraphTask*> ready_tasks(const std::vector<GraphTask>& graph,
                                          const std::set<std::string>& pending,
                                          const std::map<std::string, std::string>& completed) {
  // The pointers refer into the caller's graph, so that vector must not grow or be destroyed while
  // they are in use.
  std::vector<const GraphTask*> ready;
  for (const auto& task : graph) {
    if (!pending.contains(task.id)) continue;
    // all_of is true for an empty list, which is how tasks without dependencies get into the first
    // wave.
    const bool met = std::ranges::all_of(
        task.depends_on, [&](const std::string& dep) { return completed.contains(dep); });
    if (met) ready.push_back(&task);
  }
  return ready;
}

// The worker of one task: its prompt with the completed tasks' outputs in their placeholders.
std::function<SubAgentResult()> coordinate_worker(
    const GraphTask& task, const std::map<std::string, std::string>& completed,
    const CoordinateTask& shared) {
  // Works on a copy, since the task in the graph is const. A completed task "a" with output "42"
  // turns "Use {{a}}" into "Use 42". Outputs come from the completed map as it stands when the
  // wave is built, so tasks of the same wave can't see one another's output.
  std::string prompt = task.prompt;
  for (const auto& [id, output] : completed)
    prompt = replace_placeholder(prompt, "{{" + id + "}}", output);
  CoordinateTask run = shared;
  run.agent = task.agent;
  run.task_id = task.id;
  run.prompt = std::move(prompt);
  run.mission_id = task.mission_id;
  run.feature_id = task.feature_id;
  // The closure owns its whole run, so the worker doesn't depend on the graph or the completed
  // map. It gives that run away when called, which makes it good for a single call.
  return [run = std::move(run)]() mutable { return run_coordinate_task(std::move(run)); };
}

// The map step of a map-reduce call: one agent, one prompt template, waves of a given size.
struct MapPhase {
  std::string agent;
  std::string prompt_template;
  // Absent when the caller is in no orchestration; the map calls then carry no context.
  std::optional<types::OrchestrationContext> current;
  base::Uuid map_id;
  // Ties the parts of one call together: it goes into the map contexts, the reduce context and the
  // returned JSON.
  std::string job_id;
  // Must be at least 1, because it is the loop step in run_map_phase.
  std::size_t wave = 3;
};

// Maps every item in waves, each item's reply in order; the first failure or stop ends the call.
std::expected<nlohmann::json, std::string> run_map_phase(const MapPhase& phase,
                                                         const std::vector<std::string>& items,
                                                         const ToolContext& context) {
  nlohmann::json map_results = nlohmann::json::array();
  // Seven items in waves of 3 start at 0, 3 and 6 and run 3, 3 and 1 workers; the min in the inner
  // loop cuts the last wave short. The next wave is built only after the previous one has
  // returned.
  for (std::size_t first = 0; first < items.size(); first += phase.wave) {
    std::vector<std::function<SubAgentResult()>> workers;
    for (std::size_t i = first; i < std::min(items.size(), first + phase.wave); ++i) {
      MapItemCall call;
      if (phase.current) {
        call.context = child_orchestration_context(*phase.current, phase.map_id);
        // The index i counts through the whole item list and not within the wave, so the first
        // item of a second wave of 3 is number 3.
        call.context->pattern.value =
            types::OrchestrationPattern::MapReduce{phase.job_id, types::MapReducePhase::Map, i};
      }
      call.agent = phase.agent;
      call.prompt = map_item_prompt(phase.prompt_template, items[i]);
      call.item = items[i];
      call.kernel = context.kernel;
      call.stop = context.stop;
      workers.emplace_back(
          [call = std::move(call)]() mutable { return run_map_item(std::move(call)); });
    }
    // Results are looked at after the whole wave has returned. A failure in it discards the
    // replies gathered so far, including those of earlier waves, and keeps later waves from
    // starting.
    for (auto& result : run_sub_agent_wave(std::move(workers))) {
      if (auto* replied = std::get_if<SubAgentReplied>(&result.outcome)) {
        map_results.push_back({{"item", result.label}, {"result", std::move(replied->reply)}});
      } else if (const auto* failed = std::get_if<SubAgentFailed>(&result.outcome)) {
        return std::unexpected(failed->error);
      } else {
        // An outcome that is neither a reply nor a failure is reported as a stop.
        return std::unexpected(std::string("agent_map_reduce was stopped"));
      }
    }
  }
  return map_results;
}

// The map replies for the reduce prompt, separated by rules.
std::string joined_map_results(const nlohmann::json& map_results) {
  // The rule goes between replies and not after the last: "A" and "B" become "A", a blank line,
  // "---", a blank line, "B". at() and get would throw on an entry without a string result, so
  // this relies on the shape run_map_phase builds.
  std::string joined;
  for (std::size_t i = 0; i < map_results.size(); ++i) {
    if (i > 0) joined += "\n\n---\n\n";
    joined += map_results[i].at("result").get<std::string>();
  }
  return joined;
}

}  // namespace

// Runs the graph as repeated waves: pick the tasks whose dependencies are met, run them together,
// record their outputs, and pick again. A graph where b and c depend on a, and d on both, runs as
// {a}, {b, c}, {d}.
ToolResult agent_coordinate(const nlohmann::json& input, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  const auto current = caller_context(context);
  const nlohmann::json* tasks = nullptr;
  if (input.is_object()) {
    auto found = input.find("tasks");
    if (found != input.end() && found->is_array()) tasks = &*found;
  }
  if (!tasks) return std::unexpected(std::string("Missing 'tasks'"));
  if (tasks->empty()) return std::unexpected(std::string("tasks array is empty"));
  const std::uint64_t limit = coordinate_task_time_limit(input);
  const auto mission = not_blank(string_member(input, "mission_id"));
  // A call without a known caller gets a fresh id, so the run still has a coordinator to put into
  // its workers.
  const base::Uuid coordinator = caller_id(context).value_or(base::new_uuid_v4());
  const std::string run_id = base::to_string(base::new_uuid_v4());

  // The whole list is read before the first wave, so a malformed last task fails the call before
  // an agent has been started.
  std::vector<GraphTask> graph;
  for (const auto& element : *tasks) {
    auto task = read_graph_task(element, mission);
    if (!task) return std::unexpected(task.error());
    graph.push_back(std::move(*task));
  }

  // What every task of the call shares; each worker adds its own task.
  CoordinateTask shared;
  // The agent, task id, prompt, mission and feature are left unset here; coordinate_worker fills
  // them in on its own copy.
  shared.parent_context = current;
  shared.run_id = run_id;
  shared.kernel = context.kernel;
  shared.caller_id = coordinator;
  shared.time_limit_secs = limit;
  shared.stop = context.stop;

  std::set<std::string> pending;
  for (const auto& task : graph) pending.insert(task.id);
  std::map<std::string, std::string> completed;
  nlohmann::json results = nlohmann::json::array();
  // A pass either takes at least one id out of pending or returns, so the loop ends.
  while (!pending.empty()) {
    auto ready = ready_tasks(graph, pending, completed);
    // Reached when a waits for b and b for a, or when a dependency names no task. The graph isn't
    // checked for this beforehand, so waves that could run have already run by the time the error
    // is returned.
    if (ready.empty()) {
      return std::unexpected(std::string("Coordinate: cyclic dependency or missing task id"));
    }
    std::vector<std::function<SubAgentResult()>> workers;
    for (const GraphTask* task : ready) {
      // Taken out before the wave runs so that the next pass won't pick it again. The ready list
      // points into the graph and not into this set, so the erase leaves it valid. Dependents
      // still wait, since they look at the completed map.
      pending.erase(task->id);
      workers.push_back(coordinate_worker(*task, completed, shared));
    }
    auto outcomes = run_sub_agent_wave(std::move(workers));
    for (auto& result : outcomes) {
      if (auto* replied = std::get_if<SubAgentReplied>(&result.outcome)) {
        // This copies the reply, and the line after it moves the same reply into the results;
        // swapping the two would record an emptied output for later placeholders.
        completed.insert_or_assign(result.label, replied->reply);
        results.push_back({{"id", result.label}, {"output", std::move(replied->reply)}});
      } else if (const auto* failed = std::get_if<SubAgentFailed>(&result.outcome)) {
        // The first failure ends the call with the task's id in its text. Outputs of tasks already
        // completed are not returned.
        return std::unexpected(coordinate_task_failed_text(result.label, failed->error));
      } else {
        // What is neither a reply nor a failure is worded as a time-out, with the same limit the
        // workers were given.
        return std::unexpected(coordinate_task_timed_out_text(result.label, limit));
      }
    }
  }
  // Outputs are listed wave by wave, so their order can differ from that of the tasks array.
  return pretty_json(nlohmann::json{{"results", std::move(results)}});
}

ToolResult agent_map_reduce(const nlohmann::json& input, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  auto& kernel = *context.kernel;
  const auto current = caller_context(context);
  // Checked ahead of string_elements so that a missing or mistyped list gets a different error
  // from an empty one.
  if (!input.is_object() || !input.contains("items") || !input.at("items").is_array()) {
    return std::unexpected(std::string("Missing 'items'"));
  }
  const auto items = string_elements(input, "items");
  if (items.empty()) return std::unexpected(std::string("items array is empty"));
  auto map_template = string_member(input, "map_prompt_template");
  if (!map_template) return std::unexpected(std::string("Missing 'map_prompt_template'"));
  auto map_agent = string_member(input, "map_agent");
  if (!map_agent) return std::unexpected(std::string("Missing 'map_agent'"));
  const std::size_t wave = wave_size_of(input).value_or(3);
  const std::string job_id = base::to_string(base::new_uuid_v4());
  // Worked out once, so the map calls of this job that carry a context share the same agent id.
  const base::Uuid map_id = chain_id(kernel, *map_agent);

  MapPhase phase{*map_agent, *map_template, current, map_id, job_id, wave};
  auto map_results = run_map_phase(phase, items, context);
  if (!map_results) return std::unexpected(map_results.error());

  // The map results are copied and not moved, because the reduce prompt below still reads them.
  nlohmann::json result{{"job_id", job_id}, {"map_results", *map_results}};
  auto reduce_template = string_member(input, "reduce_prompt_template");
  // Without a reduce template the job is a plain map, and a reduce_agent given with it is not
  // looked at.
  if (!reduce_template) return pretty_json(result);
  std::string reduce_prompt =
      replace_placeholder(*reduce_template, "{{results}}", joined_map_results(*map_results));
  const std::string reduce_agent = string_member(input, "reduce_agent").value_or("self");
  // With "self", also the default, no agent is called. The filled-in reduce prompt goes back with
  // a note, and the calling model does the reduction itself.
  if (reduce_agent == "self") {
    result["note"] =
        "reduce_agent=self: continue in your reasoning using reduce_prompt to produce the final "
        "answer.";
    result["reduce_prompt"] = std::move(reduce_prompt);
    return pretty_json(result);
  }
  // The reduce step is put under the same job id as the map calls, which links the two phases.
  auto reduce_context =
      reduce_step_orchestration_context(current, chain_id(kernel, reduce_agent), job_id);
  auto reduced =
      kernel.send_to_agent_traced(reduce_agent, reduce_prompt, reduce_context, context.stop);
  // A failed reduce returns its error alone; the finished map results are not part of it.
  if (!reduced) return std::unexpected(reduced.error().text());
  result["reduce_result"] = std::move(*reduced);
  return pretty_json(result);
}

ToolResult orchestration_shared_merge(const nlohmann::json& input, const ToolContext& context) {
  // Needs the orchestration slot but no kernel, unlike the other tools here.
  if (!context.orchestration_slot) {
    return std::unexpected(
        std::string("orchestration_shared_merge requires an active orchestration context"));
  }
  const nlohmann::json* patch = nullptr;
  if (input.is_object()) {
    auto found = input.find("patch");
    if (found != input.end() && found->is_object()) patch = &*found;
  }
  // An empty patch object passes this check and is reported as 0 merged keys.
  if (!patch) return std::unexpected(std::string("Missing 'patch' object"));
  std::map<std::string, nlohmann::json> vars;
  for (const auto& [key, value] : patch->items()) vars.insert_or_assign(key, value);
  // The two numbers of the reply have different sources: the first is the patch's own key count,
  // new keys or not, and the total is what the slot returns after the merge.
  const std::size_t total = context.orchestration_slot->merge_shared_vars(vars);
  return fmt::format("Merged {} key(s) into orchestration shared_vars ({} total).", patch->size(),
                     total);
}

ToolResult agent_supervise(const nlohmann::json& input, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  auto& kernel = *context.kernel;
  const auto current = caller_context(context);
  auto target = string_member(input, "agent_id");
  if (!target) return std::unexpected(std::string("Missing 'agent_id'"));
  auto task = string_member(input, "task");
  if (!task) return std::unexpected(std::string("Missing 'task'"));
  // The limit is in seconds, 600 unless a usable one is given, and this function sets no upper
  // bound.
  const std::uint64_t limit = non_negative_member(input, "max_duration_secs").value_or(600);
  // An agent that can't be resolved fails here, before a message is sent; the id found is also
  // needed for the context below.
  auto resolved = kernel.resolve_agent(*target);
  if (!resolved) return std::unexpected(resolved.error().text());
  // Without a known caller the target stands as its own supervisor, so the pattern still holds an
  // id.
  const base::Uuid supervisor = caller_id(context).value_or(*resolved);
  auto child = context_toward(current, supervisor, *resolved);
  // Replaces whatever pattern context_toward left in the child, so it has to come after that call.
  child.pattern.value = types::OrchestrationPattern::Supervisor{supervisor, "supervised_task"};
  auto outcome =
      send_within_time_limit(context.kernel, *target, *task, std::move(child), limit, context.stop);
  if (std::holds_alternative<SubAgentTimedOut>(outcome)) {
    return std::unexpected(fmt::format("Supervised task timed out after {}s", limit));
  }
  if (auto* failed = std::get_if<SubAgentFailed>(&outcome)) return std::unexpected(failed->error);
  // std::get throws on another alternative, so the time-out and the failure must be dealt with
  // first.
  std::string reply = std::move(std::get<SubAgentReplied>(outcome).reply);
  auto criteria = string_member(input, "success_criteria");
  if (!criteria) return reply;
  // A case-insensitive substring search: "tests pass" is found in "All Tests Pass." but not in
  // "tests passed? no, all failing to pass" unless the words stand exactly so. Empty criteria
  // match every reply.
  if (text::unicode_lower(reply).find(text::unicode_lower(*criteria)) != std::string::npos) {
    return reply;
  }
  // Unmet criteria are not a tool error: the call succeeds, and the note comes ahead of the full
  // reply so the model can judge it.
  return fmt::format(
      "Supervised task completed but success_criteria '{}' not found in response.\n\n{}", *criteria,
      reply);
}

}  // namespace velmiros::runtime::tools::agent_tools
