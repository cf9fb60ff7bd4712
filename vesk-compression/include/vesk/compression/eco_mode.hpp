// Choosing an eco (compression) mode: from a configured name, from a user's own words, or from
// the content of the prompt; and the policy class of a project.
#pragma once

#include <string_view>
#include <vector>

#include "velmiros/base/env/env_map.hpp"
#include "vesk/compression/prompt_compressor.hpp"

namespace vesk::compression {

// The whole text, lower-cased, names a mode: "aggressive", "balanced" or "adaptive" (Balanced);
// anything else is Off. Nothing is trimmed.
EfficientMode parse_efficient_mode(std::string_view text);

// Free text such as "turn off eco" or "max savings", by phrase groups tested in the order Off,
// Aggressive, Balanced; text that holds none of the phrases is read as a mode name.
EfficientMode parse_eco_mode_phrase(std::string_view text);

struct ModeRecommendation {
  std::vector<std::string_view> reason_codes;  // always one of the kReason texts below
  float confidence = 0.0f;
  EfficientMode mode = EfficientMode::Off;
};

inline constexpr std::string_view kReasonBelowFloor = "below_compression_floor";
inline constexpr std::string_view kReasonStructured = "structured_or_code_heavy";
inline constexpr std::string_view kReasonGeneral = "general_prompt";
inline constexpr std::string_view kReasonLongProse = "long_prose_budget_pressure";

// A mode for the text judged by its length and by how much code, links and graph syntax it holds.
ModeRecommendation recommend_compression_mode(std::string_view text);

// "quality_preserve" for production-like project names, "cost_sensitive" for batch-like ones,
// else "default".
std::string_view compression_policy_class(std::string_view project_name);

// The switch VESK_ADAPTIVE_COMPRESSION, read on every call.
bool adaptive_compression_enabled(
    const velmiros::base::EnvMap& env = velmiros::base::process_env());

// A boolean switch of `env`: set, valid UTF-8 and on by the switch words.
bool env_switch_enabled(const velmiros::base::EnvMap& env, std::string_view name);

}  // namespace vesk::compression
