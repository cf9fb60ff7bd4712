// The chat command table and its handler.
#include "velmiros/channels/bridge/commands.hpp"

#include <algorithm>

#include "velmiros/text/unicode_text.hpp"

namespace velmiros::channels {

// Answers chat commands: takes a name with its words and returns the text to send back.
// handle_command first rejects names absent from this table, asks the handle for permission where
// command_action says admin, then tries groups of handlers in turn until one gives a reply. The
// handlers keep no state of their own; they act through the bridge handle, and a sender's choice
// of agent lives in the router. A new command needs an entry here, a branch in a handler and, if
// it is restricted, a place in kAdminCommands.
const std::array<BotCommand, 27> kBotCommands{{
    {"start", "Show welcome message", "/start - show welcome message", "General"},
    {"help", "Show available commands", "/help - show this help", "General"},
    {"agents", "List running agents", "/agents - list running agents", "Session"},
    {"agent", "Select agent (/agent <name>)", "/agent <name> - select which agent to talk to",
     "Session"},
    {"new", "Reset session (clear history)", "/new - reset session (clear messages)", "Session"},
    {"compact", "Trigger LLM session compaction", "/compact - trigger LLM session compaction",
     "Session"},
    {"model", "Show or switch model", "/model [name] - show or switch agent model", "Session"},
    {"stop", "Cancel current agent run", "/stop - cancel current agent run", "Session"},
    {"usage", "Show session usage and cost", "/usage - show session token usage and cost",
     "Session"},
    {"think", "Toggle extended thinking", "/think [on|off] - toggle extended thinking", "Session"},
    {"status", "Show system status", "/status - show system status", "Info"},
    {"models", "List available AI models", "/models - list available AI models", "Info"},
    {"providers", "Show configured providers", "/providers - show configured providers", "Info"},
    {"skills", "List installed skills", "/skills - list installed skills", "Info"},
    {"hands", "List available and active hands", "/hands - list available and active hands",
     "Info"},
    {"workflows", "List workflows", "/workflows - list workflows", "Automation"},
    {"workflow", "Run workflow (/workflow run <name> [input])",
     "/workflow run <name> [input] - run a workflow", "Automation"},
    {"triggers", "List event triggers", "/triggers - list event triggers", "Automation"},
    {"trigger", "Manage triggers", "/trigger add <agent> <pattern> <prompt> | /trigger del <id>",
     "Automation"},
    {"schedules", "List cron jobs", "/schedules - list cron jobs", "Automation"},
    {"schedule", "Manage schedules",
     "/schedule add <agent> <cron-5-fields> <message> | /schedule del <id> | /schedule run <id>",
     "Automation"},
    {"approvals", "List pending approvals", "/approvals - list pending approvals", "Automation"},
    {"approve", "Approve request", "/approve <id> - approve a request", "Automation"},
    {"reject", "Reject request", "/reject <id> - reject a request", "Automation"},
    {"budget", "Show spending limits and costs", "/budget - show spending limits and current costs",
     "Monitoring"},
    {"peers", "Show KVN peer network status", "/peers - show KVN peer network status",
     "Monitoring"},
    {"a2a", "List discovered external A2A agents", "/a2a - list discovered external A2A agents",
     "Monitoring"},
}};

namespace {

// Names missing here need only the chat right. The lists triggers, schedules and approvals are
// included, while agents and workflows are not.
constexpr std::string_view kAdminCommands[] = {
    "agent",   "new",      "compact",  "model",     "stop",    "think",  "workflow",
    "trigger", "triggers", "schedule", "schedules", "approve", "reject", "approvals",
};

// Joins the words from index `from` with single blanks: {"run", "report", "last", "week"} from 2
// gives "last week". A start at or past the end gives an empty text.
std::string join_words(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += " ";
    out += words[i];
  }
  return out;
}

// A listing that fails reads as an empty list, so callers show their text for no agents instead of
// the error.
std::vector<std::pair<AgentId, std::string>> agents_or_empty(ChannelBridgeHandle& handle) {
  auto agents = handle.list_agents();
  if (!agents) return {};
  return std::move(*agents);
}

// Every line ends in a newline, the last one too; callers that end their reply with the list trim
// it if they need to.
std::string agent_lines(const std::vector<std::pair<AgentId, std::string>>& agents) {
  std::string out;
  for (const auto& [id, name] : agents) out += "  - " + name + "\n";
  return out;
}

// Looks the name up and starts the agent only when the lookup worked but found nothing. The choice
// is stored under the sender's platform id, the key that later commands and messages resolve by.
std::string select_agent(const std::string& name, ChannelBridgeHandle& handle, AgentRouter& router,
                         const ChannelUser& sender) {
  auto found = handle.find_agent_by_name(name);
  // A failed lookup is not the same as no match: it ends here, so that a passing error does not
  // start a second agent of that name.
  if (!found) return "Error finding agent: " + found.error().text();
  if (*found) {
    router.set_user_selection(sender.platform_id, **found);
    return "Now talking to agent: " + name;
  }
  auto spawned = handle.spawn_agent_by_name(name);
  if (!spawned)
    return "Agent '" + name + "' not found and could not spawn: " + spawned.error().text();
  router.set_user_selection(sender.platform_id, *spawned);
  return "Spawned and connected to agent: " + name;
}

}  // namespace

