// The recorder of the tools' delegation episodes.
#include "velmiros/runtime/tools/delegation_episode.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace velmiros::runtime::tools {
namespace {

// Set once, by the kernel's boot before any agent runs a tool, and only read afterwards.
DelegationEpisodeRecorder& recorder() {
  static DelegationEpisodeRecorder kept;
  return kept;
}

}  // namespace

void set_delegation_episode_recorder(DelegationEpisodeRecorder set) {
  recorder() = std::move(set);
}

void record_delegation_episode(const std::filesystem::path& home, std::string agent_id,
                               std::shared_ptr<KernelHandle> kernel, std::vector<std::string> tools,
                               std::string delegation_to, std::optional<nlohmann::json> trace_event,
                               std::optional<std::string> project_id) {
  const auto& record = recorder();
  if (!record) return;
  record(home, std::move(agent_id), std::move(kernel), std::move(tools), std::move(delegation_to),
         std::move(trace_event), std::move(project_id));
}

}  // namespace velmiros::runtime::tools
