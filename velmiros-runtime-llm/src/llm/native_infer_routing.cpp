// Whether a provider configuration goes to the native inference server, and where it is.
#include "velmiros/runtime/llm/native_infer_routing.hpp"

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
// Decides whether a provider and model pair belongs to the native inference server, and supplies
// that server's base URL and key. The pair is checked first, then the environment's address wins
// over the configured one, and either is normalized before it is returned. Names are trimmed and
// lowercased, so " VeskCode " with "veskcode/x" matches, while the model "veskcode-x" does not.
bool is_veskcode_stack(std::string_view provider, std::string_view model) {
  const std::string p = text::to_ascii_lower(text::trim_white_space(provider));
  const std::string m = text::to_ascii_lower(text::trim_white_space(model));
  return p == "veskcode" && (m == "veskcode" || m.starts_with("veskcode/"));
}

std::string normalize_native_infer_base(std::string_view url) {
  std::string out(text::trim_white_space(url));
  text::remove_trailing_repeated(out, "/");
  text::remove_trailing_repeated(out, "/velmir/v1/infer");
  text::remove_trailing_repeated(out, "/velmir/v1");
  text::remove_trailing_repeated(out, "/v1");
  return out;
}

std::optional<std::string> native_infer_url_from_env(const EnvLookup& env) {
  auto value = env("VELMIR_NATIVE_INFER_URL");
  if (!value) return std::nullopt;
  std::string trimmed(text::trim_white_space(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> native_infer_url_for_provider(std::string_view provider,
                                                         const std::optional<std::string>& base_url,
                                                         std::string_view model,
                                                         const EnvLookup& env) {
  if (!is_veskcode_stack(provider, model)) return std::nullopt;
  if (auto from_env = native_infer_url_from_env(env)) return normalize_native_infer_base(*from_env);
  if (base_url) return normalize_native_infer_base(*base_url);
  return std::nullopt;
}

std::optional<std::string> native_infer_api_key(const EnvLookup& env) {
  for (std::string_view name : {"VELMIR_NATIVE_INFER_API_KEY", "VELMIR_API_KEY"}) {
    if (auto value = env(name)) {
      std::string trimmed(text::trim_white_space(*value));
      // A blank first variable counts as unset, so the search moves on to the second.
      if (!trimmed.empty()) return trimmed;
    }
  }
  return std::nullopt;
}

}  // namespace velmiros::runtime
