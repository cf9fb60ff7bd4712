// execute_tool: the gate sequence and the dispatch by name.
#include "velmiros/runtime/tool_runner/tool_dispatcher.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/memory/telemetry/conversation_telemetry.hpp"
#include "velmiros/runtime/hardening/vesk_mcp_session.hpp"
#include "velmiros/runtime/mcp/mcp_connection_list.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/runtime/tool_runner/mcp_hint_learning.hpp"
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"
#include "velmiros/runtime/tool_runner/tool_names.hpp"
#include "velmiros/runtime/tool_runner/tool_registry.hpp"
#include "velmiros/runtime/tool_runner/vesk_mcp_results.hpp"
#include "velmiros/runtime/tools/browser/browser_tools.hpp"
#include "velmiros/runtime/tools/process/exec_gates.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {
namespace {

// Carries one tool call from the name the model gave to a text result with an error flag.
// execute_tool resolves the name, reports the start, and hands over to gates_and_dispatch, which
// fills in a private copy of the context, tries the capability gate and then the approval gate,
// and lets dispatch_by_name choose a handler, an MCP server or a skill. A one-word shell command
// that names an MCP tool leaves this path early and has its own checks. Gates answer nullopt to
// let a call go on and a finished result to stop it, so refusals come back like other results and
// still reach telemetry and the trajectory. make_tool_dispatch wraps all this for the agent loop,
// laying each call's own context over a shared base.
const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::tool_runner");
  return log;
}

constexpr std::string_view kBrowserMissing =
    "Browser tools not available. Ensure Chrome/Chromium is installed.";
constexpr std::string_view kBrowserSessionMissing =
    "Browser tools not available. Ensure Chrome/Chromium is installed (or, for mode=attach, "
    "that Chrome was started with --remote-debugging-port).";

// Tools that start programs besides shell_exec, and tools that change files besides
// file_write: an exemption from the allowed list may not give a call more than shell_exec or
// file_write would be given.
bool runs_commands(std::string_view name) {
  return name == "script_run" || name == "process_start" || name == "process_write" ||
         name == "workspace_action";
}

// Whole names are compared, so workspace_action_set counts as a file writer here and not as the
// workspace_action that runs_commands knows.
bool writes_files(std::string_view name) {
  return name == "file_write" || name == "workspace_action_set" ||
         name == "workspace_action_delete";
}

// False is not yet a refusal: capability_gate still looks for the name itself in the list. If
// script_run is exempt and the list holds only file_write, the exemption fails, because shell_exec
// is not allowed either.
bool exemption_holds(std::string_view name, const std::vector<std::string>& allowed) {
  if (!is_capability_exempt_tool(name)) return false;
  if (runs_commands(name)) return allowed_tools_contains("shell_exec", allowed);
  if (writes_files(name)) return allowed_tools_contains("file_write", allowed);
  return true;
}

