// The account a finished turn leaves in its telemetry run.
#include "velmiros/kernel/turns/turn_run_outcome.hpp"

#include <cmath>

#include "velmiros/text/unicode_text.hpp"

namespace velmiros::kernel {
namespace {

// Turns a finished agent loop into the JSON record that closes its conversation run.
// finish_turn_conversation_run records the usage event if there is one, has turn_outcome_json
// combine the loop's result with the closing details, and ends the run with that. The outcome has
// the same top-level keys for every turn, since an absent value is written as null rather than
// left out.
constexpr std::size_t kReplyChars = 200000;

// JSON has no form for NaN or infinity, so these become null just as a missing value does.
nlohmann::json finite_or_null(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  // Both branches are spelled out as JSON so that the conditional has one type.
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json turn_outcome_json(const runtime::AgentLoopResult& result,
                                 const TurnRunClose& close) {
  nlohmann::json response;
  // A redacted run keeps only the length of the reply, never its text. Otherwise the text is kept
  // up to kReplyChars.
  if (close.redact) {
    response = {{"redacted", true}, {"chars", text::utf8_length(result.response)}};
  } else {
    response = std::string(text::utf8_prefix(result.response, kReplyChars));
  }
  const auto& usage = result.total_usage;
  // The fallback model and provider win over the ones in close, each by itself: with only
  // fallback_model set, the provider still comes from close.
  nlohmann::json outcome = {
      {"actual_model", or_null(result.fallback_model ? result.fallback_model : close.model)},
      {"actual_provider",
       or_null(result.fallback_provider ? result.fallback_provider : close.provider)},
      {"compression_savings_pct", result.compression_savings_pct},
      {"eco_semantic_score",
       finite_or_null(result.compression_semantic_score
                          ? std::optional<double>(*result.compression_semantic_score)
                          : std::nullopt)},
      {"estimated_cost_usd", finite_or_null(close.estimated_cost_usd)},
      {"graph_memory_receipt", result.prompt_receipt.has_value()},
      {"iterations", result.iterations},
      {"latency_ms", result.latency_ms},
      {"llm_fallback_note", or_null(result.llm_fallback_note)},
      {"outcome", runtime::agent_loop_outcome_name(result.outcome)},
      {"response", std::move(response)},
      {"silent", result.silent},
      {"total_usage",
       {{"input_tokens", usage.input_tokens},
        {"output_tokens", usage.output_tokens},
        {"cache_creation_input_tokens", result.cache_creation_input_tokens},
        {"cache_read_input_tokens", result.cache_read_input_tokens}}},
      {"usage_event_id", or_null(close.usage_event_id)}};
  return outcome;
}

void finish_turn_conversation_run(memory::ConversationRunHandle& run,
                                  const runtime::AgentLoopResult& result, TurnRunClose close) {
  // Recorded before the run is finished, so the event belongs to a run that is still open.
  if (close.usage_event_id) {
    memory::record_conversation_event(run, "usage_recorded",
                                      {{"usage_event_id", *close.usage_event_id}});
  }
  memory::finish_conversation_run_ok(run, turn_outcome_json(result, close));
}

}  // namespace velmiros::kernel
