// The kernel's configuration hot reload.
#include "velmiros/kernel/config/kernel_reload.hpp"

#include <algorithm>

#include "text_file.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/config/config.hpp"
#include "velmiros/runtime/llm/llm_client_settings.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

// Rereads config.toml while the kernel runs and carries over what can change live. reload_config
// loads, normalizes and validates the file before it touches the kernel, so a refused file leaves
// the running values alone. It then plans the reload by comparing the new configuration with the
// booted one and, in the Hot and Hybrid modes, with the one last recorded as applied. In those
// modes apply_hot_action hands the matching section to the kernel for each planned action.
// Adaptive eco and conversation telemetry are passed on outside the plan, whatever the mode.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

// A logger name of its own lets refused reloads be filtered apart from the kernel's other
// messages.
const base::Logger& config_reload_logger() {
  static const base::Logger instance("velmiros_kernel::config_reload");
  return instance;
}

using base::LogLevel;

// The message in validate_config_for_reload spells this number out, so the two must change
// together.
constexpr std::uint64_t kMaxCronJobs = 10000;
constexpr std::string_view kListenVariable = "MARLQUIN_LISTEN";

// Zero takes `zero_value`, anything above `max` becomes `max`.
template <typename T>
void zero_or_cap(T& value, T zero_value, T max) {
  // Zero is replaced before the cap is applied. With a zero value of 30 and a maximum of 300, 0
  // becomes 30, 45 stays 45 and 900 becomes 300. A zero value of 0 leaves just the cap.
  if (value == 0) value = zero_value;
  value = std::min(value, max);
}

// The separator is added once the result holds text, so there is none at either end: "a" and "b"
// with "; " give "a; b", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

void log_kernel(std::string_view message) {
  logger().info(message);
}

void apply_hot_action(HotAction action, const types::KernelConfig& next, ReloadableKernel& kernel) {
  switch (action) {
    case HotAction::UpdateApprovalPolicy:
      log_kernel("Hot-reload: updating approval policy");
      kernel.approval_manager().update_policy(next.approval);
      return;
    case HotAction::UpdateCronConfig:
      log_kernel(
          "Hot-reload: updating cron config (max_jobs=" + std::to_string(next.max_cron_jobs) + ")");
      kernel.set_cron_job_limit(next.max_cron_jobs);
      return;
    case HotAction::ReloadProviderUrls:
      log_kernel("Hot-reload: applying provider URL overrides");
      kernel.apply_provider_urls(next.provider_urls);
      return;
    case HotAction::UpdateDefaultModel:
      log_kernel("Hot-reload: updating default model to " + next.default_model.provider + "/" +
                 next.default_model.model);
      kernel.replace_default_model_override(next.default_model);
      return;
    case HotAction::UpdateRuntimeLimits:
      log_kernel("Hot-reload: updating runtime_limits snapshot");
      kernel.replace_runtime_limits(next.runtime_limits);
      return;
    case HotAction::ReloadWebConfig:
      log_kernel("Hot-reload: rebuilding the web tools ([web])");
      kernel.replace_web_config(next.web);
      return;
    case HotAction::UpdateLlmConfig:
      log_kernel("Hot-reload: updating LLM driver factory ([llm])");
      kernel.reconfigure_llm_driver_factory(next.llm);
      return;
    // An action without a case above is logged and changes nothing, so a new hot action takes
    // effect only once it has a case here.
    default:
      log_kernel("Hot-reload: action " + std::string(hot_action_name(action)) +
                 " noted but not yet auto-applied");
      return;
  }
}

// The error is logged first and then moved into the result; in the other order the log would get a
// moved-from string.
std::unexpected<ConfigError> refuse(ConfigErrorKind kind, std::string error) {
  config_reload_logger().error("Config reload refused; the running configuration stays in force",
                               {{"error", error}});
  return std::unexpected(ConfigError::of(kind, std::move(error)));
}

}  // namespace