// Gives an empty string when the input is no object, the key is missing or its value is not a
// string, so the checks fed from it run on odd input without a JSON type exception.
std::string string_member(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return {};
  auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What the human deciding on a call is shown: the tool and its input, cut to 200 bytes, and the
// whole at most 4000 characters (a tool name of the model's can be long).
std::string call_summary(std::string_view name, const nlohmann::json& input) {
  // The replace handler puts a substitute character where a string holds invalid UTF-8; the
  // default handler would throw, and the human would never be asked.
  constexpr std::size_t kSummaryChars = 4000;
  std::string text = input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The cut moves back to the start of a character. If a three-byte character fills offsets 199 to
  // 201, the text is cut to 199 bytes, not 200, so no half character is shown.
  if (text.size() > 200) text.resize(text::floor_char_boundary(text, 200));
  const std::string summary = std::string(name) + ": " + text;
  return std::string(text::utf8_prefix(summary, kSummaryChars));
}

// Telemetry never fails a call.
void tool_event(const ToolRunContext& context, std::string_view kind, nlohmann::json payload) {
  if (context.telemetry)
    memory::record_conversation_event(*context.telemetry, kind, std::move(payload));
}

constexpr std::size_t kToolEndPreviewChars = 24000;

// The start of a tool call in the run's conversation telemetry.
void emit_tool_start_event(const ToolRunContext& context, std::string_view tool_use_id,
                           std::string_view tool_name, const nlohmann::json& input) {
  tool_event(context, "tool_start",
             {{"tool_use_id", tool_use_id}, {"tool_name", tool_name}, {"input", input}});
}

// The end of a tool call: its time, outcome and the first `preview_chars` characters of its
// result.
void emit_tool_end_event(const ToolRunContext& context, std::string_view tool_use_id,
                         std::string_view tool_name, std::int64_t elapsed_ms, bool is_error,
                         const std::string& content, std::size_t preview_chars) {
  // Counted over the whole content, not the preview. With a preview of 24000, a result of 24001
  // characters sends the first 24000, content_truncated true and content_chars 24001.
  const auto chars = char_count(content);
  tool_event(context, "tool_end",
             {{"tool_use_id", tool_use_id},
              {"tool_name", tool_name},
              {"elapsed_ms", elapsed_ms},
              {"is_error", is_error},
              {"content_preview", content.substr(0, char_prefix_bytes(content, preview_chars))},
              {"content_truncated", chars > preview_chars},
              {"content_chars", chars}});
}

// The text goes out as it stands, without the "Error: " that shaped puts before a failure; the
// gates use it for messages that are already complete.
ToolCallResult refusal(std::string_view id, std::string content) {
  return {std::string(id), std::move(content), true};
}

// Turns a handler's expected value into the call's result. The error "Unknown tool: x" becomes the
// content "Error: Unknown tool: x" with the error flag set; a success passes unchanged.
ToolCallResult shaped(std::string_view id, const tools::ToolResult& outcome) {
  if (!outcome) return {std::string(id), "Error: " + outcome.error(), true};
  return {std::string(id), *outcome, false};
}

// A missing policy counts as restricted. In Allowlist mode only an entry that is exactly "*" opens
// the shell; an entry such as "git *" does not.
bool unrestricted_shell(const std::optional<types::ExecPolicy>& policy) {
  if (!policy) return false;
  if (policy->mode == types::ExecSecurityMode::Full) return true;
  return policy->mode == types::ExecSecurityMode::Allowlist &&
         std::find(policy->allowed_commands.begin(), policy->allowed_commands.end(), "*") !=
             policy->allowed_commands.end();
}

// The MCP tool a one-word shell command names, if any.
std::optional<std::string> routed_mcp_tool(const nlohmann::json& input) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find("command");
  if (it == input.end() || !it->is_string()) return std::nullopt;
  // White space of any kind around the word, and the quotes around it, are not part of it.
  std::string_view command = text::trim_white_space(it->get_ref<const std::string&>());
  // Quotes are taken off one at a time from each end without being matched in pairs, so mixed or
  // one-sided quotes go too.
  while (!command.empty() && (command.front() == '\'' || command.front() == '"')) {
    command.remove_prefix(1);
  }
  while (!command.empty() && (command.back() == '\'' || command.back() == '"')) {
    command.remove_suffix(1);
  }
  // Trimmed a second time for space that stood inside the quotes: "' mcp_docs_list '" ends as
  // mcp_docs_list.
  command = text::trim_white_space(command);
  // More than one word means a real command line. "mcp_docs_list --all" splits into two words,
  // gives nullopt, and stays an ordinary shell_exec call.
  if (command.size() <= 3 || !command.starts_with("mcp_") ||
      text::split_white_space(command).size() != 1) {
    return std::nullopt;
  }
  return std::string(command);
}

// Expects a name for which tool_family gives a family, as dispatch_by_name has checked; otherwise
// the message would have a gap where the family stands.
std::string family_missing(std::string_view name) {
  const auto family = tool_family(name);
  return "Tool '" + std::string(name) + "' belongs to the " + std::string(family) +
         " tools, which this build does not include";
}

