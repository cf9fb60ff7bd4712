// Native inference session mode and source hash.
#include "velmiros/runtime/hardening/native_infer_settings.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/runtime/llm/native_infer_routing.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {

// The variable is read only for a provider and model that qualify; it can turn the mode off but
// cannot turn it on for others.
bool infer_session_mode(bool inference_server_provider, std::string_view provider,
                        std::string_view model, const EnvLookup& env) {
  if (!inference_server_provider || !is_veskcode_stack(provider, model)) return false;
  const auto value = env("VELMIR_INFER_SESSION_MODE");
  if (!value) return true;
  const std::string mode = text::to_ascii_lower(text::trim_white_space(*value));
  // A blank value counts like an unset one. " ON " is trimmed and lowered to "on" and gives true;
  // "0", "off" or an unlisted word gives false.
  return mode.empty() || mode == "1" || mode == "on" || mode == "yes" || mode == "exp" ||
         mode == "true" || mode == "experimental";
}

std::optional<std::string> vesk_source_hash(const types::AgentManifest& manifest,
                                            const EnvLookup& env) {
  // The environment wins over the manifest, and within each the first name with a non-blank value
  // wins; a blank value falls through to the next name.
  for (const char* name : {"VESK_SOURCE_HASH", "VESK_BUNDLE_SHA256"}) {
    if (const auto value = env(name)) {
      const std::string_view trimmed = text::trim_white_space(*value);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  for (const char* key : {"vesk_source_hash", "vesk_bundle_sha256"}) {
    const auto it = manifest.metadata.find(key);
    // A metadata value of another type is passed over, since get_ref would throw on it.
    if (it == manifest.metadata.end() || !it->second.is_string()) continue;
    const std::string_view trimmed = text::trim_white_space(it->second.get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace velmiros::runtime
