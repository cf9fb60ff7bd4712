// The JSON form of the adaptive eco comparison.
#include "velmiros/memory/eco_counterfactual.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::memory {

std::string eco_counterfactual_json(const EcoCounterfactual& c) {
  nlohmann::ordered_json json;
  json["applied_mode"] = c.applied_mode;
  json["original_tokens_est"] = c.original_tokens_est;
  json["applied_compressed_tokens_est"] = c.applied_compressed_tokens_est;
  json["vs_off_tokens_saved"] = c.vs_off_tokens_saved;
  json["vs_off_savings_pct"] = c.vs_off_savings_pct;
  auto optional = [&](const char* key, const auto& value) {
    if (value) json[key] = *value;
  };
  optional("recommended_mode", c.recommended_mode);
  optional("recommended_compressed_tokens_est", c.recommended_compressed_tokens_est);
  optional("tokens_saved_delta_recommended_minus_applied",
           c.tokens_saved_delta_recommended_minus_applied);
  optional("balanced_compressed_tokens_est", c.balanced_compressed_tokens_est);
  optional("aggressive_extra_tokens_saved_vs_balanced",
           c.aggressive_extra_tokens_saved_vs_balanced);
  // Mode names are fixed words; replacing keeps the writer from throwing on a stray byte.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmiros::memory
