// The adaptive eco comparison of one turn: what the applied compression mode saved and what the
// other modes would have saved, written as JSON into `adaptive_eco_events.counterfactual_json`
// and into the turn summary the dashboard receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmiros::memory {

struct EcoCounterfactual {
  std::string applied_mode;  // "off", "balanced" or "aggressive"
  std::uint64_t original_tokens_est = 0;
  std::uint64_t applied_compressed_tokens_est = 0;
  std::uint64_t vs_off_tokens_saved = 0;
  std::uint8_t vs_off_savings_pct = 0;
  std::optional<std::string> recommended_mode;
  std::optional<std::uint64_t> recommended_compressed_tokens_est;
  std::optional<std::int64_t> tokens_saved_delta_recommended_minus_applied;
  std::optional<std::uint64_t> balanced_compressed_tokens_est;
  std::optional<std::uint64_t> aggressive_extra_tokens_saved_vs_balanced;
};

// One compact JSON object, members in declaration order, absent ones left out.
std::string eco_counterfactual_json(const EcoCounterfactual& counterfactual);

}  // namespace velmiros::memory