// Tells run_mcp_tool whether the model called the tool by name or through a shell_exec command;
// only Named has the result's body searched for a reported failure.
enum class McpRoute { Named, FromShell };

// The names in the schema's "required" list that the arguments lack (a null member counts as
// given), in the schema's order.
std::vector<std::string> missing_required_arguments(const nlohmann::json& schema,
                                                    const nlohmann::json& arguments) {
  std::vector<std::string> missing;
  // A schema without a "required" array demands nothing. The contains test has to come before the
  // subscript, since reading a missing key from a const JSON object is undefined.
  if (!schema.is_object() || !schema.contains("required") || !schema["required"].is_array()) {
    return missing;
  }
  for (const auto& entry : schema["required"]) {
    if (!entry.is_string()) continue;
    const auto& name = entry.get_ref<const std::string&>();
    // Arguments that are no object lack every required name. With required ["path", "mode"] and
    // the arguments {"path": null}, only "mode" is reported.
    if (!arguments.is_object() || !arguments.contains(name)) missing.push_back(name);
  }
  return missing;
}

// An MCP tool, on the connection that offers it. The VESK server's tools get their argument
// names put right first, and a result of theirs that proves no success is a failure (a command
// routed from shell_exec is judged by its text alone).
ToolCallResult run_mcp_tool(std::string_view id, std::string_view name, const nlohmann::json& given,
                            const ToolRunContext& context, McpRoute route = McpRoute::Named) {
  if (name.size() < 4 || !name.starts_with("mcp_")) {
    return shaped(id, std::unexpected("Invalid MCP tool name: " + std::string(name)));
  }
  // Without a connection list MCP is off for the call; a list without servers owns no name.
  if (!context.mcp_connections) {
    return shaped(id, std::unexpected("MCP not available for tool: " + std::string(name)));
  }
  auto connection = context.mcp_connections->for_tool(name);
  if (!connection) {
    return shaped(id, std::unexpected("Invalid MCP tool name: " + std::string(name)));
  }
  // The connection's own tool list supplies the schema. If the name is not in that list, no
  // argument check is made and the call goes on to the server.
  for (const auto& tool : connection->tools()) {
    if (tool.name != name) continue;
    if (auto missing = missing_required_arguments(tool.input_schema.get(), given);
        !missing.empty()) {
      std::string names;
      for (const auto& one : missing) names += (names.empty() ? "" : ", ") + one;
      return shaped(id, std::unexpected("MCP tool '" + std::string(name) +
                                        "' missing required arguments: " + names));
    }
  }
  logger().debug("Dispatching to MCP server",
                 {{"tool", std::string(name)}, {"server", connection->name()}});
  // A copy, because the steps below rewrite argument names and may add wizard state, while the
  // caller's input stays as the model gave it.
  nlohmann::json input = given;
  normalize_vesk_mcp_args(name, input);
  if (context.session_id && is_language_mcp_tool(name)) {
    inject_vesk_wizard_state(*context.session_id, name, input);
  }
  auto output = call_mcp_tool_output(*connection, name, input);
  // Two kinds of failure are kept apart: here the call itself did not come through and gets a
  // prefix saying so; below, the server answered and its own text is passed on as the error.
  if (!output) return shaped(id, std::unexpected("MCP tool call failed: " + output.error().text()));
  // A result the server itself marks as an error is a failed call, whatever its text says.
  if (output->is_error) return shaped(id, std::unexpected(std::move(output->text)));
  if (route == McpRoute::Named) {
    if (auto failed = vesk_mcp_failure_text(name, output->text)) {
      logger().debug("VESK MCP tool reported ok: false in body \u2014 promoting to tool error",
                     {{"tool_name", std::string(name)}});
      return refusal(id, std::move(*failed));
    }
  }
  return shaped(id, std::move(output->text));
}

