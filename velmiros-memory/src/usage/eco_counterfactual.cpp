// The JSON form of the adaptive eco comparison.
#include "velmiros/memory/usage/eco_counterfactual.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::memory {

std::string eco_counterfactual_json(const EcoCounterfactual& c) {
  // Every member by name, so that a member added to the record stops this from compiling until
  // it is written here and in the message reply's writer, which writes the same members.
  const auto& [applied_mode, original_tokens_est, applied_compressed_tokens_est,
               vs_off_tokens_saved, vs_off_savings_pct, recommended_mode,
               recommended_compressed_tokens_est, tokens_saved_delta_recommended_minus_applied,
               balanced_compressed_tokens_est, aggressive_extra_tokens_saved_vs_balanced] = c;
  // Keys in ascending order, as every JSON object the usage records write.
  nlohmann::json json;
  json["applied_mode"] = applied_mode;
  json["original_tokens_est"] = original_tokens_est;
  json["applied_compressed_tokens_est"] = applied_compressed_tokens_est;
  json["vs_off_tokens_saved"] = vs_off_tokens_saved;
  json["vs_off_savings_pct"] = vs_off_savings_pct;
  auto optional = [&](const char* key, const auto& value) {
    if (value) json[key] = *value;
  };
  optional("recommended_mode", recommended_mode);
  optional("recommended_compressed_tokens_est", recommended_compressed_tokens_est);
  optional("tokens_saved_delta_recommended_minus_applied",
           tokens_saved_delta_recommended_minus_applied);
  optional("balanced_compressed_tokens_est", balanced_compressed_tokens_est);
  optional("aggressive_extra_tokens_saved_vs_balanced", aggressive_extra_tokens_saved_vs_balanced);
  // Mode names are fixed words; replacing keeps the writer from throwing on a stray byte.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmiros::memory
