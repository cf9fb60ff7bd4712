// The chat's slash commands: conversation reset and compaction, context and token usage,
// verbosity, model, queue and stop, spending, peers and external agents.
#include "velmiros/api/ws/ws_commands.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "velmiros/api/ws/chat_text.hpp"
#include "velmiros/kernel/background/external_a2a_agents.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/turn_state/message_dispatch.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/messages/message.hpp"
#include "velmiros/wire/peer/peer_registry.hpp"
#include "vesk/compression/token_estimate.hpp"

namespace velmiros::api {

namespace {

// Answers the chat's slash commands with one JSON frame per command, either a command_result built
// here or an error frame. handle_ws_command handles verbosity first, then rejects unknown names,
// then needs a live kernel for the rest. Longer answers come from helpers: model_command reads or
// switches the model, usage_command words the figures of session_usage_estimate, and budget_text
// sets spending against the configured limits. The verbosity value is shared with the stream
// forwarder, which reads it anew for each event.
nlohmann::json command_result(const std::string& command, std::string message) {
  return {{"type", "command_result"}, {"command", command}, {"message", std::move(message)}};
}

std::string decimals(double value, int places) {
  char buffer[64];
  // snprintf cuts a number that is too long for the buffer instead of writing past its end.
  std::snprintf(buffer, sizeof buffer, "%.*f", places, value);
  return buffer;
}

std::string budget_limit(double limit) {
  // A limit of zero or below is shown as no limit.
  return limit > 0 ? "$" + decimals(limit, 2) : std::string("unlimited");
}

// The plain text of a message: the text itself, or its text blocks joined.
std::string message_content_text(const types::MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  std::string out;
  for (const auto& block : std::get<std::vector<types::ContentBlock>>(content)) {
    // Blocks of other kinds are skipped, so they add nothing to the usage estimate either.
    if (const auto* t = std::get_if<types::ContentBlock::Text>(&block.value)) out += t->text;
  }
  return out;
}

std::string budget_text(kernel::Kernel& kernel) {
  const auto& budget = kernel.config().budget;
  auto spend = [](auto result) { return result ? *result : 0.0; };  // a failed query counts 0
  const auto& usage = *kernel.usage();
  return "Hourly: $" + decimals(spend(usage.cost_last_hour()), 4) + " / " +
         budget_limit(budget.max_hourly_usd) + "  |  Daily: $" +
         decimals(spend(usage.cost_today()), 4) + " / " + budget_limit(budget.max_daily_usd) +
         "  |  Monthly: $" + decimals(spend(usage.cost_this_month()), 4) + " / " +
         budget_limit(budget.max_monthly_usd);
}

// Accepts off, on and full in any letter case. Anything else, including no argument, steps to the
// next level: off, on, full, then off again.
std::uint8_t next_verbosity(std::string_view args, std::uint8_t current) {
  const std::string wanted = text::unicode_lower(args);
  if (wanted == "off") return 0;
  if (wanted == "on") return 1;
  if (wanted == "full") return 2;
  if (current == 0) return 1;
  if (current == 1) return 2;
  return 0;
}

}  // namespace

std::string_view verbosity_name(std::uint8_t level) {
  if (level == 0) return "off";
  if (level == 1) return "on";
  return "full";
}

// Estimates usage from the stored messages instead of reading recorded token counts. An agent
// without a stored session gets zero tokens, while an unknown agent or a failing store is an
// error.
kernel::KernelResult<SessionUsage> session_usage_estimate(kernel::Kernel& kernel,
                                                          const base::Uuid& agent) {
  auto entry = kernel.agents().registry().agent_entry_snapshot(agent);
  if (!entry) return std::unexpected(kernel::KernelError::agent_not_found(base::to_string(agent)));
  auto stored = kernel.memory()->sessions().get_session(entry->session_id);
  if (!stored) return std::unexpected(kernel::from_memory_error(stored.error()));
  SessionUsage usage;
  if (*stored) {
    for (const auto& m : (*stored)->messages) {
      const std::uint64_t tokens =
          vesk::compression::tokens_of_bytes(message_content_text(m.content).size());
      // Assistant messages count as output; messages of any other role count as input. Each
      // message is counted once, even though a conversation's history is usually sent again with
      // later turns.
      if (m.role == types::Role::assistant) {
        usage.output_tokens += tokens;
      } else {
        usage.input_tokens += tokens;
      }
    }
  }
  const std::string& model = entry->manifest.model.model;
  // Returns before pricing, so the cost keeps its initial value and the fallback prices below are
  // not applied to a free model.
  if (kernel::is_free_model(model)) return usage;
  // Fallback prices in dollars per million tokens, kept when there is no catalog or it does not
  // list the model.
  double input_price = 1.0;
  double output_price = 3.0;
  kernel.agents().read_model_catalog([&](const runtime::ModelCatalog* catalog) {
    if (!catalog) return;
    if (const auto* found = runtime::find_catalog_model(*catalog, model)) {
      input_price = found->input_cost_per_m;
      output_price = found->output_cost_per_m;
    }
  });
  // At the fallback prices, 500,000 tokens in and 200,000 out cost 0.5 * 1 + 0.2 * 3 = 1.10
  // dollars.
  usage.cost_usd = static_cast<double>(usage.input_tokens) / 1'000'000.0 * input_price +
                   static_cast<double>(usage.output_tokens) / 1'000'000.0 * output_price;
  return usage;
}

namespace {

// "/model" alone names the agent's model; with a name it switches to that model.
nlohmann::json model_command(kernel::Kernel& core, const base::Uuid& agent,
                             const std::string& command, const std::string& args) {
  auto& agents = core.agents();
  if (args.empty()) {
    auto entry = agents.registry().agent_entry_snapshot(agent);
    if (!entry) return ws_error_frame("Agent not found");
    return command_result(command, "Current model: " + entry->manifest.model.model +
                                       " (provider: " + entry->manifest.model.provider + ")");
  }
  if (auto changed = agents.set_agent_model(agent, args, std::nullopt); !changed) {
    return ws_error_frame("Model switch failed: " + changed.error().text());
  }
  // Read again after the switch, so the reply names the model and provider the registry now holds
  // and not the text the user typed. If the agent has gone in the meantime, the typed name is all
  // that is left to report.
  auto entry = agents.registry().agent_entry_snapshot(agent);
  if (!entry) return command_result(command, "Model switched to: " + args);
  const auto& model = entry->manifest.model;
  auto frame = command_result(
      command, "Model switched to: " + model.model + " (provider: " + model.provider + ")");
  // Repeated as separate fields so that a client need not parse them out of the message.
  frame["model"] = model.model;
  frame["provider"] = model.provider;
  return frame;
}

nlohmann::json usage_command(kernel::Kernel& core, const base::Uuid& agent,
                             const std::string& command) {
  auto usage = session_usage_estimate(core, agent);
  if (!usage) return ws_error_frame("Usage query failed: " + usage.error().text());
  std::string text = "Session usage: ~" + std::to_string(usage->input_tokens) + " in / ~" +
                     std::to_string(usage->output_tokens) + " out (~" +
                     std::to_string(usage->input_tokens + usage->output_tokens) + " total)";
  // The price is left out when it is zero, as for a free model or an empty session.
  if (usage->cost_usd > 0) text += " | $" + decimals(usage->cost_usd, 4);
  return command_result(command, std::move(text));
}

}  // namespace

nlohmann::json handle_ws_command(const std::shared_ptr<AppState>& state, const base::Uuid& agent,
                                 const std::string& command, const std::string& args,
                                 const WsVerbosity& verbosity) {
  // The locked pointer keeps the kernel alive until this command has been answered; it is null
  // once the kernel is gone.
  auto core = state->kernel->core.lock();
  // Handled before the kernel check because it touches nothing but the connection's own setting,
  // so it also works after shutdown.
  if (command == "verbose") {
    const std::uint8_t level = next_verbosity(args, verbosity->load());
    // A turn that is streaming picks the new level up with its next event.
    verbosity->store(level);
    return command_result(command, "Verbose level: **" + std::string(verbosity_name(level)) + "**");
  }
  // This list must match the branches below. The last command, a2a, has no test of its own, so a
  // name added here without a branch would be answered with the list of external agents.
  const bool known = command == "reset" || command == "new" || command == "compact" ||
                     command == "context" || command == "model" || command == "usage" ||
                     command == "queue" || command == "stop" || command == "budget" ||
                     command == "peers" || command == "a2a";
  // Tested before the kernel, so a mistyped command is reported as unknown even during shutdown.
  if (!known) return ws_error_frame("Unknown command: " + command);
  if (!core) {
    // The kernel has shut down: nothing of it can be asked any more.
    return ws_error_frame(kernel::KernelError::of(kernel::KernelErrorKind::ShuttingDown).text());
  }
  auto& agents = core->agents();

  // Both names do the same. Like compact, they are classed as long-running by ws_frame_runs_long,
  // so a renamed command has to be changed there too.
  if (command == "reset" || command == "new") {
    auto reset = core->reset_agent_session(agent);
    if (!reset) return ws_error_frame("Reset failed: " + reset.error().text());
    return command_result(command, "Session reset. Chat history cleared.");
  }
  if (command == "compact") {
    auto report = core->compact_agent_session(agent);
    if (!report) return ws_error_frame("Compaction failed: " + report.error().text());
    return command_result(command, *report);
  }
  if (command == "context") {
    auto report = agent_context_report(*core, agent);
    if (!report) return ws_error_frame("Context report failed: " + report.error().text());
    auto frame = command_result(command, format_context_report(*report));
    // The lower-case wire name is for the client; the message text carries the capitalized one.
    frame["context_pressure"] = context_pressure_wire(report->level);
    return frame;
  }
  if (command == "model") return model_command(*core, agent, command, args);
  if (command == "usage") return usage_command(*core, agent, command);
  if (command == "queue") {
    return command_result(command, agents.has_running_turn(agent)
                                       ? "Agent is processing a request..."
                                       : "Agent is idle.");
  }
  if (command == "stop") {
    // The result tells whether there was a run to cancel; finding none is a normal answer, not an
    // error frame.
    return command_result(
        command, agents.cancel_agent_run(agent) ? "Run cancelled." : "No active run to cancel.");
  }
  if (command == "budget") return command_result(command, budget_text(*core));
  if (command == "peers") {
    if (!core->config().network_enabled) return command_result(command, "KVN network disabled.");
    auto registry = core->peer_registry();
    // The network can be enabled in the configuration while no registry exists yet, which gets its
    // own answer instead of an empty peer list.
    if (!registry) return command_result(command, "KVN peer node not started.");
    std::string lines;
    for (const auto& peer : registry->list_peers()) {
      if (!lines.empty()) lines += '\n';
      lines += peer.node_id + " \u2014 " + peer.address + " (" +
               std::string(wire::peer_state_name(peer.state)) + ")";
    }
    return command_result(command, lines.empty() ? "No peers connected." : lines);
  }
  // The agents of other systems found by the start-up discovery or the API's, in list order.
  std::string lines;
  for (const auto& [key, card] : core->external_a2a_agents().snapshot()) {
    if (!lines.empty()) lines += '\n';
    lines += card.name + " \u2014 " + key;
  }
  return command_result(command, lines.empty() ? "No external A2A agents discovered." : lines);
}

}  // namespace velmiros::api
