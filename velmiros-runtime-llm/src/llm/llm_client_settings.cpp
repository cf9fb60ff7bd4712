// The [llm] section normalised for the driver factory, and the HTTP client built from it.
#include "velmiros/runtime/llm/llm_client_settings.hpp"

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

std::uint64_t bounded(std::uint64_t value, std::uint64_t fallback, std::uint64_t maximum) {
  if (value == 0) return fallback;
  return value > maximum ? maximum : value;
}

}  // namespace

void normalize_llm_config(types::LlmConfig& config) {
  const std::string isolation =
      text::unicode_lower(text::trim_white_space(config.driver_isolation));
  config.driver_isolation = isolation == "isolated" ? "isolated" : "shared";
  config.client_timeout_ms = bounded(config.client_timeout_ms, 120000, 600000);
  config.connect_timeout_ms = bounded(config.connect_timeout_ms, 10000, 120000);
  config.max_cached_drivers = bounded(config.max_cached_drivers, 64, 4096);
}

bool is_driver_isolation_isolated(const types::LlmConfig& config) {
  return text::iequals_ascii(config.driver_isolation, "isolated");
}

std::expected<SharedHttpClient, LlmError> build_llm_http_client(const types::LlmConfig& config) {
  // The client keeps only settings; nothing in building it can fail.
  HttpClientSettings settings;
  settings.user_agent = std::string(kLlmUserAgent);
  settings.timeout = std::chrono::milliseconds(config.client_timeout_ms);
  settings.connect_timeout = std::chrono::milliseconds(config.connect_timeout_ms);
  return std::make_shared<LlmHttpClient>(std::move(settings));
}

}  // namespace velmiros::runtime