// The capability gate; nullopt lets the call go on.
std::optional<ToolCallResult> capability_gate(std::string_view id, std::string_view name,
                                              const nlohmann::json& input,
                                              const ToolRunContext& context) {
  // The caller must have checked that allowed_tools is set, as gates_and_dispatch does; without a
  // list this gate is not run at all.
  const auto& allowed = *context.allowed_tools;
  if (exemption_holds(name, allowed) || allowed_tools_contains(name, allowed)) return std::nullopt;
  auto& counters = tool_gate_counters();
  // A live grant lets the call past this gate only, and one use is spent here. The approval gate
  // still follows and may ask or refuse.
  if (context.grants && context.grants->has_live_grant(name)) {
    logger().debug("Capability denial bypassed by live one-time grant from earlier in this turn",
                   {{"tool_name", std::string(name)}});
    context.grants->consume_grant(name);
    return std::nullopt;
  }
  // Asking needs both someone to ask and a place to record the grant. run_plan_tool_call resets
  // the grants, so a plan step skips this block and is refused at once.
  if (context.approvals && context.grants && may_request_tool_grant(name, context.skill_provides)) {
    const std::string summary = call_summary(name, input);
    const std::string agent_id = context.caller_agent_id.value_or("unknown");
    logger().info("Capability denial — requesting one-time \"Allow once\" approval",
                  {{"tool_name", std::string(name)}, {"agent_id", agent_id}});
    tool_event(context, "tool_grant_request",
               {{"tool_name", name}, {"tool_use_id", id}, {"summary", summary}});
    // The time a human takes to decide must not use up the tool's time limit, so the limit is held
    // before the question and restarted once the answer is in.
    if (context.hold_time_limit) context.hold_time_limit();
    auto decision = context.approvals->grant_tool_once(agent_id, name, id, summary);
    if (context.restart_time_limit) context.restart_time_limit();
    // An approval system error counts as not granted, so a failure to ask ends in the same refusal
    // as a denial.
    const bool granted = decision && decision->approved;
    tool_event(context, "tool_grant_outcome",
               {{"tool_name", name}, {"tool_use_id", id}, {"granted", granted}});
    if (granted) {
      logger().info("One-time tool grant approved — proceeding with execution",
                    {{"tool_name", std::string(name)},
                     {"scope", std::string(tool_grant_scope_text(decision->scope))}});
      counters.allow_once_granted.fetch_add(1);
      // The grant is recorded before a use is taken for the present call; what is left of it, by
      // its scope, is what has_live_grant can find for a later call.
      context.grants->record_grant(name, id, decision->scope);
      context.grants->consume_grant(name);
      return std::nullopt;
    }
    if (decision) {
      logger().warn("One-time tool grant denied or timed out — returning tool_patch_mismatch",
                    {{"tool_name", std::string(name)}});
    } else {
      logger().warn("Approval system error during one-time tool grant",
                    {{"tool_name", std::string(name)}, {"error", decision.error().text()}});
    }
    // A denied question raises both counters, while the refusal below, where nobody was asked,
    // raises only patch_mismatch_denials.
    counters.allow_once_denied.fetch_add(1);
    counters.patch_mismatch_denials.fetch_add(1);
    return refusal(id, record_tool_patch_mismatch(name, kCapabilityDetail));
  }
  logger().warn("Capability denied: tool not in allowed list", {{"tool_name", std::string(name)}});
  counters.patch_mismatch_denials.fetch_add(1);
  return refusal(id, record_tool_patch_mismatch(name, kCapabilityDetail));
}

// Covers the other command runners as well as shell_exec: under a Full policy process_start is
// also freed from approval, but file_write is not.
bool shell_bypass(std::string_view name, const std::optional<types::ExecPolicy>& exec_policy) {
  const bool shell_like = name == "shell_exec" || runs_commands(name);
  return shell_like && unrestricted_shell(exec_policy);
}

