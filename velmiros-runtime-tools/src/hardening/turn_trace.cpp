// The turn trace event and reply compression.
#include "velmiros/runtime/hardening/turn_trace.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_switch.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/compression/eco_mode.hpp"

namespace velmiros::runtime {
namespace {

// JSON has no form for NaN or infinity, so these become null, just like a missing value. Readers
// of the event therefore see either a number or null under these keys.
nlohmann::json finite_or_null(std::optional<float> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return static_cast<double>(*value);
}

// Off leaves the switch by break and shares the final return with a value outside the enumerators.
// Without a default label, a compiler can warn when a new mode is not handled.
std::string_view mode_text(vesk::compression::EfficientMode mode) {
  switch (mode) {
    case vesk::compression::EfficientMode::Balanced:
      return "balanced";
    case vesk::compression::EfficientMode::Aggressive:
      return "aggressive";
    case vesk::compression::EfficientMode::Off:
      break;
  }
  return "off";
}

}  // namespace

nlohmann::json build_turn_trace_event(
    std::string_view agent_id, const std::optional<types::OrchestrationContext>& context,
    const std::optional<vesk::compression::CompressionMetrics>& compression,
    const std::optional<nlohmann::json>& adaptive_eco) {
  // Each object's members are made in the order of their keys, each at the end: no key is
  // looked for first or made twice, and none goes in by a walk down the object's tree.
  using Members = nlohmann::json::object_t;
  // The end hint saves the search only while each key sorts after the last one added. A new member
  // must go in at its sorted place, and a key that is already there would keep its old value.
  const auto add = [](Members& members, std::string_view key, nlohmann::json value) {
    members.emplace_hint(members.end(), key, std::move(value));
  };
  Members event;
  // Optional parts are left out entirely when absent, not written as null. An empty trace id
  // counts as absent too.
  if (adaptive_eco) add(event, "adaptive_eco", *adaptive_eco);
  add(event, "agent_id", agent_id);
  if (compression) {
    Members members;
    add(members, "compressed_tokens_est", compression->compressed_tokens);
    add(members, "elapsed_ms", compression->elapsed_ms);
    add(members, "mode", mode_text(compression->mode));
    add(members, "original_tokens_est", compression->original_tokens);
    add(members, "savings_ratio_pct", finite_or_null(compression->savings_pct));
    add(members, "semantic_preservation_score",
        finite_or_null(compression->semantic_preservation_score));
    add(members, "tokens_saved_est", compression->tokens_saved);
    add(event, "compression", std::move(members));
  }
  if (context && !context->trace_id.empty()) add(event, "trace_id", context->trace_id);
  return nlohmann::json(std::move(event));
}

// Compression is opt-in, and the reply comes back unchanged when the switch is off or the reply is
// blank.
std::string apply_output_compression(std::string reply, const EnvLookup& env) {
  const auto switch_value = env("VESK_OUTPUT_COMPRESSION");
  if (!switch_value || !base::is_switch_on(*switch_value)) return reply;
  if (text::trim_white_space(reply).empty()) return reply;
  auto mode = vesk::compression::EfficientMode::Balanced;
  // Without a mode variable the mode stays Balanced. With one, the parsed phrase decides, and a
  // result of Off cancels the compression even though the main switch is on.
  if (const auto mode_value = env("VESK_OUTPUT_COMPRESSION_MODE")) {
    mode = vesk::compression::parse_eco_mode_phrase(text::trim_white_space(*mode_value));
    if (mode == vesk::compression::EfficientMode::Off) return reply;
  }
  return vesk::compression::compress_prompt_text(reply, mode).text;
}

}  // namespace velmiros::runtime
