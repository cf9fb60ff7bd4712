// What a changed configuration means for a running kernel: the comparison of the running
// configuration with a newly loaded one, sorted into changes that need a restart, changes that
// can be applied live, and changes that need nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::kernel {

// A change that the running kernel can take without a restart; one per changed section.
enum class HotAction : std::uint8_t {
  ReloadChannels,
  ReloadSkills,  // declared for the skills reload; never planned from the configuration
  UpdateUsageFooter,
  ReloadWebConfig,
  ReloadBrowserConfig,
  UpdateApprovalPolicy,
  UpdateCronConfig,
  UpdateWebhookConfig,
  ReloadExtensions,
  ReloadMcpServers,
  ReloadA2aConfig,
  ReloadFallbackProviders,
  ReloadProviderUrls,
  UpdateDefaultModel,
  UpdateRuntimeLimits,
  UpdateLlmConfig,
};

// The kind's name as the log shows it, such as "ReloadChannels".
std::string_view hot_action_name(HotAction action);

struct ReloadPlan {
  std::vector<std::string> restart_reasons;  // in detection order
  std::vector<HotAction> hot_actions;        // in detection order, each kind once
  std::vector<std::string> noop_changes;     // in detection order
  bool restart_required = false;

  // True when nothing changed at all.
  bool empty() const {
    return restart_reasons.empty() && hot_actions.empty() && noop_changes.empty();
  }
  bool operator==(const ReloadPlan&) const = default;
};

// Compares `current` (the configuration the kernel booted with) and `next` (loaded, normalised
// and validated) key by key in a fixed order. Keys outside that order are never compared. The
// API key is reported as changed without either value.
//
// `applied`, when given, is the configuration whose hot sections an earlier reload put live: a
// hot section also counts as changed when it differs from that one, so a value edited back to
// its boot value is applied again instead of leaving the earlier live value in place.
ReloadPlan plan_config_reload(const types::KernelConfig& current, const types::KernelConfig& next,
                              const types::KernelConfig* applied = nullptr);

// Writes the plan to the log (target velmiros_kernel::config_reload).
void log_reload_plan(const ReloadPlan& plan);

}  // namespace velmiros::kernel
