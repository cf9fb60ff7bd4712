// The running kernel as a reload reaches it: each hot action replaces one live value under that
// value's own lock; the configuration the kernel booted with is never replaced.
#include <mutex>

#include "velmiros/kernel/config/kernel_reload.hpp"
#include "velmiros/kernel/cron/cron_scheduler.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/runtime/llm/driver_factory.hpp"
#include "velmiros/runtime/llm/model_catalog.hpp"

namespace velmiros::kernel {
namespace {

// Adapts the running Kernel to the ReloadableKernel interface that the free reload_config works
// on. Each setter forwards one section to the part of the kernel that holds the live value, such
// as the agents or the cron scheduler. Kernel::reload_config builds an adapter on the stack for a
// single call; it holds just a reference, so it must not outlive the kernel.
class KernelReloadTarget final : public ReloadableKernel {
 public:
  explicit KernelReloadTarget(Kernel& kernel) : kernel_(kernel) {}

  const types::KernelConfig& boot_config() const override { return kernel_.config(); }
  // The kernel and its agents are each given the settings; updating one alone would leave the two
  // out of step.
  void replace_adaptive_eco(const types::AdaptiveEcoConfig& settings) override {
    kernel_.replace_adaptive_eco(settings);
    kernel_.agents().replace_adaptive_eco(settings);
  }
  ApprovalManager& approval_manager() override { return kernel_.approvals(); }
  void set_cron_job_limit(std::uint64_t max_jobs) override {
    kernel_.cron().set_max_jobs(max_jobs);
  }
  void apply_provider_urls(const std::map<std::string, std::string>& provider_urls) override {
    // The callback may be handed a null catalog, in which case the overrides are skipped without
    // an error.
    kernel_.agents().write_model_catalog([&](runtime::ModelCatalog* catalog) {
      if (catalog) runtime::apply_provider_url_overrides(*catalog, provider_urls);
    });
  }
  void replace_default_model_override(const types::DefaultModelConfig& model) override {
    kernel_.agents().set_default_model_override(model);
  }
  void replace_runtime_limits(const types::RuntimeLimitsConfig& limits) override {
    kernel_.agents().replace_runtime_limits(limits);
  }
  void reconfigure_llm_driver_factory(const types::LlmConfig& llm) override {
    // A kernel without a driver factory ignores the new settings.
    if (const auto& factory = kernel_.driver_factory()) {
      runtime::reconfigure_llm_driver_factory(*factory, llm);
    }
  }
  ConversationTelemetrySlot& conversation_telemetry() override {
    return kernel_.turn_state().telemetry;
  }
  void replace_local_voice(const types::LocalVoiceConfig& settings) override {
    kernel_.replace_local_voice(settings);
  }

 private:
  Kernel& kernel_;
};

}  // namespace

std::expected<ReloadPlan, std::string> Kernel::reload_config() {
  KernelReloadTarget target(*this);
  // The qualification is needed: inside this member the plain name would find the member itself,
  // not the free function.
  return kernel::reload_config(target);
}

}  // namespace velmiros::kernel
