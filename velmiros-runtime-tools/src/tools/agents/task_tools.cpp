// The shared task queue: tasks posted inside an orchestration carry its stamp, and the agent
// that claims one continues the orchestration it was posted in.
#include <limits>

#include "agent_tool_support.hpp"
#include "tools/tool_input.hpp"

namespace velmiros::runtime::tools {
namespace {

// A JSON integer that fits a signed 64-bit number; 0 for anything else.
std::int64_t priority_of(const nlohmann::json& input) {
  if (!input.is_object()) return 0;
  auto found = input.find("priority");
  if (found == input.end()) return 0;
  // The unsigned case comes first because the library also counts unsigned numbers as integers,
  // and reading one above the signed maximum as signed would change its value. So
  // 9223372036854775808 gives 0, while 9223372036854775807 is kept.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    return static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return 0;
}

// Gives the number that task_claim passes to the kernel. A missing or unknown strategy becomes 0
// and raises no error.
std::uint8_t claim_strategy(const nlohmann::json& input) {
  const auto text = string_member(input, "strategy");
  if (text == "prefer_unassigned") return 1;
  if (text == "sticky_only") return 2;
  return 0;
}

// The pointer refers into the value passed in, so that value must outlive its use. Null stands for
// three cases alike: the value is not an object, has no such member, or has one that is not an
// object.
const nlohmann::json* object_member(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(name);
  return found != value.end() && found->is_object() ? &*found : nullptr;
}

}  // namespace

// Rebuilds an orchestration for the claiming agent from the stamp task_post puts under
// "orchestration" in the payload. Without a trace id there is nothing to continue, and the result
// is empty.
std::optional<types::OrchestrationContext> claimed_task_orchestration_context(
    const nlohmann::json& claimed, const base::Uuid& claimant) {
  const auto* payload = object_member(claimed, "payload");
  const auto* stamp = payload ? object_member(*payload, "orchestration") : nullptr;
  const auto trace_id = stamp ? string_member(*stamp, "trace_id") : std::nullopt;
  if (!trace_id) return std::nullopt;
  std::optional<base::Uuid> orchestrator;
  // The orchestrator is sought in three steps: the stamp, then the task's created_by, then the
  // claimant itself. An id that doesn't parse counts as missing and falls through to the next
  // step.
  if (auto text = string_member(*stamp, "orchestrator_id")) orchestrator = parse_agent_id(*text);
  if (!orchestrator) {
    if (auto text = string_member(claimed, "created_by")) orchestrator = parse_agent_id(*text);
  }
  if (!orchestrator) orchestrator = claimant;
  auto root = new_root_orchestration_context(*orchestrator, {types::OrchestrationPattern::AdHoc{}});
  // The new root takes over the stamped trace id so that the claimant's work joins the original
  // trace. It must be set before a child is derived from the root.
  root.trace_id = *trace_id;
  // An orchestrator that claims its own task carries on as the root; another agent gets a child
  // context below it.
  auto context = *orchestrator == claimant ? std::move(root)
                                           : child_orchestration_context(std::move(root), claimant);
  const std::pair<const char*, const char*> kVars[] = {{"id", "task_queue_task_id"},
                                                       {"title", "task_queue_title"},
                                                       {"description", "task_queue_description"}};
  for (const auto& [member, var] : kVars) {
    // A member that is missing or not a string leaves its variable unset.
    if (auto text = string_member(claimed, member)) context.shared_vars[var] = *text;
  }
  return context;
}

namespace agent_tools {

ToolResult task_post(const nlohmann::json& input, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  auto title = string_member(input, "title");
  if (!title) return missing_parameter("title");
  auto description = string_member(input, "description");
  if (!description) return missing_parameter("description");
  auto assigned = string_member(input, "assigned_to");
  // A payload that is not an object is ignored, and the task is posted as if none had been given.
  nlohmann::json payload = nlohmann::json::object();
  if (const auto* given = object_member(input, "payload")) payload = *given;
  if (auto current = caller_context(context)) {
    // The caller's current orchestration replaces an "orchestration" member given in the payload;
    // the payload's other members stay. These are the two fields
    // claimed_task_orchestration_context reads back.
    payload["orchestration"] = {{"orchestrator_id", base::to_string(current->orchestrator_id)},
                                {"trace_id", current->trace_id}};
  }
  // An empty payload is passed on as no payload, so a task posted outside an orchestration without
  // one carries none.
  std::optional<nlohmann::json> stored;
  if (!payload.empty()) stored = std::move(payload);
  auto id = context.kernel->task_post(*title, *description, std::move(assigned), context.agent_id,
                                      std::move(stored), priority_of(input));
  if (!id) return std::unexpected(id.error().text());
  return fmt::format("Task created with ID: {}", *id);
}

ToolResult task_claim(const nlohmann::json& input, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  auto& kernel = *context.kernel;
  const std::string claimant = context.agent_id.value_or("");
  // A trace id given in the input wins; the caller's own current trace is used only when none is
  // given.
  auto preferred = string_member(input, "prefer_orchestration_trace_id");
  if (!preferred) {
    if (auto current = caller_context(context)) preferred = current->trace_id;
  }
  auto claimed = kernel.task_claim(claimant, std::move(preferred), claim_strategy(input));
  if (!claimed) return std::unexpected(claimed.error().text());
  // Two layers: an error means the claim failed, while a success without a task means there was
  // nothing to claim, which is a normal answer.
  if (!*claimed) return std::string("No tasks available.");
  // A reference into claimed, which therefore has to stay untouched until the reply is built.
  const auto& task = **claimed;
  // Adopting the task's orchestration is best effort: the task stays claimed whatever fails.
  if (auto id = kernel.resolve_agent(claimant)) {
    if (auto adopted = claimed_task_orchestration_context(task, *id)) {
      (void)kernel.set_agent_orchestration_context(claimant, *adopted);  // best effort, as said
      // The context is moved into the slot, so the kernel call, which still needs it, has to come
      // first.
      if (context.orchestration_slot) context.orchestration_slot->replace(std::move(*adopted));
    }
  }
  return pretty_json(task);
}

ToolResult task_complete(const nlohmann::json& input, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  auto id = string_member(input, "task_id");
  if (!id) return missing_parameter("task_id");
  // The result is required, so a task can't be completed through this tool without one.
  auto result = string_member(input, "result");
  if (!result) return missing_parameter("result");
  if (auto done = context.kernel->task_complete(*id, *result); !done) {
    return std::unexpected(done.error().text());
  }
  return fmt::format("Task {} marked as completed.", *id);
}

ToolResult task_list(const nlohmann::json& input, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  // Without a status no filter is passed. The word itself is handed to the kernel as it is.
  auto tasks = context.kernel->task_list(string_member(input, "status"));
  if (!tasks) return std::unexpected(tasks.error().text());
  if (tasks->empty()) return std::string("No tasks found.");
  return pretty_json(nlohmann::json(std::move(*tasks)));
}

}  // namespace agent_tools
}  // namespace velmiros::runtime::tools