// Corrects values in place without a message. It runs before validation and planning, so both see
// the corrected numbers and not the ones written in the file.
void normalize_config(types::KernelConfig& c) {
  zero_or_cap<std::uint64_t>(c.browser.timeout_secs, 30, 300);
  zero_or_cap<std::uint64_t>(c.browser.max_sessions, 3, 100);
  zero_or_cap<std::uint64_t>(c.web.fetch.max_response_bytes, 5000000, 50000000);
  zero_or_cap<std::uint64_t>(c.web.fetch.timeout_secs, 30, 120);
  zero_or_cap<std::uint64_t>(c.memory.max_connections, 16, 512);
  zero_or_cap<std::uint64_t>(c.memory.acquire_timeout_ms, 30000, 120000);
  zero_or_cap<std::uint64_t>(c.memory.busy_timeout_ms, 5000, 300000);
  // Blank or white-space text becomes "single"; any other text is kept exactly as written,
  // surrounding spaces included.
  if (text::trim_white_space(c.memory.shard_mode).empty()) c.memory.shard_mode = "single";

  types::AdaptiveEcoConfig& eco = c.adaptive_eco;
  zero_or_cap<std::uint32_t>(eco.enforce_min_consecutive_turns, 1, 64);
  zero_or_cap<std::uint32_t>(eco.circuit_breaker_window, 12, 256);
  zero_or_cap<std::uint32_t>(eco.circuit_breaker_min_below_floor, 1, 256);
  // Zero stays zero here and in the next line, and the cap of 2592000 seconds is 30 days.
  zero_or_cap<std::uint64_t>(eco.post_circuit_cooldown_secs, 0, 2592000);
  zero_or_cap<std::uint64_t>(eco.min_secs_between_enforced_changes, 0, 2592000);
  zero_or_cap<std::uint64_t>(eco.provider_prompt_cache_ttl_secs, 300, 604800);
  zero_or_cap<std::uint32_t>(eco.circuit_breaker_extra_window_when_prompt_cache, 0, 256);
  eco.semantic_floor = std::clamp(eco.semantic_floor, 0.0f, 1.0f);

  zero_or_cap<std::uint64_t>(c.conversation_telemetry.max_event_payload_bytes, 4096, 4194304);
  types::clamp_runtime_limits(c.runtime_limits);
  runtime::normalize_llm_config(c.llm);
}

// Gathers every problem instead of stopping at the first, so one attempt shows all that must be
// corrected. An empty list means the configuration is accepted.
std::vector<std::string> validate_config_for_reload(const types::KernelConfig& config) {
  std::vector<std::string> errors;
  if (config.api_listen.empty()) errors.emplace_back("api_listen cannot be empty");
  // 10000 itself passes and 10001 is refused. Unlike the numbers in normalize_config, this one is
  // not quietly capped.
  if (config.max_cron_jobs > kMaxCronJobs) {
    errors.emplace_back("max_cron_jobs exceeds reasonable limit (10000)");
  }
  if (auto policy_error = validate_approval_policy(config.approval)) {
    errors.push_back("approval policy: " + *policy_error);
  }
  // An empty secret matters only with the network on; with it off the secret is not checked.
  if (config.network_enabled && config.network.shared_secret.empty()) {
    errors.emplace_back("network_enabled is true but network.shared_secret is empty");
  }
  return errors;
}

std::expected<ReloadPlan, ConfigError> reload_config(ReloadableKernel& kernel) {
  const types::KernelConfig& boot = kernel.boot_config();
  const std::filesystem::path path = boot.home_dir / "config.toml";
  // A missing file is returned directly and not through refuse, so it leaves no error in the log.
  if (!has_metadata(path)) {
    return std::unexpected(ConfigError::of(ConfigErrorKind::NotFound, "Config file not found"));
  }

  auto loaded = load_config_checked(path);
  if (!loaded) return refuse(ConfigErrorKind::Load, std::move(loaded.error().message));
  types::KernelConfig next = std::move(*loaded);
  normalize_config(next);
  // A daemon whose address came from MARLQUIN_LISTEN keeps it at a restart too: the file's
  // address is not the one that would change.
  if (auto listen = base::process_env().get(std::string(kListenVariable));
      listen && text::is_valid_utf8(*listen)) {
    // With the booted address copied in, the plan sees no change of address. As this precedes
    // validation, an empty api_listen in the file does not refuse the reload either.
    next.api_listen = boot.api_listen;
  }
  if (auto errors = validate_config_for_reload(next); !errors.empty()) {
    return refuse(ConfigErrorKind::Invalid, "Validation failed: " + joined(errors, "; "));
  }

  // The first write to the live kernel. Whatever can refuse the reload has to stay above this
  // line, or a refusal would leave the kernel partly changed.
  kernel.replace_adaptive_eco(next.adaptive_eco);
  // The mode comes from the booted configuration, so a new reload.mode in the file does not govern
  // this reload.
  const types::ReloadMode mode = boot.reload.mode;
  const bool hot = mode == types::ReloadMode::Hot || mode == types::ReloadMode::Hybrid;
  // Outside the hot modes this is null and the plan has the booted configuration alone to compare
  // with. The local shared pointer keeps the object alive while the plan uses the raw pointer.
  const std::shared_ptr<const types::KernelConfig> applied =
      hot ? kernel.applied_config() : nullptr;
  ReloadPlan plan = plan_config_reload(boot, next, applied.get());
  log_reload_plan(plan);

  if (hot) {
    for (HotAction action : plan.hot_actions) apply_hot_action(action, next, kernel);
    // Recorded after the actions have run, and only if there were some, so that a later reload
    // compares with what is now live. It stores a copy because next is still needed below.
    if (!plan.hot_actions.empty()) {
      kernel.record_applied_config(std::make_shared<const types::KernelConfig>(next));
    }
  }
  kernel.conversation_telemetry().refresh(next.conversation_telemetry, next.data_dir);
  return plan;
}

}  // namespace velmiros::kernel
