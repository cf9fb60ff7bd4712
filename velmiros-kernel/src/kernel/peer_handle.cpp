// The kernel as the peer network's handle on this installation.
#include "velmiros/kernel/kernel/peer_handle.hpp"

#include <algorithm>
#include <chrono>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::kernel {
namespace {

// Answers a peer node's requests on behalf of a running kernel: it lists and searches agents,
// passes messages to them and reports uptime. Each request first locks a weak pointer and holds
// the result until it returns, so the kernel cannot be destroyed midway. Once the kernel is gone,
// lists come back empty, uptime is zero and messages are refused as unavailable. Listing, search
// and messaging apply the same sharing test, so an agent withheld from one is withheld from the
// others.
bool contains_lower(std::string_view text, std::string_view lower_query) {
  return text::unicode_lower(text).find(lower_query) != std::string::npos;
}

class KernelPeerHandle final : public PeerHandle {
 public:
  KernelPeerHandle(std::shared_ptr<Kernel> kernel, std::vector<std::string> shared)
      : weak_(kernel), shared_(std::move(shared)) {}

  std::vector<RemoteAgentInfo> local_agents() const override {
    std::vector<RemoteAgentInfo> out;
    auto kernel_ = weak_.lock();
    if (!kernel_) return out;
    kernel_->agents().registry().read_each_entry([&](const AgentEntry& entry) {
      if (shared_with_peers(entry, shared_)) out.push_back(remote_agent_info(entry));
    });
    return out;
  }

  std::expected<std::string, wire::PeerRequestError> handle_agent_message(
      std::string_view agent, std::string message, std::optional<std::string> /*sender*/) override {
    auto kernel_ = weak_.lock();
    if (!kernel_) return std::unexpected(wire::PeerRequestError::unavailable("kernel stopped"));
    // Text that parses as an id is taken as an id, and the name search is then skipped, even if
    // some agent bears that text as its name.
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
    if (!id) {
      return std::unexpected(
          wire::PeerRequestError::not_found("Agent not found: " + std::string(agent)));
    }
    // An agent the configuration does not share is, to a peer, no agent at all.
    auto entry = kernel_->agents().registry().agent_entry_snapshot(*id);
    // A parsed id has not been checked against the registry before this point, so the entry can be
    // empty here.
    if (!entry || !shared_with_peers(*entry, shared_)) {
      return std::unexpected(
          wire::PeerRequestError::not_found("Agent not found: " + std::string(agent)));
    }
    auto report = kernel_->send_message(*id, std::move(message));
    if (!report) return std::unexpected(wire::PeerRequestError::failed(report.error().text()));
    return std::move(report->result.response);
  }

  std::vector<RemoteAgentInfo> discover_agents(std::string_view query) const override {
    // Lowered once, before the walk, because the matcher lowers the agent's fields but not the
    // query: "Bot" left as it is would never be found in "mail bot".
    const std::string lower = text::unicode_lower(query);
    std::vector<RemoteAgentInfo> out;
    auto kernel_ = weak_.lock();
    if (!kernel_) return out;
    kernel_->agents().registry().read_each_entry([&](const AgentEntry& entry) {
      if (shared_with_peers(entry, shared_) && matches_discovery_query(entry, lower)) {
        out.push_back(remote_agent_info(entry));
      }
    });
    return out;
  }

  std::uint64_t uptime_secs() const override {
    auto kernel_ = weak_.lock();
    if (!kernel_) return 0;
    const auto elapsed = std::chrono::steady_clock::now() - kernel_->start_instant();
    // A negative count cast to unsigned would wrap round to an enormous uptime.
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  }

 private:
  // Weak: the peer node the handle serves is the kernel's own, and lives inside it.
  std::weak_ptr<Kernel> weak_;
  std::vector<std::string> shared_;
};

}  // namespace

RemoteAgentInfo remote_agent_info(const AgentEntry& entry) {
  return {base::to_string(entry.id),         entry.name,
          entry.manifest.description,        entry.manifest.tags,
          entry.manifest.capabilities.tools, std::string(document::printed_name(entry.state))};
}

// The query must already be lower case. An empty query matches every agent, since an empty string
// is found at position 0 of the name.
bool matches_discovery_query(const AgentEntry& entry, std::string_view lower_query) {
  if (contains_lower(entry.name, lower_query)) return true;
  if (contains_lower(entry.manifest.description, lower_query)) return true;
  return std::ranges::any_of(entry.manifest.tags, [&](const std::string& tag) {
    return contains_lower(tag, lower_query);
  });
}

// An empty list shares nothing. Names compare exactly, case included, and "*" counts as a wildcard
// only when it is the whole item: "mail*" matches just an agent of that literal name. Ids must be
// written as to_string prints them.
bool shared_with_peers(const AgentEntry& entry, const std::vector<std::string>& shared) {
  const std::string id = base::to_string(entry.id);
  return std::ranges::any_of(
      shared, [&](const std::string& s) { return s == "*" || s == entry.name || s == id; });
}

std::shared_ptr<PeerHandle> make_kernel_peer_handle(std::shared_ptr<Kernel> kernel,
                                                    std::vector<std::string> shared) {
  return std::make_shared<KernelPeerHandle>(std::move(kernel), std::move(shared));
}

}  // namespace velmiros::kernel
