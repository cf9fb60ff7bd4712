// Finding agents by what they may do, delegating a task to the best of them, and the agent
// pools whose workers delegation and the pool tools start.
#include <array>

#include "agent_tool_support.hpp"
#include "tools/tool_input.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/runtime/hardening/turn_switches.hpp"
#include "velmiros/runtime/orchestration/orchestration_trace_json.hpp"
#include "velmiros/runtime/tools/delegation_episode.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime::tools {
namespace {

using types::Capability;
using types::CapabilityKind;

// Turns capability requirements from JSON into typed values, and uses them to list candidate
// agents or to hand a task to one of them. Delegation runs in a fixed order: budget check,
// parsing, the kernel's choice of agent, the send, and then the records of what happened. Those
// records are written only after the agent has replied. The pool tools pass straight through to
// the kernel.
struct RequirementKey {
  const char* key;
  CapabilityKind kind;
  bool flag;  // true: the key takes the boolean true, else a text
};

// Tried in this order; the first key present with a value of its type decides.
constexpr std::array<RequirementKey, 10> kRequirementKeys{{
    {"tool_invoke", CapabilityKind::ToolInvoke, false},
    {"tool_all", CapabilityKind::ToolAll, true},
    {"memory_read", CapabilityKind::MemoryRead, false},
    {"memory_write", CapabilityKind::MemoryWrite, false},
    {"net_connect", CapabilityKind::NetConnect, false},
    {"shell_exec", CapabilityKind::ShellExec, false},
    {"agent_message", CapabilityKind::AgentMessage, false},
    {"kvn_connect", CapabilityKind::KvnConnect, false},
    {"agent_spawn", CapabilityKind::AgentSpawn, true},
    {"kvn_discover", CapabilityKind::KvnDiscover, true},
}};

// Yields a single requirement even if the object has several keys:
// {"net_connect":"x","tool_invoke":"y"} gives ToolInvoke "y", because the table's order decides
// and not the object's.
std::optional<Capability> object_requirement(const nlohmann::json& entry) {
  for (const auto& rule : kRequirementKeys) {
    auto found = entry.find(rule.key);
    if (found == entry.end()) continue;
    // A key whose value has the wrong type, or a flag set to false, does not end the search.
    // {"tool_all":false,"shell_exec":"ls"} gives ShellExec "ls", while {"tool_all":false} alone
    // gives nothing and becomes an error in parse_capability_spec.
    if (rule.flag && found->is_boolean() && found->get<bool>()) return Capability::of(rule.kind);
    if (!rule.flag && found->is_string()) {
      return Capability::with_text(rule.kind, found->get<std::string>());
    }
  }
  return std::nullopt;
}

std::vector<base::Uuid> excluded_ids(const nlohmann::json& input) {
  std::vector<base::Uuid> out;
  for (const auto& text : string_elements(input, "exclude_agent_ids")) {
    // Text that is not an agent id is dropped without an error, so it excludes nobody.
    if (auto id = parse_agent_id(text)) out.push_back(*id);
  }
  return out;
}

// The low 32 bits of a non-negative integer; 1 for anything else.
std::uint32_t spawn_threshold(const nlohmann::json& options) {
  auto given = non_negative_member(options, "auto_spawn_threshold");
  // The cast wraps: 4294967298 becomes 2.
  return given ? static_cast<std::uint32_t>(*given) : 1;
}

DelegateOptions delegate_options(const nlohmann::json& input) {
  // Options are read either from the nested object or from the top level, never merged. Once
  // `delegate_options` is an object, the same keys beside it are ignored.
  const nlohmann::json* from = &input;
  if (auto found = input.find("delegate_options"); found != input.end() && found->is_object()) {
    from = &*found;
  }
  DelegateOptions options;
  options.auto_spawn_pool = string_member(*from, "auto_spawn_pool");
  options.auto_spawn_threshold = spawn_threshold(*from);
  if (auto found = from->find("semantic_ranking"); found != from->end() && found->is_boolean()) {
    options.semantic_ranking = found->get<bool>();
  }
  return options;
}

}  // namespace

// Anything but an array gives an empty list, meaning no requirements. Inside an array the first
// bad entry fails the whole call. For example, ["web_fetch", "*", {"agent_spawn":true}] gives two
// capabilities: ToolInvoke "web_fetch" and AgentSpawn.
std::expected<std::vector<Capability>, ToolError> parse_capability_spec(
    const nlohmann::json& entries) {
  std::vector<Capability> out;
  if (!entries.is_array()) return out;
  for (const auto& entry : entries) {
    if (entry.is_string()) {
      const auto name = text::trim_white_space(entry.get_ref<const std::string&>());
      // These strings add no requirement. The object form {"tool_all":true} differs: it does add a
      // ToolAll capability.
      if (name.empty() || name == "*" || text::iequals_ascii(name, "tool_all")) continue;
      out.push_back(Capability::with_text(CapabilityKind::ToolInvoke, std::string(name)));
    } else if (entry.is_object()) {
      auto requirement = object_requirement(entry);
      if (!requirement) {
        return std::unexpected(ToolError::invalid_input(std::string(
            "capability object needs one of: tool_invoke, tool_all, memory_read, memory_write, "
            "net_connect, shell_exec, agent_message, kvn_connect, agent_spawn, kvn_discover")));
      }
      out.push_back(std::move(*requirement));
    } else {
      return std::unexpected(ToolError::invalid_input(
          std::string("required_capabilities entries must be strings or objects")));
    }
  }
  return out;
}