// Exact and case-sensitive, on the name without its slash. Dispatch also uses it to tell a typed
// command from ordinary text that begins with a slash.
bool find_bot_command(std::string_view name) {
  return std::ranges::any_of(kBotCommands, [&](const BotCommand& c) { return c.name == name; });
}

// Builds the help from the table, group by group in the order listed below. A command whose group
// is not in that list would work but be missing from the help.
std::string render_bot_help() {
  std::string out = "VelmirOS Bot Commands:";
  for (std::string_view group : {"General", "Session", "Info", "Automation", "Monitoring"}) {
    std::string lines;
    for (const auto& command : kBotCommands) {
      if (command.group == group) lines += std::string(command.usage) + "\n";
    }
    if (lines.empty()) continue;
    // Drops the last newline of the group, since the blank line between groups is added in front
    // of each heading.
    lines.pop_back();
    out += "\n\n" + std::string(group) + ":\n" + lines;
  }
  return out;
}

std::string format_error_reply(const TextOrError& result) {
  if (result) return *result;
  return "Error: " + result.error().text();
}

// The result is the right that handle_command asks for; a name not listed as admin, even an
// unknown one, gives "chat".
std::string_view command_action(std::string_view name) {
  for (std::string_view admin : kAdminCommands) {
    if (admin == name) return "admin";
  }
  return "chat";
}

