// Where a tool that handed work to another agent (a delegation, an agent-to-agent task) records
// it: an episode in the memory graph of the agent that called it. The graph memory stands above
// the tools and fills the recorder in at the kernel's boot; a program without it records nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::runtime {
class KernelHandle;
}  // namespace velmiros::runtime

namespace velmiros::runtime::tools {

// The episode of `agent_id` under `home`, its writes told to `kernel` (none: told to nobody).
// A graph that does not open or a write that fails changes nothing for the tool.
using DelegationEpisodeRecorder = std::function<void(
    const std::filesystem::path& home, std::string agent_id, std::shared_ptr<KernelHandle> kernel,
    std::vector<std::string> tools, std::string delegation_to,
    std::optional<nlohmann::json> trace_event, std::optional<std::string> project_id)>;
void set_delegation_episode_recorder(DelegationEpisodeRecorder recorder);

void record_delegation_episode(const std::filesystem::path& home, std::string agent_id,
                               std::shared_ptr<KernelHandle> kernel, std::vector<std::string> tools,
                               std::string delegation_to, std::optional<nlohmann::json> trace_event,
                               std::optional<std::string> project_id);

}  // namespace velmiros::runtime::tools
