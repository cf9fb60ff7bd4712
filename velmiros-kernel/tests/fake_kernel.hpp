// A stand-in for the running kernel that the reload tests apply configurations to.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/kernel/config/kernel_reload.hpp"

namespace velmiros::kernel::testing {

// The live values of a kernel, each set by one call, and the calls in order.
class FakeKernel : public ReloadableKernel {
 public:
  // boot_ is declared before approvals_, so the configuration has been moved in by the time its
  // approval section is read. The predicate passed along answers true for "file_read" and false
  // for every other tool name.
  explicit FakeKernel(types::KernelConfig boot)
      : boot_(std::move(boot)),
        approvals_(boot_.approval, [](std::string_view tool) { return tool == "file_read"; }) {}

  const types::KernelConfig& boot_config() const override { return boot_; }
  void replace_adaptive_eco(const types::AdaptiveEcoConfig& s) override {
    // The label goes in before the value is stored, as in the other setters, so a test can check
    // both the order of the steps and what they left behind.
    calls.push_back("adaptive_eco");
    adaptive_eco = s;
  }
  ApprovalManager& approval_manager() override { return approvals_; }
  void set_cron_job_limit(std::uint64_t max_jobs) override {
    // The value is part of the label: a limit of 5 is logged as "cron=5" and kept nowhere else.
    calls.push_back("cron=" + std::to_string(max_jobs));
  }
  void apply_provider_urls(const std::map<std::string, std::string>& urls) override {
    calls.push_back("provider_urls");
    provider_urls = urls;
  }
  void replace_default_model_override(const types::DefaultModelConfig& m) override {
    // Just the provider and the model reach the log; a change in another field of the override
    // leaves the same entry.
    calls.push_back("default_model=" + m.provider + "/" + m.model);
  }
  void replace_runtime_limits(const types::RuntimeLimitsConfig& l) override {
    calls.push_back("runtime_limits");
    runtime_limits = l;
  }
  void reconfigure_llm_driver_factory(const types::LlmConfig& llm) override {
    calls.push_back("llm=" + std::to_string(llm.max_cached_drivers));
  }
  // Handed out by reference and not logged, like approval_manager(), so a reload's work on either
  // must be checked on the object itself and not in `calls`.
  ConversationTelemetrySlot& conversation_telemetry() override { return telemetry_; }
  void replace_web_config(const types::WebConfig& web) override {
    std::string hosts;
    // Hosts "a" and "b" give "web=a,b"; an empty list still leaves an entry, the bare "web=".
    for (const auto& host : web.fetch.ssrf_allowed_hosts)
      hosts += (hosts.empty() ? "" : ",") + host;
    calls.push_back("web=" + hosts);
  }
  void update_local_voice(const std::function<void(types::LocalVoiceConfig&)>& change) override {
    calls.push_back("local_voice");
    // The first change starts from a default LocalVoiceConfig, and later ones build on what
    // earlier ones left.
    if (!local_voice) local_voice.emplace();
    change(*local_voice);
  }

  // Null until a configuration is recorded. Neither this nor the recording adds to `calls`.
  std::shared_ptr<const types::KernelConfig> applied_config() const override { return applied; }
  void record_applied_config(std::shared_ptr<const types::KernelConfig> config) override {
    applied = std::move(config);
  }

  std::vector<std::string> calls;
  std::shared_ptr<const types::KernelConfig> applied;
  // An empty optional means the setter was not called. provider_urls has no such state: when it is
  // empty, only `calls` tells an applied empty map from none at all.
  std::optional<types::AdaptiveEcoConfig> adaptive_eco;
  std::map<std::string, std::string> provider_urls;
  std::optional<types::RuntimeLimitsConfig> runtime_limits;
  std::optional<types::LocalVoiceConfig> local_voice;

 private:
  types::KernelConfig boot_;
  ApprovalManager approvals_;
  ConversationTelemetrySlot telemetry_;
};

inline types::KernelConfig boot_config(std::string_view reload_mode = "hybrid") {
  // A copy, so setting the mode leaves the shared defaults untouched.
  types::KernelConfig config = *types::default_kernel_config();
  // The parsed result is dereferenced unchecked, so reload_mode must be a name the parser accepts.
  config.reload.mode = *document::parse_written_name<types::ReloadMode>(reload_mode);
  normalize_config(config);
  return config;
}

}  // namespace velmiros::kernel::testing
