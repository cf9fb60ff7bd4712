// The kernel as the peer network's handle on this installation.
#include "velmiros/kernel/kernel/peer_handle.hpp"

#include <algorithm>
#include <chrono>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::kernel {
namespace {

bool contains_lower(std::string_view text, std::string_view lower_query) {
  return text::unicode_lower(text).find(lower_query) != std::string::npos;
}

class KernelPeerHandle final : public PeerHandle {
 public:
  explicit KernelPeerHandle(std::shared_ptr<Kernel> kernel) : kernel_(std::move(kernel)) {}

  std::vector<RemoteAgentInfo> local_agents() const override {
    std::vector<RemoteAgentInfo> out;
    kernel_->agents().registry().read_each_entry(
        [&](const AgentEntry& entry) { out.push_back(remote_agent_info(entry)); });
    return out;
  }

  std::expected<std::string, std::string> handle_agent_message(
      std::string_view agent, std::string message, std::optional<std::string> /*sender*/) override {
    std::optional<AgentId> id = base::parse_uuid_any_form(agent);
    if (!id) {
      // The first agent of that exact name, in the registry's order.
      const auto listed = kernel_->agents().registry().summaries();
      for (const auto& summary : *listed) {
        if (summary.name == agent) {
          id = summary.id;
          break;
        }
      }
    }
    if (!id) return std::unexpected("Agent not found: " + std::string(agent));
    auto report = kernel_->send_message(*id, std::move(message));
    if (!report) return std::unexpected(report.error().text());
    return std::move(report->result.response);
  }

  std::vector<RemoteAgentInfo> discover_agents(std::string_view query) const override {
    const std::string lower = text::unicode_lower(query);
    std::vector<RemoteAgentInfo> out;
    kernel_->agents().registry().read_each_entry([&](const AgentEntry& entry) {
      if (matches_discovery_query(entry, lower)) out.push_back(remote_agent_info(entry));
    });
    return out;
  }

  std::uint64_t uptime_secs() const override {
    const auto elapsed = std::chrono::steady_clock::now() - kernel_->start_instant();
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  }

 private:
  std::shared_ptr<Kernel> kernel_;
};

}  // namespace

RemoteAgentInfo remote_agent_info(const AgentEntry& entry) {
  return {base::to_string(entry.id),         entry.name,
          entry.manifest.description,        entry.manifest.tags,
          entry.manifest.capabilities.tools, std::string(document::printed_name(entry.state))};
}

bool matches_discovery_query(const AgentEntry& entry, std::string_view lower_query) {
  if (contains_lower(entry.name, lower_query)) return true;
  if (contains_lower(entry.manifest.description, lower_query)) return true;
  return std::ranges::any_of(entry.manifest.tags, [&](const std::string& tag) {
    return contains_lower(tag, lower_query);
  });
}

std::shared_ptr<PeerHandle> make_kernel_peer_handle(std::shared_ptr<Kernel> kernel) {
  return std::make_shared<KernelPeerHandle>(std::move(kernel));
}

}  // namespace velmiros::kernel