namespace agent_tools {

ToolResult agent_find_capabilities(const nlohmann::json& input, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  // Stricter than the parser, which would take a missing or non-array value as "no requirements"
  // and so list agents without any such filter.
  if (!input.is_object() || !input.contains("required_capabilities") ||
      !input.at("required_capabilities").is_array()) {
    return std::unexpected(std::string("Missing 'required_capabilities' array"));
  }
  auto required = parse_capability_spec(input.at("required_capabilities"));
  if (!required) return std::unexpected(required.error().text());
  const auto found = context.kernel->delegation_candidates(
      *required, string_elements(input, "preferred_tags"), excluded_ids(input));
  nlohmann::json listing = nlohmann::json::array();
  for (const auto& agent : found) listing.push_back(agent_summary_json(agent));
  return pretty_json(listing);
}

ToolResult agent_delegate(const nlohmann::json& input, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  auto& kernel = *context.kernel;
  const auto current = caller_context(context);
  // Checked before the kernel chooses an agent, so a spent budget ends the call before
  // delegate_task is reached.
  if (budget_exhausted(current)) {
    return std::unexpected(
        std::string("Orchestration wall-clock budget is exhausted; cannot delegate."));
  }
  auto task = string_member(input, "task");
  if (!task) return std::unexpected(std::string("Missing 'task'"));
  std::vector<Capability> required;
  if (input.contains("required_capabilities")) {
    auto parsed = parse_capability_spec(input.at("required_capabilities"));
    if (!parsed) return std::unexpected(parsed.error().text());
    required = std::move(*parsed);
  }
  const auto preferred = string_elements(input, "preferred_tags");
  // A missing or unknown strategy falls back to BestMatch and is not reported.
  const auto strategy = parse_delegation_strategy(string_member(input, "strategy").value_or(""))
                            .value_or(DelegationStrategy::BestMatch);
  auto chosen = kernel.delegate_task(*task, required, preferred, strategy, delegate_options(input));
  if (!chosen) return std::unexpected(chosen.error().text());

  // Without a readable caller id the chosen agent stands in as its own caller, so the context and
  // the trace still have an id to name.
  const base::Uuid caller = caller_id(context).value_or(*chosen);
  auto sent = context_toward(current, caller, *chosen);
  // Set after the child context is made, replacing the pattern it came with, so that the receiver
  // sees a delegation and the capabilities asked for.
  sent.pattern.value =
      types::OrchestrationPattern::Delegation{caller, types::printed_capabilities(required)};
  const std::string trace_id = sent.trace_id;
  const base::Uuid orchestrator = sent.orchestrator_id;
  std::optional<base::Uuid> parent;
  if (current && current->call_chain.size() >= 2) {
    // The entry before the last one in the current chain: for [A, B, C] it is B. A chain of one,
    // or no context, leaves the trace without a parent.
    parent = current->call_chain[current->call_chain.size() - 2];
  }
  auto reply = kernel.send_to_agent_traced(base::to_string(*chosen), *task, sent, context.stop);
  // A failed send returns here, before the episode and the trace are written.
  if (!reply) return std::unexpected(reply.error().text());
  // Builds a new entry on each call, with its own timestamp, so the episode's copy and the
  // kernel's copy may differ slightly in time.
  const auto trace_entry = [&] {
    return orchestration_trace_entry(trace_id, orchestrator, caller, parent,
                                     TraceEventType{TraceEventType::AgentDelegated{*chosen, *task}},
                                     std::chrono::system_clock::now(), nlohmann::json::object());
  };
  // The episode needs a home folder to be written to; the kernel trace below is recorded with or
  // without one.
  if (context.home_dir) {
    std::optional<nlohmann::json> trace_event;
    try {
      // Serialization can throw on text that is not valid UTF-8. That must not lose the reply,
      // which has already arrived.
      trace_event = serialize_orchestration_trace_entry(trace_entry());
    } catch (const nlohmann::json::exception&) {
      // The episode is written without its trace event.
    }
    record_delegation_episode(*context.home_dir, base::to_string(caller), context.kernel,
                              {"agent_delegate"}, base::to_string(*chosen), std::move(trace_event),
                              memory_project_id_from_env());
  }
  kernel.record_orchestration_trace(trace_entry());
  return std::move(*reply);
}

ToolResult agent_pool_list(const nlohmann::json&, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  nlohmann::json listing = nlohmann::json::array();
  for (auto& pool : context.kernel->list_agent_pools()) listing.push_back(std::move(pool));
  return pretty_json(listing);
}

ToolResult agent_pool_spawn(const nlohmann::json& input, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  auto pool = string_member(input, "pool_name");
  // `name` is an accepted second spelling and is read only when `pool_name` gives no text.
  if (!pool) pool = string_member(input, "name");
  if (!pool) return std::unexpected(std::string("Missing 'pool_name'"));
  auto spawned = context.kernel->spawn_pool_worker(*pool, context.agent_id);
  if (!spawned) return std::unexpected(spawned.error().text());
  return fmt::format("Spawned pool worker {} ({}).", spawned->second, spawned->first);
}

}  // namespace agent_tools
}  // namespace velmiros::runtime::tools