// The approval gate; nullopt lets the call go on.
std::optional<ToolCallResult> approval_gate(std::string_view id, std::string_view name,
                                            const nlohmann::json& input,
                                            const ToolRunContext& context) {
  // This only writes the log line. The approval is actually skipped further down, where
  // tool_call_needs_approval applies the same shell_bypass test.
  if (name == "shell_exec" && shell_bypass(name, context.tools.exec_policy)) {
    logger().debug("Approval bypassed: exec_policy grants unrestricted shell access",
                   {{"tool_name", std::string(name)}});
  }
  // Without an approvals object there is nobody to ask, and the call goes on, even for a tool that
  // would otherwise need approval.
  if (!context.approvals) return std::nullopt;
  auto& approvals = *context.approvals;
  if (!tool_call_needs_approval(name, approvals, context.tools.exec_policy)) return std::nullopt;
  const std::string agent_id = context.caller_agent_id.value_or("unknown");
  const std::string summary = call_summary(name, input);
  tool_event(context, "approval_gate",
             {{"tool_name", name}, {"phase", "requires_approval"}, {"summary", summary}});
  if (context.hold_time_limit) context.hold_time_limit();
  auto decision = approvals.request_approval(agent_id, name, summary);
  if (context.restart_time_limit) context.restart_time_limit();
  // The decision has two layers: the outer test says the approval system answered, the inner one
  // that the answer was yes. An answer of no is handled next, a missing answer last.
  if (decision && *decision) {
    logger().debug("Approval granted — proceeding with execution",
                   {{"tool_name", std::string(name)}});
    return std::nullopt;
  }
  if (decision) {
    logger().warn("Approval denied — blocking tool execution", {{"tool_name", std::string(name)}});
    return refusal(id, "Execution denied: '" + std::string(name) +
                           "' requires human approval and was denied or timed out. The "
                           "operation was not performed.");
  }
  logger().warn("Approval system error",
                {{"tool_name", std::string(name)}, {"error", decision.error().text()}});
  return refusal(id, "Approval system error: " + decision.error().text());
}

ToolCallResult dispatch_by_name(std::string_view id, std::string_view name,
                                const nlohmann::json& input, const ToolRunContext& context) {
  if (name == "shell_exec") {
    // A command that is missing or not a string reaches the check as an empty string.
    if (auto refusal_text = tools::check_program_gates(
            "shell_exec", string_member(input, "command"), context.tools.exec_policy)) {
      return refusal(id, *refusal_text);
    }
  }
  // Both tools go to an address chosen by the model, so it is checked before a handler is looked
  // up and nothing is fetched when the check objects.
  if (name == "web_fetch" || name == "browser_navigate") {
    if (auto violation = check_net_taint(string_member(input, "url"))) {
      return refusal(id, "Taint violation: " + *violation);
    }
  }
  // Without the process's browser manager no browser tool runs. A name the browser family does
  // not have goes on to the servers and skills like any other unknown name.
  if (!context.tools.browser && tools::find_browser_tool(name)) {
    return shaped(
        id, std::unexpected(std::string(name == "browser_session_start" ? kBrowserSessionMissing
                                                                        : kBrowserMissing)));
  }
  if (auto handler = tools::find_tool(name)) {
    tools::ToolResult outcome;
    // A handler's exception becomes an ordinary failed result, so execute_tool still sends the end
    // event and records the trajectory step.
    try {
      outcome = handler(input, context.tools);
    } catch (const std::exception& error) {
      outcome = std::unexpected(std::string(error.what()));
    }
    return shaped(id, outcome);
  }
  // The order matters: a built-in name without a handler stops here, so neither an MCP server nor
  // a skill can answer in its place.
  if (!tool_family(name).empty()) return shaped(id, std::unexpected(family_missing(name)));
  if (name.size() >= 4 && name.starts_with("mcp_")) return run_mcp_tool(id, name, input, context);
  if (context.skill_tools) {
    // An empty answer means no skill took the name, and the call falls through to the unknown-tool
    // error. Otherwise the pair holds the text and a flag that is true on failure.
    if (auto outcome = context.skill_tools(name, input)) {
      // A failing skill reads like every other failed tool.
      if (outcome->second) return shaped(id, std::unexpected(std::move(outcome->first)));
      return shaped(id, std::move(outcome->first));
    }
  }
  return shaped(id, std::unexpected("Unknown tool: " + std::string(name)));
}

