// The reload plan: which changed keys need a restart, which can be applied, which need nothing.
#include "velmiros/kernel/config/config_reload.hpp"

#include <array>

#include "velmiros/base/log/log.hpp"
#include "velmiros/types/config/json_form.hpp"

namespace velmiros::kernel {
namespace {

// Compares two configurations field by field and sorts the differences into restart reasons, hot
// actions and changes that need no action. plan_config_reload passes each comparison to a
// PlanBuilder, which records the ones that changed in call order, and log_reload_plan writes out a
// finished plan. Nothing is applied here: the plan only describes what has to happen.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::config_reload");
  return instance;
}

// hot_action_name indexes this table by the enumerator's number, so the order must match
// HotAction. Too few names would still compile and leave empty ones at the end.
constexpr std::array<std::string_view, 16> kHotActionNames = {
    "ReloadChannels",      "ReloadSkills",         "UpdateUsageFooter",   "ReloadWebConfig",
    "ReloadBrowserConfig", "UpdateApprovalPolicy", "UpdateCronConfig",    "UpdateWebhookConfig",
    "ReloadExtensions",    "ReloadMcpServers",     "ReloadA2aConfig",     "ReloadFallbackProviders",
    "ReloadProviderUrls",  "UpdateDefaultModel",   "UpdateRuntimeLimits", "UpdateLlmConfig",
};

// A section changed when its compact JSON form changed. A section that cannot be written as
// JSON (a path that is not Unicode) is compared as a record instead.
template <typename T>
bool section_changed(const T& current, const T& next) {
  auto a = types::to_json_text(current);
  auto b = types::to_json_text(next);
  // The texts decide only when both sides could be written; if either failed, the records' own
  // equality is used.
  if (a && b) return *a != *b;
  return !(current == next);
}

// Paths compare by their components; a trailing separator adds an empty one, which is ignored.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  auto skip_empty = [](auto& it, const std::filesystem::path& p) {
    while (it != p.end() && it->empty()) ++it;
  };
  while (true) {
    skip_empty(ia, a);
    skip_empty(ib, b);
    // Equal only if both paths run out together. /srv/data/ and /srv/data match once the empty
    // last component is skipped, while /srv and /srv/data do not. Nothing is normalized, so a/./b
    // differs from a/b.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

// The text brings its own separator: "log_level: " with info and debug gives "log_level: info ->
// debug".
std::string with_values(std::string_view text, std::string_view current, std::string_view next) {
  return std::string(text) + std::string(current) + " -> " + std::string(next);
}

// Gathers the plan in three separate lists. The restart flag is raised only together with a
// reason, so the two agree. Message arguments are built by the caller even when nothing changed.
class PlanBuilder {
 public:
  void restart(bool changed, std::string reason) {
    if (!changed) return;
    plan_.restart_reasons.push_back(std::move(reason));
    plan_.restart_required = true;
  }
  void hot(bool changed, HotAction action) {
    if (changed) plan_.hot_actions.push_back(action);
  }
  void noop(bool changed, std::string text) {
    if (changed) plan_.noop_changes.push_back(std::move(text));
  }
  // Moves the plan out, so it has to be the last call on the builder.
  ReloadPlan take() { return std::move(plan_); }

 private:
  ReloadPlan plan_;
};

}  // namespace

// The index is not range-checked; the action must be one of the named enumerators.
std::string_view hot_action_name(HotAction action) {
  return kHotActionNames[static_cast<std::size_t>(action)];
}

