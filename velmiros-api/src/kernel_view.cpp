// The adapter from the kernel object to what the API holds of it.
#include "velmiros/api/kernel_view.hpp"

#include "shared_probe.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"

namespace velmiros::api {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::audit");
  return instance;
}

class KernelAgents final : public AgentDirectory {
 public:
  explicit KernelAgents(std::weak_ptr<kernel::Kernel> kernel) : kernel_(std::move(kernel)) {}
  std::vector<AgentListing> list_agents() const override {
    std::vector<AgentListing> out;
    auto kernel = kernel_.lock();
    if (!kernel) return out;
    // The registry's kept summaries, in its listing order: the sampler asks every few seconds,
    // and copying every entry with its manifest for an id and a name cost more with each agent.
    const auto summaries = kernel->agents().registry().summaries();
    out.reserve(summaries->size());
    for (const auto& summary : *summaries) {
      out.push_back(AgentListing{base::to_string(summary.id), summary.name});
    }
    return out;
  }

 private:
  std::weak_ptr<kernel::Kernel> kernel_;
};

class KernelAudit final : public AuditTrail {
 public:
  explicit KernelAudit(std::weak_ptr<kernel::Kernel> kernel) : kernel_(std::move(kernel)) {}
  std::string insert_audit_entry(std::string_view agent_id, types::AuditAction action,
                                 std::string_view detail, std::string_view outcome) override {
    auto kernel = kernel_.lock();
    if (!kernel) return {};
    auto hash = kernel->audit_log()->append(agent_id, action, detail, outcome);
    if (!hash) {
      logger().warn("Audit entry could not be stored: " + hash.error().text());
      return {};
    }
    return *hash;
  }

 private:
  std::weak_ptr<kernel::Kernel> kernel_;
};

}  // namespace

std::shared_ptr<ApiKernel> api_kernel_from(const std::shared_ptr<kernel::Kernel>& kernel) {
  auto view = std::make_shared<ApiKernel>();
  if (!kernel) return view;
  std::weak_ptr<kernel::Kernel> weak = kernel;
  view->core = weak;
  view->config = std::make_shared<const types::KernelConfig>(kernel->config());
  view->agents = std::make_shared<KernelAgents>(weak);
  view->audit = std::make_shared<KernelAudit>(weak);
  // The health check runs on a network thread and must never wait for a connection: while every
  // connection is in use the database is busy rather than broken, and the last answer stands.
  // Checks asked within the same millisecond share one look at the database.
  auto probe = std::make_shared<SharedProbe>();
  view->database_ping = [weak, probe] {
    auto k = weak.lock();
    if (!k) return false;
    return probe->answer(SharedProbe::Clock::now(),
                         [&] { return memory::probe_memory_db_now(*k->memory()); });
  };
  return view;
}

}  // namespace velmiros::api