ToolCallResult gates_and_dispatch(std::string_view tool_use_id, const std::string& name,
                                  const nlohmann::json& input, const ToolRunContext& given) {
  // Handlers see only context.tools, so the outer context's values are copied into it here. The
  // kernel and the MCP connections are filled in only where tools has none of its own; the other
  // fields are overwritten.
  ToolRunContext context = given;
  context.tools.agent_id = context.caller_agent_id;
  if (!context.tools.kernel) context.tools.kernel = context.kernel;
  if (!context.tools.mcp_connections) context.tools.mcp_connections = context.mcp_connections;
  context.tools.orchestration_slot = context.orchestration_context;
  context.tools.hold_time_limit = context.hold_time_limit;
  context.tools.restart_time_limit = context.restart_time_limit;
  if (!context.caller_agent_id) {
    // No identity, no commands: the most restricted policy, whatever the caller passed.
    types::ExecPolicy deny;
    // Set before any gate runs, because the gates read this policy. A caller that passes Full but
    // no agent id ends up with Deny, so shell_bypass is false and approvals are not skipped.
    deny.mode = types::ExecSecurityMode::Deny;
    context.tools.exec_policy = deny;
  }
  if (name == "shell_exec") {
    // Looked at before the ordinary gates, since the call will run a different tool from the one
    // it names: the allowed list is searched for the MCP tool, not for shell_exec.
    if (auto mcp_tool = routed_mcp_tool(input)) {
      if (context.allowed_tools &&
          std::find(context.allowed_tools->begin(), context.allowed_tools->end(), *mcp_tool) ==
              context.allowed_tools->end()) {
        logger().warn("Capability denied: auto-routed MCP tool not in allowed list",
                      {{"tool", *mcp_tool}});
        tool_gate_counters().patch_mismatch_denials.fetch_add(1);
        return refusal(tool_use_id, record_tool_patch_mismatch(*mcp_tool, kAutoRoutedDetail));
      }
      // A command routed to a server's tool is still a command: the exec policy and the
      // approval that shell_exec asks for apply to it as they would to the command itself.
      if (context.tools.exec_policy) {
        if (auto refused = tools::check_exec_policy(*mcp_tool, *context.tools.exec_policy)) {
          return shaped(tool_use_id, std::unexpected(*refused));
        }
      }
      // The name passed is shell_exec, not the MCP tool's, so the human is asked under the rules
      // for commands and sees the command as it was given.
      if (auto refused = approval_gate(tool_use_id, name, input, context)) return *refused;
      logger().debug("Auto-routing shell_exec MCP command to MCP tool dispatch",
                     {{"shell_command", string_member(input, "command")}, {"mcp_tool", *mcp_tool}});
      // A single word carries no arguments, so an empty object is sent. A tool whose schema
      // requires any is therefore refused with the list of missing names.
      return run_mcp_tool(tool_use_id, *mcp_tool, nlohmann::json::object(), context,
                          McpRoute::FromShell);
    }
  }
  if (context.allowed_tools) {
    // Comes before the approval gate, so that nobody is asked to approve a call the allowed list
    // would refuse anyway.
    if (auto refused = capability_gate(tool_use_id, name, input, context)) return *refused;
  }
  if (auto refused = approval_gate(tool_use_id, name, input, context)) return *refused;
  logger().debug("Executing tool", {{"tool_name", name}});
  return dispatch_by_name(tool_use_id, name, input, context);
}

}  // namespace

