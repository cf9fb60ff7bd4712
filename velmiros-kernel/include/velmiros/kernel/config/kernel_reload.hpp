// Applying a changed config.toml to a running kernel, and the two steps every configuration
// the kernel takes goes through first: normalisation (also at boot) and the reload checks.
//
// The kernel keeps the configuration it booted with for its whole life; a reload compares the
// file with that configuration (and a hot section also with what an earlier reload made live)
// and replaces only the separate live values, one at a time, each under its own lock. A file that
// cannot be loaded, or fails the checks, changes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "velmiros/kernel/approvals/approval_manager.hpp"
#include "velmiros/kernel/config/config_error.hpp"
#include "velmiros/kernel/config/config_reload.hpp"
#include "velmiros/kernel/turn_state/conversation_telemetry_slot.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::kernel {

// What a reload reaches of the running kernel. The kernel implements it over its live values;
// each call takes only that value's lock.
class ReloadableKernel {
 public:
  virtual ~ReloadableKernel() = default;

  // The configuration the kernel booted with (normalised); never replaced.
  virtual const types::KernelConfig& boot_config() const = 0;

  virtual void replace_adaptive_eco(const types::AdaptiveEcoConfig& settings) = 0;
  virtual ApprovalManager& approval_manager() = 0;
  // The cron scheduler's job limit.
  virtual void set_cron_job_limit(std::uint64_t max_jobs) = 0;
  // runtime::apply_provider_url_overrides under the model catalog's write lock.
  virtual void apply_provider_urls(const std::map<std::string, std::string>& provider_urls) = 0;
  // Consulted from then on when an agent's driver is resolved.
  virtual void replace_default_model_override(const types::DefaultModelConfig& model) = 0;
  // The snapshot the turns read their limits from.
  virtual void replace_runtime_limits(const types::RuntimeLimitsConfig& limits) = 0;
  // Later drivers are built with these settings, from an empty driver cache.
  virtual void reconfigure_llm_driver_factory(const types::LlmConfig& llm) = 0;
  virtual ConversationTelemetrySlot& conversation_telemetry() = 0;
  // The web tools and the browser's URL exemptions, from a reloaded `web` section.
  virtual void replace_web_config(const types::WebConfig& web) = 0;
  // The live local-voice settings (`local_voice_live`), changed in place under their exclusive
  // lock.
  virtual void update_local_voice(const std::function<void(types::LocalVoiceConfig&)>& change) = 0;
  // The configuration whose hot sections the last reload that applied them put live; none
  // before the first.
  virtual std::shared_ptr<const types::KernelConfig> applied_config() const = 0;
  virtual void record_applied_config(std::shared_ptr<const types::KernelConfig> config) = 0;
};

// Zero values take their defaults and values above their maximum the maximum (browser, web
// fetch, memory pool, adaptive eco, telemetry payloads); a blank shard mode becomes "single";
// the runtime limits are clamped and the [llm] section normalised.
void normalize_config(types::KernelConfig& config);

// Every failed check, in order: empty api_listen, more than 10000 cron jobs, an invalid approval
// policy, the peer network on without a shared secret. Empty: accepted.
std::vector<std::string> validate_config_for_reload(const types::KernelConfig& config);

// Re-reads config.toml from the boot configuration's home directory, checks it, applies the hot
// actions the boot configuration's reload mode allows (hot, hybrid), refreshes conversation
// telemetry, and returns the plan. The error texts: "Config file not found", the loader's
// failure, or "Validation failed: " and the failed checks joined with "; ".
std::expected<ReloadPlan, ConfigError> reload_config(ReloadableKernel& kernel);

}  // namespace velmiros::kernel
