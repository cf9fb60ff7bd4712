// Which agents are hand agents, for the approvals they are given without asking.
#include "velmiros/hands/hand_registry.hpp"
#include "velmiros/kernel/hands/hand_service.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"

namespace velmiros::kernel {
namespace {

constexpr std::string_view kHandTagPrefix = "hand:";

}  // namespace

bool Kernel::is_hand_agent(std::string_view agent_id) const {
  auto id = base::parse_uuid_any_form(agent_id);
  if (!id || !hands_) return false;
  auto entry = agents().registry().agent_entry_snapshot(*id);
  if (!entry) return false;
  const bool tagged = std::ranges::any_of(
      entry->tags, [](const std::string& tag) { return tag.starts_with(kHandTagPrefix); });
  if (!tagged) return false;
  // The tag alone proves nothing the agent's own manifest could not claim: a live activation
  // must name the agent.
  for (const auto& instance : hands_->registry().list_instances()) {
    if (instance.agent_id == *id) return true;
  }
  return false;
}

}  // namespace velmiros::kernel