bool tool_call_needs_approval(std::string_view name, ToolApprovals& approvals,
                              const std::optional<types::ExecPolicy>& exec_policy) {
  // git_rollback needs approval whatever the approvals object says, and as it is not a command
  // runner, an unrestricted shell policy does not lift that.
  bool needed = name == "git_rollback" || approvals.requires_approval(name);
  // A tool that runs commands or writes files asks whenever shell_exec or file_write would.
  if (runs_commands(name) && approvals.requires_approval("shell_exec")) needed = true;
  if (writes_files(name) && name != "file_write" && approvals.requires_approval("file_write")) {
    needed = true;
  }
  // Example: if only shell_exec requires approval, process_start needs it too; under a Full policy
  // the bypass turns the answer to false. File writers are never bypassed.
  return needed && !shell_bypass(name, exec_policy);
}

ToolCallResult execute_tool(std::string_view tool_use_id, std::string_view tool_name,
                            const nlohmann::json& input, const ToolRunContext& context) {
  // Resolved once, so the gates, telemetry and trajectory all use the same name, and an alias
  // cannot be judged differently from its tool.
  const std::string name(resolve_tool_name(tool_name));
  const auto started = std::chrono::steady_clock::now();
  // Sent before the gates, so a refused call also leaves a start event to match its end event.
  emit_tool_start_event(context, tool_use_id, name, input);
  auto result = gates_and_dispatch(tool_use_id, name, input, context);
  // tool_event would skip a missing telemetry by itself; testing here also saves counting the
  // characters of the result and copying its preview.
  if (context.telemetry) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    emit_tool_end_event(
        context, tool_use_id, name,
        std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
        result.is_error, result.content, kToolEndPreviewChars);
  }
  // Every ending, a gate's refusal included, leaves its step.
  record_tool_trajectory_frame(context.trajectory, name, tool_use_id, started, result.content,
                               result.is_error);
  return result;
}

ToolDispatch make_tool_dispatch(ToolRunContext base) {
  ToolDispatch dispatch;
  dispatch.execute = [base = std::move(base)](const ToolCall& call,
                                              const ToolCallContext& loop_context) {
    // Each call starts from a fresh copy of the base, so what one call sets does not leak into the
    // next.
    ToolRunContext context = base;
    // Values tested with an if replace the base only when the loop has them. Those assigned
    // outright, such as allowed_tools and the stop token, always come from the loop, even when
    // empty.
    if (!loop_context.caller_agent_id.empty())
      context.caller_agent_id = loop_context.caller_agent_id;
    if (loop_context.session_id) context.session_id = loop_context.session_id;
    context.allowed_tools = loop_context.allowed_tools;
    context.tools.extra_env_names = loop_context.hand_allowed_env;
    context.tools.stop = loop_context.stop;
    if (loop_context.telemetry) context.telemetry = loop_context.telemetry;
    if (loop_context.kernel) context.kernel = loop_context.kernel;
    context.orchestration_context = loop_context.orchestration_context;
    context.hold_time_limit = loop_context.hold_time_limit;
    context.restart_time_limit = loop_context.restart_time_limit;
    if (loop_context.trajectory) {
      context.trajectory = TrajectorySlot{loop_context.trajectory, loop_context.trajectory_index};
    }
    auto result =
        execute_tool(loop_context.tool_use_id.empty() ? call.id : loop_context.tool_use_id,
                     call.name, call.input, context);
    return ToolExecution{std::move(result.content), result.is_error};
  };
  // The limit belongs to the name the call carries: an alias gets the default, not the limit of
  // the tool it resolves to.
  dispatch.time_limit = [](std::string_view name) -> std::chrono::milliseconds {
    // run_plan_tool_call resolves the name before it asks for the default limit, so an alias may
    // get a different limit there than here.
    return tool_timeout_secs(name);
  };
  return dispatch;
}

}  // namespace velmiros::runtime
