// Adapts the kernel's services to the interfaces the API server holds.
#include "velmiros/desktop/kernel_api_view.hpp"

#include "velmiros/api/app_state.hpp"
#include "velmiros/kernel/kernel.hpp"
#include "velmiros/memory/substrate.hpp"

namespace velmiros::desktop {
namespace {

// Gives the API server narrow views of a running kernel, gathered in one ApiKernel by
// make_api_kernel. The agent list and the database ping lock weak pointers on each call, so a view
// the server keeps does not hold the kernel or its memory alive between calls. The audit view
// instead shares ownership of its log, and the configuration is a separate object built once.
class KernelAgents final : public api::AgentDirectory {
 public:
  explicit KernelAgents(std::weak_ptr<kernel::Kernel> kernel) : kernel_(std::move(kernel)) {}
  std::vector<api::AgentListing> list_agents() const override {
    std::vector<api::AgentListing> out;
    auto kernel = kernel_.lock();
    if (!kernel) return out;
    for (const auto& entry : kernel->agents().registry().list()) {
      out.push_back({.id = base::to_string(entry.id), .name = entry.name});
    }
    return out;
  }

 private:
  std::weak_ptr<kernel::Kernel> kernel_;
};

class KernelAudit final : public api::AuditTrail {
 public:
  explicit KernelAudit(std::shared_ptr<memory::AuditLog> log) : log_(std::move(log)) {}
  std::string insert_audit_entry(std::string_view agent_id, types::AuditAction action,
                                 std::string_view detail, std::string_view outcome) override {
    auto hash = log_->append(agent_id, action, detail, outcome);
    // The interface has no error result, so a failed append comes back as an empty string.
    return hash ? *hash : std::string();
  }

 private:
  std::shared_ptr<memory::AuditLog> log_;
};

}  // namespace

std::shared_ptr<api::ApiKernel> make_api_kernel(const std::shared_ptr<kernel::Kernel>& kernel) {
  auto view = std::make_shared<api::ApiKernel>();
  view->config = std::make_shared<const types::KernelConfig>(kernel->config());
  view->agents = std::make_shared<KernelAgents>(kernel);
  if (kernel->audit_log()) view->audit = std::make_shared<KernelAudit>(kernel->audit_log());
  std::weak_ptr<memory::MemorySubstrate> memory = kernel->memory();
  view->database_ping = [memory] {
    auto substrate = memory.lock();
    // The locked pointer keeps the substrate alive while the probe runs; one already released
    // gives false without a probe.
    return substrate && memory::probe_memory_db(*substrate);
  };
  return view;
}

}  // namespace velmiros::desktop
