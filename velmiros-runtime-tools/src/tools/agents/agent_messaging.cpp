// Sending to, spawning, listing, stopping and finding agents.
#include <algorithm>

#include "agent_tool_support.hpp"
#include "tools/tool_input.hpp"

namespace velmiros::runtime::tools {

// Handles the basic agent tools by checking the input and passing the work to the kernel handle in
// the context. Handlers test for the kernel first, then for their parameters, and turn kernel
// errors into plain text for the caller. Sending does more: it refuses on a spent budget or too
// deep a call chain, then derives the orchestration context that travels with the message. The id
// parser and the JSON summary of an agent are also used by the capability and delegation tools.
std::optional<base::Uuid> parse_agent_id(std::string_view text) {
  // Exactly the four written forms; blanks around them make the text something else.
  if (text.size() != 32 && text.size() != 36 && text.size() != 38 && text.size() != 45) {
    return std::nullopt;
  }
  // The lengths follow from the 36-character hyphenated form: 32 without its four hyphens, 38 with
  // two braces, 45 with the nine characters of "urn:uuid:". The prefix is matched in lower case
  // only.
  if (text.size() == 45 && !text.starts_with("urn:uuid:")) return std::nullopt;
  if (text.size() == 38 && (text.front() != '{' || text.back() != '}')) return std::nullopt;
  return base::parse_uuid_any_form(text);
}

// The shape of one agent in the JSON listings of agent_find and agent_find_capabilities; provider
// and model name are joined as "provider:name".
nlohmann::json agent_summary_json(const AgentInfo& agent) {
  return nlohmann::json{{"description", agent.description},
                        {"id", agent.id},
                        {"model", agent.model_provider + ":" + agent.model_name},
                        {"name", agent.name},
                        {"state", agent.state},
                        {"tags", agent.tags},
                        {"tools", agent.tools}};
}

namespace agent_tools {

ToolResult agent_send(const nlohmann::json& input, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  auto& kernel = *context.kernel;
  const auto current = caller_context(context);
  auto target = string_member(input, "agent_id");
  if (!target) return missing_parameter("agent_id");
  auto message = string_member(input, "message");
  if (!message) return missing_parameter("message");
  // A caller without an orchestration context, or with one that sets no budget, passes this guard.
  if (budget_exhausted(current)) {
    return std::unexpected(
        std::string("Orchestration wall-clock budget is exhausted; cannot agent_send."));
  }
  // Outside any agent_send the depth is 0. With a limit of 5, a caller at depth 4 may still send
  // and its receiver runs at depth 5, where a further send is refused. This is what stops agents
  // from calling each other without end.
  const std::uint32_t depth = current_call_depth().value_or(0);
  const std::uint32_t limit = current_call_depth_limit();
  if (depth >= limit) {
    return std::unexpected(fmt::format(
        "Inter-agent call depth exceeded (max {}). A->B->C chain is too deep. Use the task "
        "queue instead.",
        limit));
  }
  // Resolved before sending because the child context needs the receiver's id; an unknown agent
  // ends the call here.
  auto receiver = kernel.resolve_agent(*target);
  if (!receiver) return std::unexpected(receiver.error().text());
  // Stays empty when there is neither a current context nor a caller id that parses; the message
  // is then sent without one.
  std::optional<types::OrchestrationContext> sent;
  if (current) {
    sent = child_orchestration_context(*current, *receiver);
  } else if (auto caller = caller_id(context)) {
    // Starts a fresh orchestration rooted at the caller, with the receiver as its child.
    sent = context_toward(std::nullopt, *caller, *receiver);
  }
  // The raised depth is what a nested agent_send reads back through current_call_depth.
  return handle_tool_result(send_in_call_depth_scope(depth + 1, kernel, *target, *message,
                                                     std::move(sent), context.stop));
}

ToolResult agent_spawn(const nlohmann::json& input, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  auto manifest = string_member(input, "manifest_toml");
  if (!manifest) return missing_parameter("manifest_toml");
  // Passes on the caller's id and its orchestration context, either of which may be absent.
  auto spawned = context.kernel->spawn_agent_with_context(*manifest, context.agent_id,
                                                          caller_context(context));
  if (!spawned) return std::unexpected(spawned.error().text());
  return fmt::format("Agent spawned successfully.\n  ID: {}\n  Name: {}", spawned->first,
                     spawned->second);
}

ToolResult agent_list(const nlohmann::json&, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  const auto agents = context.kernel->list_agents();
  if (agents.empty()) return std::string("No agents currently running.");
  std::string text = fmt::format("Running agents ({}):\n", agents.size());
  constexpr std::size_t kShownTools = 8;
  for (const auto& agent : agents) {
    text += fmt::format("  - {} (id: {}, state: {}, model: {}:{})\n", agent.name, agent.id,
                        agent.state, agent.model_provider, agent.model_name);
    if (!agent.description.empty()) text += fmt::format("    description: {}\n", agent.description);
    if (!agent.tags.empty()) text += fmt::format("    tags: {}\n", fmt::join(agent.tags, ", "));
    if (!agent.tools.empty()) {
      // Limits the line to eight names. An agent with 11 tools shows 8 and then " (+3 more)"; one
      // with exactly 8 gets no suffix.
      const auto shown = std::min(agent.tools.size(), kShownTools);
      std::string more;
      if (agent.tools.size() > kShownTools) {
        more = fmt::format(" (+{} more)", agent.tools.size() - kShownTools);
      }
      text += fmt::format("    tools: {}{}\n",
                          fmt::join(agent.tools.begin(), agent.tools.begin() + shown, ", "), more);
    }
  }
  return text;
}

ToolResult agent_kill(const nlohmann::json& input, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  auto target = string_member(input, "agent_id");
  if (!target) return missing_parameter("agent_id");
  if (auto killed = context.kernel->kill_agent(*target); !killed) {
    return std::unexpected(killed.error().text());
  }
  return fmt::format("Agent {} killed successfully.", *target);
}

ToolResult agent_find(const nlohmann::json& input, const ToolContext& context) {
  if (!context.kernel) return no_kernel();
  auto query = string_member(input, "query");
  if (!query) return missing_parameter("query");
  const auto found = context.kernel->find_agents(*query);
  // No match gives a sentence, not an empty JSON array, so callers must not assume that the result
  // parses as JSON.
  if (found.empty()) return fmt::format("No agents found matching '{}'.", *query);
  nlohmann::json listing = nlohmann::json::array();
  for (const auto& agent : found) listing.push_back(agent_summary_json(agent));
  return pretty_json(listing);
}

}  // namespace agent_tools
}  // namespace velmiros::runtime::tools
