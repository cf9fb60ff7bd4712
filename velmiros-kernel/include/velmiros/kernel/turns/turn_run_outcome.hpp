// How a finished turn closes its conversation-telemetry run: the link to the usage record it
// stored, and the account of what the turn did, written as the run's outcome.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "velmiros/memory/telemetry/conversation_telemetry.hpp"
#include "velmiros/runtime/loop/agent_loop.hpp"

namespace velmiros::kernel {

struct TurnRunClose {
  // The model and provider that answered; none for an agent that calls no model.
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> usage_event_id;
  double estimated_cost_usd = 0.0;
  // The telemetry setting as it is now, not as it was when the run was opened.
  bool redact = false;
};

// The fourteen members of the account (keys in byte order): the outcome, the iterations, the
// model, the latency, the tokens, the compression, memory and eco figures, the cost and the
// reply (its first 200,000 characters, or only its length when bodies are redacted).
nlohmann::json turn_outcome_json(const runtime::AgentLoopResult& result, const TurnRunClose& close);

// Records "usage_recorded" when a usage record was stored, then closes the run as ok.
void finish_turn_conversation_run(memory::ConversationRunHandle& run,
                                  const runtime::AgentLoopResult& result, TurnRunClose close);

}  // namespace velmiros::kernel
