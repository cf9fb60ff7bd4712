// Choosing an eco mode from a name, a user's words or the prompt, and a project's policy class.
#include "vesk/compression/eco_mode.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "velmiros/base/env/env_switch.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace vesk::compression {
namespace {

// Chooses a compression mode by ordered substring tests on words, or by the density of code-like
// marks in a prompt, and sorts project names into policy classes the same way. In each chain of
// tests the first match wins, so the order of the tests is part of the result.
// parse_eco_mode_phrase falls back on parse_efficient_mode, and the environment switch helper here
// also serves the profile code.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  return std::ranges::any_of(phrases, [&](auto p) { return text.find(p) != text.npos; });
}

}  // namespace

EfficientMode parse_efficient_mode(std::string_view text) {
  const std::string name = velmiros::text::unicode_lower(text);
  if (name == "aggressive") return EfficientMode::Aggressive;
  if (name == "balanced" || name == "adaptive") return EfficientMode::Balanced;
  return EfficientMode::Off;
}

EfficientMode parse_eco_mode_phrase(std::string_view text) {
  const std::string lower = velmiros::text::to_ascii_lower(text);
  // Off is tested first so that a refusal wins over a mode named in the same text: "turn off eco,
  // it is too aggressive" gives Off.
  if (contains_any(lower, {"disable compression", "no compression", "compression off", "eco off",
                           "turn off eco", "off mode"}))
    return EfficientMode::Off;
  if (contains_any(lower,
                   {"aggressive", "max savings", "highest savings", "ultra eco", "eco aggressive"}))
    return EfficientMode::Aggressive;
  if (contains_any(lower,
                   {"balanced", "default eco", "eco balanced", "enable eco", "compression on"}))
    return EfficientMode::Balanced;
  // "adaptive" is in none of the phrase groups, so it gets its Balanced here, and only when it is
  // the whole text.
  return parse_efficient_mode(lower);
}

ModeRecommendation recommend_compression_mode(std::string_view text) {
  if (text.size() < kCompressionFloorBytes) {
    return {{kReasonBelowFloor}, 0.88f, EfficientMode::Off};
  }
  constexpr std::array<std::pair<std::string_view, float>, 6> kWeights = {{{"```", 0.08f},
                                                                           {"http://", 0.04f},
                                                                           {"https://", 0.04f},
                                                                           {"::", 0.01f},
                                                                           {"R ", 0.02f},
                                                                           {".vesk", 0.03f}}};
  float weighted = 0.0f;
  for (const auto& [needle, weight] : kWeights) {
    weighted += static_cast<float>(velmiros::text::count_occurrences(text, needle)) * weight;
  }
  const float density = std::clamp(weighted / static_cast<float>(text.size()) * 600.0f, 0.0f, 1.0f);
  if (density > 0.32f) return {{kReasonStructured}, 0.72f, EfficientMode::Balanced};
  if (text.size() < 1680) return {{kReasonGeneral}, 0.62f, EfficientMode::Balanced};
  return {{kReasonLongProse}, 0.58f, EfficientMode::Aggressive};
}

std::string_view compression_policy_class(std::string_view project_name) {
  const std::string lower = velmiros::text::to_ascii_lower(project_name);
  // The quality words come first, so "release-batch" is quality_preserve. They match anywhere in
  // the name, also inside a longer word.
  if (contains_any(lower, {"prod", "customer", "staging", "release"})) return "quality_preserve";
  if (contains_any(lower, {"batch", "ci", "cron", "scaled"})) return "cost_sensitive";
  return "default";
}

bool env_switch_enabled(const velmiros::base::EnvMap& env, std::string_view name) {
  const auto value = env.get(name);
  // An unset variable or one with invalid UTF-8 counts as off, and is_switch_on sees valid text
  // only.
  return value && velmiros::text::is_valid_utf8(*value) && velmiros::base::is_switch_on(*value);
}

bool adaptive_compression_enabled(const velmiros::base::EnvMap& env) {
  return env_switch_enabled(env, "VESK_ADAPTIVE_COMPRESSION");
}

}  // namespace vesk::compression