// cur is the configuration from boot and applied, which may be null, holds what earlier reloads
// made live. Only the hot fields look at applied; the restart and no-op fields compare cur with
// next alone.
ReloadPlan plan_config_reload(const types::KernelConfig& cur, const types::KernelConfig& next,
                              const types::KernelConfig* applied) {
  PlanBuilder p;
  // A hot section is planned when the file differs from the boot value (reported again until a
  // restart) or from the value an earlier reload made live.
  auto section = [&](auto member) {
    // The second comparison catches a value that was changed and then set back. With A at boot, B
    // live and A in the file again, cur equals next, but applied differs, so the action that
    // restores A is still planned.
    return section_changed(cur.*member, next.*member) ||
           (applied != nullptr && section_changed(applied->*member, next.*member));
  };
  // The same rule for fields compared directly with their own operator instead of through JSON.
  auto value = [&](auto member) {
    return cur.*member != next.*member || (applied != nullptr && applied->*member != next.*member);
  };
  p.restart(cur.api_listen != next.api_listen,
            with_values("api_listen changed: ", cur.api_listen, next.api_listen));
  // The reason leaves out both values because log_reload_plan writes reasons to the log, where the
  // key must not appear.
  p.restart(cur.api_key != next.api_key, "api_key changed");
  p.restart(cur.network_enabled != next.network_enabled, "network_enabled changed");
  p.restart(section_changed(cur.network, next.network), "network config changed");
  p.restart(section_changed(cur.memory, next.memory), "memory config changed");
  p.hot(section(&types::KernelConfig::default_model), HotAction::UpdateDefaultModel);
  // Compared by components, so adding a trailing slash in the file does not demand a restart.
  p.restart(!same_path(cur.home_dir, next.home_dir),
            with_values("home_dir changed: ", cur.home_dir.string(), next.home_dir.string()));
  p.restart(!same_path(cur.data_dir, next.data_dir),
            with_values("data_dir changed: ", cur.data_dir.string(), next.data_dir.string()));
  p.restart(section_changed(cur.vault, next.vault), "vault config changed");
  p.hot(section(&types::KernelConfig::channels), HotAction::ReloadChannels);
  p.hot(value(&types::KernelConfig::usage_footer), HotAction::UpdateUsageFooter);
  p.hot(section(&types::KernelConfig::web), HotAction::ReloadWebConfig);
  p.hot(section(&types::KernelConfig::browser), HotAction::ReloadBrowserConfig);
  p.hot(section(&types::KernelConfig::approval), HotAction::UpdateApprovalPolicy);
  p.hot(value(&types::KernelConfig::max_cron_jobs), HotAction::UpdateCronConfig);
  p.hot(section(&types::KernelConfig::runtime_limits), HotAction::UpdateRuntimeLimits);
  p.hot(section(&types::KernelConfig::llm), HotAction::UpdateLlmConfig);
  p.hot(section(&types::KernelConfig::webhook_triggers), HotAction::UpdateWebhookConfig);
  p.hot(section(&types::KernelConfig::extensions), HotAction::ReloadExtensions);
  p.hot(section(&types::KernelConfig::mcp_servers), HotAction::ReloadMcpServers);
  p.hot(section(&types::KernelConfig::a2a), HotAction::ReloadA2aConfig);
  p.hot(section(&types::KernelConfig::fallback_providers), HotAction::ReloadFallbackProviders);
  // The two maps are sorted by key, so equality is equality of their sets of pairs.
  p.hot(value(&types::KernelConfig::provider_urls), HotAction::ReloadProviderUrls);
  p.noop(section_changed(cur.dashboard, next.dashboard),
         "dashboard config changed (Home folder editor; applies immediately)");
  // As with api_key, only the fact of the change is recorded, since this text is logged as well.
  p.noop(cur.provider_api_keys != next.provider_api_keys,
         "provider_api_keys changed (takes effect on next driver init)");
  p.noop(cur.log_level != next.log_level,
         with_values("log_level: ", cur.log_level, next.log_level));
  p.noop(cur.language != next.language, with_values("language: ", cur.language, next.language));
  p.noop(cur.mode != next.mode, with_values("mode: ", document::printed_name(cur.mode),
                                            document::printed_name(next.mode)));
  return p.take();
}

// A required restart does not hide the rest: all reasons go into one warning, then the hot actions
// and no-op changes follow line by line. The "no changes" message appears only when all three
// kinds are absent.
void log_reload_plan(const ReloadPlan& plan) {
  using base::LogLevel;
  if (plan.restart_required) {
    std::string joined;
    for (const auto& reason : plan.restart_reasons) {
      if (!joined.empty()) joined += "; ";
      joined += reason;
    }
    logger().warn("config reload: restart required — " + joined);
  } else if (plan.hot_actions.empty() && plan.noop_changes.empty()) {
    logger().info("config reload: no changes detected");
    return;
  }
  for (HotAction action : plan.hot_actions) {
    logger().info("config reload: hot-reload action queued — " +
                  std::string(hot_action_name(action)));
  }
  for (const auto& text : plan.noop_changes) {
    logger().info("config reload: no-op change — " + text);
  }
}

}  // namespace velmiros::kernel