namespace {

// These names must match the branches of agent_scoped_command. Its last line takes whatever is
// left as "think", so a name added here without a branch would switch thinking.
bool is_agent_scoped(std::string_view name) {
  static constexpr std::string_view kAgentScoped[] = {"new",   "stop",  "model",
                                                      "usage", "think", "compact"};
  return std::ranges::find(kAgentScoped, name) != std::end(kAgentScoped);
}

// A command on the sender's selected agent.
std::string agent_scoped_command(std::string_view name, const std::vector<std::string>& args,
                                 ChannelBridgeHandle& handle, AgentRouter& router,
                                 const ChannelUser& sender) {
  auto agent = router.resolve_agent(ChannelType::of(ChannelType::Kind::CLI), sender.platform_id,
                                    sender.alt_id);
  // Checked before any branch, so none of these commands reaches the handle without an agent.
  if (!agent) return "No agent selected. Use /agent <name> first.";
  if (name == "new") return format_error_reply(handle.reset_session(*agent));
  if (name == "compact") return format_error_reply(handle.compact_session(*agent));
  if (name == "model") {
    // Without a word after /model the handle gets an empty name; further words are ignored.
    return format_error_reply(handle.set_model(*agent, args.empty() ? std::string() : args[0]));
  }
  if (name == "stop") return format_error_reply(handle.stop_run(*agent));
  if (name == "usage") return format_error_reply(handle.session_usage(*agent));
  // Only "think" is left here. Both /think and /think on pass true; any other word, such as off,
  // passes false.
  return format_error_reply(handle.set_thinking(*agent, args.empty() || args[0] == "on"));
}

// The greeting, the agent list and the choice of an agent; none for any other command.
std::optional<std::string> agent_choice_command(std::string_view name,
                                                const std::vector<std::string>& args,
                                                ChannelBridgeHandle& handle, AgentRouter& router,
                                                const ChannelUser& sender) {
  if (name == "start") {
    auto agents = agents_or_empty(handle);
    std::string out = "Welcome to VelmirOS! I connect you to AI agents.\n\nAvailable agents:\n";
    out += agents.empty() ? "  (none running)\n" : agent_lines(agents);
    return out +
           "\nCommands:\n/agents - list agents\n/agent <name> - select an agent\n/help - "
           "show this help";
  }
  if (name == "agents") {
    auto agents = agents_or_empty(handle);
    if (agents.empty()) return "No agents running.";
    return "Running agents:\n" + agent_lines(agents);
  }
  if (name == "agent") {
    // Without a name the reply is the usage with the names to choose from.
    if (args.empty()) {
      auto agents = agents_or_empty(handle);
      if (agents.empty()) return "No agents running. Usage: /agent <name>";
      std::string out = "Usage: /agent <name>\n\nAvailable agents:\n" + agent_lines(agents);
      while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
      return out;
    }
    // Only the first word is the name: /agent writer please looks up "writer".
    return select_agent(args[0], handle, router, sender);
  }
  return std::nullopt;
}

// Running a workflow and managing triggers and schedules; none for any other command.
std::optional<std::string> automation_command(std::string_view name,
                                              const std::vector<std::string>& args,
                                              ChannelBridgeHandle& handle) {
  if (name == "workflow") {
    // The name is required and the input is not: /workflow run report gives join_words a start at
    // the end, so the input is empty.
    if (args.size() < 2 || args[0] != "run") return "Usage: /workflow run <name> [input]";
    return handle.run_workflow(args[1], join_words(args, 2));
  }
  if (name == "trigger") {
    // Four words are the least: add, the agent, a one-word pattern and a prompt. For /trigger add
    // writer deploy Tell me, the handle gets "writer", "deploy" and "Tell me".
    if (!args.empty() && args[0] == "add" && args.size() >= 4) {
      return handle.create_trigger(args[1], args[2], join_words(args, 3));
    }
    // An add with too few words fails this test as well and ends at the usage text.
    if (!args.empty() && args[0] == "del" && args.size() >= 2) {
      return handle.delete_trigger(args[1]);
    }
    return "Usage:\n  /trigger add <agent> <pattern> <prompt>\n  /trigger del <id-prefix>";
  }
  if (name == "schedule") {
    // Only the verb is checked here. The remaining words, possibly none, go to the handle as they
    // are, which has to deal with a wrong number of them.
    if (!args.empty() && (args[0] == "add" || args[0] == "del" || args[0] == "run")) {
      return handle.manage_schedule(args[0],
                                    std::vector<std::string>(args.begin() + 1, args.end()));
    }
    return "Usage:\n  /schedule add <agent> <cron-5-fields> <message>\n  /schedule del "
           "<id-prefix>\n  /schedule run <id-prefix>";
  }
  // No value means "not mine" and sends handle_command on to the next group; a usage text counts
  // as an answer.
  return std::nullopt;
}

// The commands that only read a list or a status; none for any other command.
std::optional<std::string> listing_command(std::string_view name, ChannelBridgeHandle& handle) {
  if (name == "help") return render_bot_help();
  if (name == "status") return handle.system_status();
  if (name == "models") return handle.list_models();
  if (name == "providers") return handle.list_providers();
  if (name == "skills") return handle.list_skills();
  if (name == "hands") return handle.list_hands();
  if (name == "workflows") return handle.list_workflows();
  if (name == "triggers") return handle.list_triggers();
  if (name == "schedules") return handle.list_schedules();
  if (name == "approvals") return handle.list_approvals();
  if (name == "budget") return handle.budget_status();
  if (name == "peers") return handle.peer_status();
  return std::nullopt;
}

}  // namespace

// Runs one command and returns its reply in every case, so errors, refusals and usage hints reach
// the chat as ordinary text.
std::string handle_command(std::string_view name, const std::vector<std::string>& args,
                           ChannelBridgeHandle& handle, AgentRouter& router,
                           const ChannelUser& sender, std::string_view channel,
                           std::string_view sender_user_id) {
  // Turning unknown names away first is what lets the last return below stand for a single
  // command.
  if (!find_bot_command(name)) return "Unknown command: /" + std::string(name);
  std::string_view action = command_action(name);
  // The permission check and approvals name the user by this id; agent selection goes by the
  // platform id of the sender.
  const std::string_view user =
      sender_user_id.empty() ? std::string_view(sender.platform_id) : sender_user_id;
  // Chat commands are not checked again here: the dispatcher asks for the chat right before it
  // calls this function.
  if (action != "chat") {
    if (auto allowed = handle.authorize_channel_user(channel, user, action); !allowed) {
      return "Access denied: " + allowed.error().text();
    }
  }
  if (is_agent_scoped(name)) return agent_scoped_command(name, args, handle, router, sender);
  if (auto reply = agent_choice_command(name, args, handle, router, sender)) return *reply;
  if (auto reply = automation_command(name, args, handle)) return *reply;
  if (auto reply = listing_command(name, handle)) return *reply;
  if (name == "approve" || name == "reject") {
    if (args.empty()) return "Usage: /" + std::string(name) + " <id-prefix>";
    // One call serves both commands; the flag is true for approve. The channel and the user go
    // along to name who decided.
    return handle.resolve_approval(args[0], name == "approve", channel, user);
  }
  // Only "a2a" can get here. A table entry that no handler above knows would get this list as its
  // reply.
  return handle.list_a2a_agents();
}

}  // namespace velmiros::channels
